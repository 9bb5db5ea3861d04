#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/folder_system.hpp"

namespace quilltap::platform::posix {

// Linux path syntax: "/" separates, paths compare byte for byte as the file system does
// (case-sensitive). The network-path test is the Windows text test (two backslashes, not
// \\?\); "//host/x" is an ordinary path here. Pure; any thread.
class PosixPathRules final : public PathRules {
 public:
  std::string_view separator() const override { return "/"; }
  bool is_network_path(std::string_view text) const override;
  std::string plain_form(std::string_view path) const override;
  bool is_path_allowed(std::string_view path, const std::vector<std::string>& roots) const override;
  std::optional<std::string> parent(std::string_view path) const override;
  std::string join(std::string_view folder, std::string_view name) const override;
};

// Folder browsing on Linux: realpath, stat/lstat and opendir. The drive roots are a fixed list,
// by default the single root "/"; there is no hidden attribute. Any thread.
class PosixFolderSystem final : public FolderSystem {
 public:
  // The real home folder and the drives {"/"}.
  PosixFolderSystem();
  // A given home folder (nothing = none known) and drive list.
  PosixFolderSystem(std::optional<std::string> home, std::vector<std::string> drives);

  const PathRules& rules() const override { return rules_; }
  std::optional<std::string> home_folder() override;
  std::vector<std::string> drive_roots() override { return drives_; }
  std::optional<std::string> resolve(const std::string& path) override;
  std::optional<PathAttributes> attributes(const std::string& path, bool follow_links) override;
  std::variant<std::vector<ListedEntry>, IoError> list_folder(const std::string& path) override;
  std::optional<IoError> open_folder(const std::string& path) override;

 private:
  PosixPathRules rules_;
  bool fixed_home_ = false;
  std::optional<std::string> home_;
  std::vector<std::string> drives_;
};

}  // namespace quilltap::platform::posix
