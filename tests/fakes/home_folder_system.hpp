#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_system.hpp"
#include "platform/utf8_path.hpp"
#ifdef _WIN32
#include "fakes/native_folder_system.hpp"
#else
#include "platform/linux/posix_folder_system.hpp"
#endif

// This machine's folder system with the home folder a test chooses: on Linux over the drive root
// "/", on Windows over the drives Windows reports.
namespace quilltap::fakes {

inline std::unique_ptr<platform::FolderSystem> home_folder_system(
    const std::filesystem::path& home) {
#ifdef _WIN32
  return std::make_unique<testing_support::NativeFolderSystem>(platform::path_to_utf8(home));
#else
  return std::make_unique<platform::posix::PosixFolderSystem>(home.string(),
                                                              std::vector<std::string>{"/"});
#endif
}

}  // namespace quilltap::fakes
