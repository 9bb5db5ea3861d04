#pragma once

// Lookups in JSON values shared by the three translations: a key of a non-object, or a missing
// key, finds nothing. Pure.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quilltap::proxy {

// Error code of the translation failures.
inline constexpr std::string_view kTransformError = "transform";

namespace detail {

using json::Value;

inline const Value* member(const Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) {
    return nullptr;
  }
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

inline const Value* member(const Value& value, std::string_view key) { return member(&value, key); }

inline const std::string* text_member(const Value* value, std::string_view key) {
  const Value* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

inline const std::string* text_member(const Value& value, std::string_view key) {
  return text_member(&value, key);
}

inline const std::string* nonempty_text(const Value* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()
             ? value->get_ptr<const std::string*>()
             : nullptr;
}

inline std::string text_or_empty(const std::string* text) { return text != nullptr ? *text : ""; }

// An array index token of a JSON Pointer: "0" or digits without a leading zero.
inline std::optional<std::size_t> pointer_index(std::string_view token) {
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) {
    return std::nullopt;
  }
  std::size_t index = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

// JSON Pointer lookup (RFC 6901) over already split, unescaped tokens.
inline const Value* pointer(const Value* value, std::initializer_list<std::string_view> tokens) {
  for (const std::string_view token : tokens) {
    if (value == nullptr) {
      return nullptr;
    }
    if (value->is_object()) {
      value = member(value, token);
    } else if (value->is_array()) {
      const auto index = pointer_index(token);
      value = index && *index < value->size() ? &(*value)[*index] : nullptr;
    } else {
      return nullptr;
    }
  }
  return value;
}

// A token count: a JSON integer that is not negative.
inline std::optional<std::uint64_t> as_count(const Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

inline Value empty_object() { return Value::object(); }

}  // namespace detail

}  // namespace quilltap::proxy
