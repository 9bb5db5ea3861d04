#include "platform/random.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>

namespace quilltap::platform {

void fill_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    if (::BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        0) {
      std::fputs("BCryptGenRandom failed\n", stderr);
      std::abort();
    }
    filled += chunk;
  }
}

}  // namespace quilltap::platform
