/*
 * Looks through the folder's entry names and stops at the first match; errors end the search
 * without throwing.
 */
#include "platform/graphics.hpp"

#include <system_error>

namespace quilltap::platform {

bool has_gpu_renderer(const std::filesystem::path& devices) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

}  // namespace quilltap::platform
