#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/folder_system.hpp"
#include "platform/windows/folder_paths.hpp"
#include "util/text.hpp"

namespace quilltap::testing_support {

// An in-memory Windows-style folder system. Nodes are kept under their final paths
// ("\\?\C:\Users"); lookups ignore ASCII case, and a plain drive path ("C:\Users") names the
// same node as its verbatim form. A folder lists its children in the order they were added.
// Every call is counted, so tests can see that a path never reached the file system.
class FakeFolderSystem final : public platform::FolderSystem {
 public:
  struct Node {
    std::string path;  // final path, verbatim form
    bool directory = true;
    std::optional<std::string> link;  // final path of the target
    bool hidden = false;
    std::optional<platform::IoError> list_error;
  };

  std::optional<std::string> home = R"(C:\Users\Me)";
  std::vector<std::string> drives = {R"(C:\)"};
  std::deque<Node> nodes;
  int calls = 0;
  // When set, listing a folder throws this text (a job that ends by a fault).
  std::optional<std::string> list_fault;

  Node& add(std::string path) {
    Node node;
    node.path = std::move(path);
    nodes.push_back(std::move(node));
    return nodes.back();
  }

  const platform::PathRules& rules() const override { return rules_; }
  std::optional<std::string> home_folder() override {
    ++calls;
    return home;
  }
  std::vector<std::string> drive_roots() override {
    ++calls;
    return drives;
  }

  std::optional<std::string> resolve(const std::string& path) override {
    ++calls;
    const Node* node = find(path);
    for (int hops = 0; node != nullptr && node->link && hops < 8; ++hops) {
      node = find(*node->link);
    }
    if (node == nullptr || node->link) {
      return std::nullopt;
    }
    return node->path;
  }

  std::optional<platform::PathAttributes> attributes(const std::string& path,
                                                     bool follow_links) override {
    ++calls;
    const Node* node = find(path);
    if (node != nullptr && follow_links && node->link) {
      const auto target = resolve(path);
      node = target ? find(*target) : nullptr;
    }
    if (node == nullptr) {
      return std::nullopt;
    }
    return platform::PathAttributes{node->directory && !node->link, node->link.has_value(),
                                    node->hidden};
  }

  std::variant<std::vector<platform::ListedEntry>, platform::IoError> list_folder(
      const std::string& path) override {
    ++calls;
    if (list_fault) {
      throw std::runtime_error(*list_fault);
    }
    const Node* folder = find(path);
    if (folder == nullptr) {
      return platform::IoError{false, "not found"};
    }
    if (folder->list_error) {
      return *folder->list_error;
    }
    std::vector<platform::ListedEntry> entries = {{".", false}, {"..", false}};
    std::string prefix = util::ascii_lower(folder->path);
    if (!prefix.ends_with('\\')) {
      prefix += '\\';
    }
    for (const auto& node : nodes) {
      const std::string key = util::ascii_lower(node.path);
      if (key.starts_with(prefix) && key.find('\\', prefix.size()) == std::string::npos &&
          key.size() > prefix.size()) {
        entries.push_back({node.path.substr(prefix.size()), node.hidden});
      }
    }
    return entries;
  }

  std::optional<platform::IoError> open_folder(const std::string& path) override {
    auto listed = list_folder(path);
    if (auto* error = std::get_if<platform::IoError>(&listed)) {
      return *error;
    }
    return std::nullopt;
  }

 private:
  static std::string key_of(std::string path) {
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
      path = "\\\\?\\" + path;
    }
    while (path.size() > 7 && path.back() == '\\') {
      path.pop_back();
    }
    return util::ascii_lower(path);
  }

  const Node* find(const std::string& path) const {
    const std::string key = key_of(path);
    for (const auto& node : nodes) {
      if (key_of(node.path) == key) {
        return &node;
      }
    }
    return nullptr;
  }

  platform::windows::WindowsPathRules rules_;
};

}  // namespace quilltap::testing_support
