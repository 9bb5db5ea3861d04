/*
 * Gives tests a scratch folder of their own and small helpers to read, write and locate files. The
 * random UUID in the folder's name keeps tests that run at the same time apart.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>

#include "platform/utf8_path.hpp"
#include "records/ids.hpp"

namespace quilltap::testing_support {

TempDir::TempDir()
    : path_(std::filesystem::temp_directory_path() / ("quilltap-test-" + records::new_uuid_v4())) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::operator/(const std::string& name) const {
  return path_ / platform::path_from_utf8(name);
}

std::string read_text(const std::filesystem::path& path) {
  // Binary mode here and in write_text keeps line endings as they are on Windows.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // A bare file name has an empty parent path, which names no folder to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::filesystem::path fixture(const std::string& relative) {
  return platform::path_from_utf8(QUILLTAP_FIXTURES_DIR) / platform::path_from_utf8(relative);
}

}  // namespace quilltap::testing_support
