#pragma once

namespace quilltap::platform {

// Makes the allocator give large freed blocks back to the system at once and bounds the arenas
// its threads spread over. The program passes replies of up to a few MiB through several
// threads; without this the process keeps the high-water mark of a busy minute for good.
// Called once at start, before other threads exist.
void return_freed_memory_promptly();

}  // namespace quilltap::platform
