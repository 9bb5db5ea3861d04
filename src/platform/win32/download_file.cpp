/*
 * Writes a downloaded file through a C runtime descriptor laid over a Win32 handle, with small
 * helpers for removing it and finding the temporary folder. A file is created afresh, written
 * straight through the handle behind the descriptor, and ended by close() or the destructor. A
 * descriptor of -1 marks the closed state, in which writing fails and closing again does nothing.
 */
#include "platform/download_file.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

Error download_error(DWORD error) { return make_error("os", win32::error_text(error)); }

}  // namespace

Result<DownloadFile> DownloadFile::create(const std::filesystem::path& path) {
  // A missing file is fine here; any other reason ends the call before the create.
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return download_error(::GetLastError());
  }
  // CREATE_NEW: a name planted in between (a link among them) fails the create.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return download_error(::GetLastError());
  }
  // On success the descriptor owns the handle and _close ends both; only on failure is the handle
  // closed directly.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return make_error("os", std::strerror(EMFILE));
  }
  return DownloadFile(fd);
}

// An error is lost here, so a caller that needs to know must call close() first.
DownloadFile::~DownloadFile() { (void)close(); }

Result<void> DownloadFile::write(std::string_view bytes) {
  if (fd_ < 0) {
    return download_error(ERROR_INVALID_HANDLE);
  }
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(),
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &written,
                     nullptr)) {
      return download_error(::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> DownloadFile::close() {
  if (fd_ < 0) {
    return {};
  }
  const int fd = fd_;
  // Cleared before _close, so even a failed close is not repeated on a number that may since
  // belong to another file.
  fd_ = -1;
  if (::_close(fd) != 0) {
    return make_error("os", std::strerror(errno));
  }
  return {};
}

void remove_download(const std::filesystem::path& path) { (void)::DeleteFileW(path.c_str()); }

Result<void> make_owner_executable(const std::filesystem::path&) { return {}; }

std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD size = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (size == 0 || size > MAX_PATH + 1) {
    return std::filesystem::path(L"C:\\Windows\\Temp");
  }
  std::filesystem::path folder(std::wstring_view(buffer, size));
  return folder.has_filename() ? folder : folder.parent_path();
}

}  // namespace quilltap::platform
