#pragma once

#include <filesystem>
#include <string>

namespace quilltap::testing_support {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` is UTF-8 text.
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file (empty when missing).
std::string read_text(const std::filesystem::path& path);
// Writes a whole file, creating parents.
void write_text(const std::filesystem::path& path, const std::string& text);
// Path of a file under tests/fixtures.
std::filesystem::path fixture(const std::string& relative);

}  // namespace quilltap::testing_support
