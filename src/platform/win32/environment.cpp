/*
 * Reads and changes the environment of this process through the system's own calls. The one shared
 * object keeps no copy of the variables, so a read made after one of the two changing functions
 * sees the new state.
 */
#include "platform/environment.hpp"

#include "platform/process_variables.hpp"
#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// Variable names are case-insensitive on Windows (the block may say "Path"); the system's own
// calls fold the case.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::wstring wide_name = win32::wide(name);
    std::wstring value(256, L'\0');
    // The call returns the length without the terminator when the value fits, and the needed size
    // with it when not. A value of 300 units first yields 301, the buffer grows to that, and the
    // next round yields 300. It loops because the value may grow in between.
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
      if (size == 0) {
        // A size of 0 also stands for a variable set to nothing, so only the error code, cleared
        // before the call, tells unset from empty.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
          return std::nullopt;
        }
        return std::string();
      }
      if (size < value.size()) {
        value.resize(size);
        return win32::narrow(value);
      }
      value.resize(size);
    }
  }

  std::map<std::string, std::string> all() const override {
    std::map<std::string, std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) {
      return out;
    }
    // The block is a run of terminated strings closed by an empty one.
    for (const wchar_t* entry = block; *entry != L'\0';) {
      const std::wstring_view text(entry);
      entry += text.size() + 1;
      // Names of the drives' current folders ("=C:=C:\...") start with '=' and are no variables.
      const std::size_t equals = text.find(L'=', 1);
      if (text.front() == L'=' || equals == std::wstring_view::npos) {
        continue;
      }
      out.emplace(win32::narrow(text.substr(0, equals)), win32::narrow(text.substr(equals + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

void remove_process_variable(std::string_view name) {
  ::SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr);
}

void set_process_variable_if_unset(std::string_view name, std::string_view value) {
  const auto wide_name = win32::wide(name);
  ::SetLastError(ERROR_SUCCESS);
  // A variable that exists but is empty counts as set and is left alone.
  if (::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0) == 0 &&
      ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    ::SetEnvironmentVariableW(wide_name.c_str(), win32::wide(value).c_str());
  }
}

}  // namespace quilltap::platform
