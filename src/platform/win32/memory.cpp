#include "platform/memory.hpp"

namespace quilltap::platform {

// The Windows heap decommits large freed blocks by itself and has no per-thread arenas to bound.
void return_freed_memory_promptly() {}

}  // namespace quilltap::platform
