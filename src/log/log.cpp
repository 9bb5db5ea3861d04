/*
 * Filters log records by target and level and writes the accepted ones as single lines to one
 * process-wide sink. Initialisation parses the filter from the environment and installs it
 * together with the sink under a mutex; each write checks the filter and takes its own handle on
 * the sink under a shared lock, then formats and prints outside it. Records written before
 * initialisation go to a plain standard error sink.
 */
#include "log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <shared_mutex>

#include "util/escape.hpp"
#include "util/text.hpp"
#include "util/times.hpp"

namespace quilltap::log {
namespace {

// Ignores case and surrounding blanks. Nothing for an unknown word, which is how Filter::parse
// tells a level from a target name.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = util::ascii_lower(util::trim(text));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Padded to five characters, so the targets that follow line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO ";
    case Level::warn:
      return "WARN ";
    case Level::error:
      return "ERROR";
    case Level::off:
      break;
  }
  return "OFF  ";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// "[time LEVEL target] message": the level is the coloured range.
class LineFormatter final : public spdlog::formatter {
 public:
  // The colour range is a pair of offsets into `dest`, so it has to be taken right before and
  // right after the level is appended; text added between those points would be coloured too.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string time = util::rfc3339_seconds(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time));
    dest.push_back('[');
    dest.append(time.data(), time.data() + time.size());
    dest.push_back(' ');
    const auto level = level_name(from_spdlog(msg.level));
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(']');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  static Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return Level::trace;
      case spdlog::level::debug:
        return Level::debug;
      case spdlog::level::info:
        return Level::info;
      case spdlog::level::warn:
        return Level::warn;
      // Covers err and critical, which Level does not tell apart.
      default:
        return Level::error;
    }
  }
};

struct State {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// Built on first use, so logging works even from another file's static initialiser.
std::shared_mutex& state_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// Guarded by state_mutex(). Leaked on purpose: detached threads may log during exit.
State& state() {
  static State* s = new State{Filter{}, nullptr};
  return *s;
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(ColorMode mode) {
  auto color = spdlog::color_mode::automatic;
  if (mode == ColorMode::always) color = spdlog::color_mode::always;
  if (mode == ColorMode::never) color = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color);
  return sink;
}

}  // namespace

// Reads a comma-separated list in which later items win. "warn,net=debug,db" gives a default of
// warn, target net at debug, and db at trace, because a bare word that is no level counts as a
// target. An item with an unknown level ("net=loud") or an empty target ("=info") is dropped
// without an error.
Filter Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = util::trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) {
      continue;
    }
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level_ = *level;
      } else {
        filter.directives_.emplace_back(std::string(item), Level::trace);
      }
      continue;
    }
    const auto target = util::trim(item.substr(0, eq));
    const auto level = parse_level(item.substr(eq + 1));
    if (level && !target.empty()) {
      filter.directives_.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

// The longest matching directive decides, or the default level when none matches.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, directive_level] : directives_) {
    // A name covers itself and whatever lies below it after "::". So "app::net" covers
    // "app::net::tcp" but not "app::network", whose next two characters are "wo".
    const bool covers = target == name ||
                        (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                         target.substr(name.size(), 2) == "::");
    // With >=, the later of two directives for the same name wins.
    if (covers && (!matched || name.size() >= best)) {
      level = directive_level;
      best = name.size();
      matched = true;
    }
  }
  return level;
}

void init_from_env() {
  const char* spec = std::getenv("QUILLTAP_LOG");
  const char* style = std::getenv("QUILLTAP_LOG_STYLE");
  ColorMode mode = ColorMode::automatic;
  if (style != nullptr) {
    const std::string s = util::ascii_lower(style);
    if (s == "always") mode = ColorMode::always;
    if (s == "never") mode = ColorMode::never;
  }
  init(spec != nullptr ? Filter::parse(spec) : Filter{}, make_stderr_sink(mode));
}

// `sink` must not be null. It is fully set up before the lock is taken, so no writer can get it
// from the shared state with another formatter. Its own level is opened to trace to leave the
// filtering to `filter` alone.
void init(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_level(spdlog::level::trace);
  std::unique_lock lock(state_mutex());
  state().filter = std::move(filter);
  state().sink = std::move(sink);
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(state_mutex());
  return state().filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  {
    std::shared_lock lock(state_mutex());
    if (!state().filter.enabled(target, level)) {
      return;
    }
    // The copy keeps the sink alive if init() replaces it meanwhile, and lets the output run
    // without the lock. Several threads may therefore call one sink at once, so it has to do its
    // own locking, as spdlog's _mt sinks do.
    sink = state().sink;
  }
  if (!sink) {
    // Not initialised yet: fall back to standard error without colour.
    static auto fallback = [] {
      auto s = make_stderr_sink(ColorMode::never);
      s->set_formatter(std::make_unique<LineFormatter>());
      return s;
    }();
    sink = fallback;
  }
  // Messages carry outside text (agent names, prompts, paths a client sent). Escaping it here,
  // once for every call site, keeps a record on its one line and out of the terminal's controls.
  const std::string escaped = util::escape_control(message);
  // Holds views, not copies: `target` and `escaped` must live until sink->log returns.
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(escaped.data(), escaped.size()));
  sink->log(msg);
  // Pushed out at once, so that warnings and errors are not left in a buffer if the process dies.
  // Depends on the order of Level's values.
  if (level >= Level::warn) {
    sink->flush();
  }
}

// Null gives None, while an empty string gives Some(""). The text a"b becomes Some("a\"b").
// Control characters other than newline, carriage return and tab pass through here and are left to
// the escaping in write().
std::string debug_optional(const std::string* text) {
  if (text == nullptr) {
    return "None";
  }
  std::string out = "Some(\"";
  for (char c : *text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "\")";
  return out;
}

}  // namespace quilltap::log
