/*
 * Reads and changes this process's own environment block, so lookups see earlier changes made
 * here. Names and values given as views are copied into strings first, since the C calls need a
 * terminating NUL.
 */
#include "platform/environment.hpp"

#include <unistd.h>  // environ

#include <cstdlib>
#include <cstring>

#include "platform/process_variables.hpp"

namespace quilltap::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  }

  std::map<std::string, std::string> all() const override {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const char* equals = std::strchr(*entry, '=');
      // Entries without '=' or with an empty name are left out.
      if (equals == nullptr || equals == *entry) {
        continue;
      }
      // Splits at the first '=', so "A=b=c" gives A the value "b=c"; emplace keeps the first of
      // duplicate names.
      out.emplace(std::string(const_cast<const char*>(*entry), equals), std::string(equals + 1));
    }
    return out;
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

void remove_process_variable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

// The final 0 forbids overwriting: a variable that is set, even to empty text, keeps its value.
void set_process_variable_if_unset(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
}

}  // namespace quilltap::platform
