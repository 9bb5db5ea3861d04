#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace quilltap::fakes {

// The real file operations, except that one chosen step fails (with a short write for `write`,
// as a full disk leaves it) while `fail` is set.
class FailingFileOps final : public platform::FileOps {
 public:
  enum class Step { create, write, sync, rename };
  std::optional<Step> fail;
  // The target of every rename that succeeded, in order.
  std::vector<std::filesystem::path> renamed;

  int create_exclusive(const std::filesystem::path& p, int& fd) override {
    return fail == Step::create ? EIO : real().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override {
    if (fail == Step::write) {
      real().write_all(fd, bytes.substr(0, bytes.size() / 2));
      return ENOSPC;
    }
    return real().write_all(fd, bytes);
  }
  int sync(int fd) override { return fail == Step::sync ? EIO : real().sync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (fail == Step::rename) {
      return EXDEV;
    }
    const int err = real().rename(a, b);
    if (err == 0) {
      renamed.push_back(b);
    }
    return err;
  }
  int remove(const std::filesystem::path& p) override { return real().remove(p); }
  int sync_folder(const std::filesystem::path& f) override { return real().sync_folder(f); }

 private:
  static platform::FileOps& real() { return platform::real_file_ops(); }
};

}  // namespace quilltap::fakes
