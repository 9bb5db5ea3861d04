#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quilltap::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Which records are written: a default level plus per-target levels. A directive names a target
// by its module path and covers that module and everything below it ("a::b" covers "a::b::c");
// the longest matching directive wins.
class Filter {
 public:
  // Errors only: what runs when no filter is configured.
  Filter() = default;
  // Parses "info,quilltap_lib::lan::http_server=debug". A bare level sets the default, a
  // bare target enables it fully; unreadable directives are ignored.
  static Filter parse(std::string_view spec);

  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const {
    return level != Level::off && level >= level_for(target);
  }

 private:
  Level default_level_ = Level::error;
  std::vector<std::pair<std::string, Level>> directives_;
};

enum class ColorMode { automatic, always, never };

// Reads QUILLTAP_LOG (filter) and QUILLTAP_LOG_STYLE ("auto", "always", "never") and installs a
// standard-error sink. Call once at process start, before other threads exist.
void init_from_env();

// Installs an explicit filter and sink (tests). Any thread.
void init(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink);

bool enabled(std::string_view target, Level level);

// Writes one record; the line is "[<UTC time> <LEVEL> <target>] <message>". Any thread.
void write(std::string_view target, Level level, std::string_view message);

// A log target named by its module path, e.g. `quilltap_lib::lan::http_server`.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(name_, level)) {
      write(name_, level, fmt::format(format, std::forward<Args>(args)...));
    }
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::trace, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::debug, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::info, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::warn, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::error, f, std::forward<Args>(a)...);
  }

 private:
  std::string_view name_;
};

// Debug-style text of an optional string: `Some("a\"b")` or `None`.
std::string debug_optional(const std::string* text);

}  // namespace quilltap::log
