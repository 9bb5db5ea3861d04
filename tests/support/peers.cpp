/*
 * Finds the source tree from a compile-time folder and runs its install script, turning a failed
 * run into an error and the trimmed output into a path.
 */
#include "support/peers.hpp"

#include "platform/process.hpp"
#include "util/text.hpp"

namespace quilltap::testing_support {

std::filesystem::path source_root() {
  // Goes up two levels: /src/tests/fixtures gives /src.
  return std::filesystem::path(QUILLTAP_FIXTURES_DIR).parent_path().parent_path();
}

Result<std::filesystem::path> install_peers() {
  platform::ProcessSpec spec;
  spec.program = (source_root() / "scripts" / "install-peers").string();
  auto out =
      platform::run_and_capture(platform::real_process_launcher(), spec, std::chrono::seconds(250));
  if (!out.ok()) {
    return out.error();
  }
  if (out->timed_out || !out->status || out->status->code != 0) {
    return make_error("install", "install-peers failed: " + out->standard_error);
  }
  return std::filesystem::path(std::string(util::trim(out->standard_output)));
}

}  // namespace quilltap::testing_support
