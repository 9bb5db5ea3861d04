/*
 * Carries out link-file operations with Win32 calls and answers in errno values, with 0 for
 * success. One shared object, made on first use, does the work.
 */
#include "platform/link_file.hpp"

#include <cerrno>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// Must run straight after the failed call, since a later Win32 call may replace the thread's last
// error.
int link_errno() { return win32::errno_of(::GetLastError()); }

class RealLinkFileOps final : public LinkFileOps {
 public:
  int write_synced(const std::filesystem::path& path, std::string_view bytes) override {
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    if (!file.valid()) {
      return link_errno();
    }
    // WriteFile takes a 32-bit length, so each pass offers at most 1 GiB and then drops what was
    // written: 3 GiB needs at least three passes.
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!::WriteFile(file.get(), bytes.data(),
                       static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &written,
                       nullptr)) {
        return link_errno();
      }
      bytes.remove_prefix(written);
    }
    return ::FlushFileBuffers(file.get()) ? 0 : link_errno();
  }

  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Windows takes the new name first, the reverse of this method's order.
    if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
      return 0;
    }
    const DWORD error = ::GetLastError();
    // FAT and network shares without hard links.
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      return EPERM;
    }
    return win32::errno_of(error);
  }

  int remove(const std::filesystem::path& path) override {
    return ::DeleteFileW(path.c_str()) ? 0 : link_errno();
  }
};

}  // namespace

LinkFileOps& real_link_file_ops() {
  static RealLinkFileOps ops;
  return ops;
}

}  // namespace quilltap::platform
