/*
 * Fills a temporary folder with empty files and checks that has_gpu_renderer goes by entry names:
 * a "renderD" entry counts, while "card0" alone does not.
 */
#include "platform/graphics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

TEST(GpuRenderer, FoundByItsRenderNode) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool gpu;
  };
  const Case cases[] = {
      {"no devices", {}, false},
      {"a display card only", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second GPU's node", {"by-path", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    for (const auto& device : c.devices) {
      testing_support::write_text(dir / device, "");
    }
    EXPECT_EQ(has_gpu_renderer(dir.path()), c.gpu);
  }
  testing_support::TempDir dir;
  // A folder that does not exist gives a plain false, the same answer as an empty one.
  EXPECT_FALSE(has_gpu_renderer(dir / "missing"));
}

}  // namespace
}  // namespace quilltap::platform
