#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/folder_system.hpp"
#include "platform/utf8_path.hpp"
#ifndef _WIN32
#include "platform/linux/posix_folder_system.hpp"
#endif

// This machine's folder system with the home folder a test chooses: on Linux over the drive root
// "/", on Windows over the drives Windows reports.
namespace quilltap::fakes {

#ifdef _WIN32
class HomeFolderSystem final : public platform::FolderSystem {
 public:
  explicit HomeFolderSystem(std::string home)
      : native_(platform::make_native_folder_system()), home_(std::move(home)) {}

  const platform::PathRules& rules() const override { return native_->rules(); }
  std::optional<std::string> home_folder() override { return home_; }
  std::vector<std::string> drive_roots() override { return native_->drive_roots(); }
  std::optional<std::string> resolve(const std::string& path) override {
    return native_->resolve(path);
  }
  std::optional<platform::PathAttributes> attributes(const std::string& path,
                                                     bool follow_links) override {
    return native_->attributes(path, follow_links);
  }
  std::variant<std::vector<platform::ListedEntry>, platform::IoError> list_folder(
      const std::string& path) override {
    return native_->list_folder(path);
  }
  std::optional<platform::IoError> open_folder(const std::string& path) override {
    return native_->open_folder(path);
  }

 private:
  std::unique_ptr<platform::FolderSystem> native_;
  std::string home_;
};
#endif

inline std::unique_ptr<platform::FolderSystem> home_folder_system(
    const std::filesystem::path& home) {
#ifdef _WIN32
  return std::make_unique<HomeFolderSystem>(platform::path_to_utf8(home));
#else
  return std::make_unique<platform::posix::PosixFolderSystem>(home.string(),
                                                              std::vector<std::string>{"/"});
#endif
}

}  // namespace quilltap::fakes
