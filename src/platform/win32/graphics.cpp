#include "platform/graphics.hpp"

namespace quilltap::platform {

// Windows always has a Direct3D device (WARP where no GPU is), and no window of ours draws with
// OpenGL.
bool has_gpu_renderer(const std::filesystem::path&) { return true; }

}  // namespace quilltap::platform
