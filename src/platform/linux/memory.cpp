#include "platform/memory.hpp"

#include <malloc.h>

namespace quilltap::platform {

void return_freed_memory_promptly() {
  // A fixed threshold: glibc would otherwise raise it after each large free, until blocks of a
  // few MiB come from the heap and stay there. Four arenas are plenty for the program's threads
  // (the default is eight per core).
  constexpr int kMapThresholdBytes = 128 * 1024;
  constexpr int kArenas = 4;
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
  (void)::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace quilltap::platform
