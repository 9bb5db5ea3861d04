// The program with the fixture page of tests/fixtures/shell_page in place of the embedded one,
// and the page's console on standard output: what the desktop-shell tests start.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/run.hpp"

namespace {

std::string content_type(const std::filesystem::path& file) {
  const auto extension = file.extension().string();
  if (extension == ".html") {
    return "text/html; charset=utf-8";
  }
  if (extension == ".js") {
    return "text/javascript; charset=utf-8";
  }
  if (extension == ".css") {
    return "text/css; charset=utf-8";
  }
  return "application/octet-stream";
}

struct File {
  std::string type;
  std::string bytes;
};

// Read once, before the shell starts, and kept for the life of the process.
const std::map<std::string, File, std::less<>>& page_files() {
  static const auto files = [] {
    std::map<std::string, File, std::less<>> out;
    const std::filesystem::path folder = QUILLTAP_FIXTURES_DIR "/shell_page";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out["/" + entry.path().filename().string()] = File{content_type(entry.path()), bytes.str()};
    }
    return out;
  }();
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  (void)page_files();
  quilltap::app::RunOptions options;
  options.page = [](std::string_view path) -> std::optional<quilltap::shell::Asset> {
    const auto& files = page_files();
    const auto found = files.find(path == "/" ? std::string_view("/index.html") : path);
    if (found == files.end()) {
      return std::nullopt;
    }
    return quilltap::shell::Asset{found->first, found->second.type, found->second.bytes};
  };
  options.page_console_to_stdout = true;
  return quilltap::app::run(argc, argv, options);
}
