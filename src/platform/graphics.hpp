#pragma once

#include <filesystem>

namespace quilltap::platform {

// Whether the machine has a GPU that programs on the display can render with: on Linux a DRM
// render node (`renderD*`) in `devices` (/dev/dri). Without one, OpenGL runs in Mesa's software
// rasteriser. False when the folder cannot be read. Any thread.
bool has_gpu_renderer(const std::filesystem::path& devices = "/dev/dri");

}  // namespace quilltap::platform
