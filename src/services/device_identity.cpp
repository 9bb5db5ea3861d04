#include "services/device_identity.hpp"

#include "platform/network.hpp"
#include "util/text.hpp"

namespace quilltap::services::device_identity {
namespace {

constexpr const char* kFallbackName = "QuillTap";

}  // namespace

std::string device_display_name() {
  const auto raw = platform::host_name();
  if (!raw) {
    return kFallbackName;
  }
  // The physical DNS host name is a single label: a Linux host name may carry the domain too.
  const std::string first_label = raw->substr(0, raw->find('.'));
  if (first_label.empty()) {
    return kFallbackName;
  }
  return util::lossy_utf8(first_label);
}

}  // namespace quilltap::services::device_identity
