#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_system.hpp"

namespace quilltap::testing_support {

// This machine's folder system (make_native_folder_system) with the home folder and, when given,
// the drive roots a test chooses, so browsing starts in a temporary tree instead of the user's
// own home. Every other call reaches the OS as it would in the product.
class NativeFolderSystem final : public platform::FolderSystem {
 public:
  // `drives` absent: the drives the OS reports.
  explicit NativeFolderSystem(std::optional<std::string> home,
                              std::optional<std::vector<std::string>> drives = std::nullopt)
      : native_(platform::make_native_folder_system()),
        home_(std::move(home)),
        drives_(std::move(drives)) {}

  const platform::PathRules& rules() const override { return native_->rules(); }
  std::optional<std::string> home_folder() override { return home_; }
  std::vector<std::string> drive_roots() override {
    return drives_ ? *drives_ : native_->drive_roots();
  }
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
  std::optional<std::string> home_;
  std::optional<std::vector<std::string>> drives_;
};

}  // namespace quilltap::testing_support
