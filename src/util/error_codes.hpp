#pragma once

// Error codes shared by modules that refuse input. A module's own codes live in its header.
namespace quilltap::util {

// The caller's input breaks its rules: a value out of range or shape, a missing or malformed
// argument, a text with a NUL character. The message says which.
inline constexpr const char* kCodeInvalid = "invalid";

}  // namespace quilltap::util
