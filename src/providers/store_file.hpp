#pragma once

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/permissions.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "util/save_error.hpp"

// The file half of the small settings stores: read once at start, rewritten whole on every
// change through the atomic write, an unusable file moved aside before it is replaced.
namespace quilltap::providers::store_file {

template <typename T>
struct Loaded {
  T value{};
  // The file exists but could not be read or understood; it is renamed aside before the first
  // write replaces it.
  bool unusable = false;
  // What is there is no regular file (a FIFO, a folder): never a store's file.
  bool not_regular = false;
};

// Reads `path` as T. A missing file gives T's defaults; an unreadable or unparsable one gives
// the defaults with `unusable` set. Any thread.
template <typename T>
Loaded<T> load(const std::filesystem::path& path) {
  Loaded<T> loaded;
  auto bytes = platform::read_file(path);
  if (!bytes) {
    loaded.unusable = true;
    loaded.not_regular = bytes.error().code == platform::kNotRegularFile;
    return loaded;
  }
  if (!bytes->has_value()) {
    return loaded;
  }
  auto parsed = json::read_text<T>(**bytes);
  if (!parsed) {
    loaded.unusable = true;
    return loaded;
  }
  loaded.value = std::move(parsed).value();
  return loaded;
}

// Writes `text` over `path`: creates the owner-only folder, moves an unusable previous file
// aside (clearing `unusable`; when that fails and the file is still there, nothing is written),
// then writes through a temporary file. A failure is logged on `log` at error level and
// returned as a kCodeSaveFailed error ("could not save: <reason>"). Call under the store's lock.
Result<void> save(const std::filesystem::path& path, std::string_view text, bool& unusable,
                  util::Clock& clock, platform::FileOps& ops, const log::Target& log);

// Renames aside what sits at `path` and is no regular file, as an unparsable file is, with a
// warning on `log`; `unusable` is cleared when it moved. Call when the store opens.
void set_aside_not_regular(const std::filesystem::path& path, bool& unusable, util::Clock& clock,
                           const log::Target& log);

// Removes the temporary files a killed write of `path` left next to it (only that file's: the
// folder is shared with other stores), each logged on `log`. Call when the store opens, before
// its first write.
void remove_stale_temp_files(const std::filesystem::path& path, const log::Target& log);

namespace detail {
template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// What change() returns for a step returning R: R itself when it is a Result, else Result<R>.
template <typename R>
struct ChangeResult {
  using type = Result<R>;
};
template <typename T>
struct ChangeResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// One settings file and its record in memory behind one lock: loaded once, rewritten whole
// (pretty JSON) after every change. Any thread; each call holds the lock for its whole run, the
// file write included, so the file always ends with the latest change. An exception escaping
// under the lock poisons it: every later call throws util::PoisonedLock with the poison message. A
// failed write is logged on `log` and undoes the change in memory: the call then fails with the
// save error.
template <typename T>
class StoredFile {
 public:
  struct Options {
    const char* poison;
    const log::Target& log;
    // After each successful write the file's access is narrowed to the owner again, in case its
    // mode was changed meanwhile.
    bool restrict_after_save = false;
  };

  // `clock` and `ops` must outlive the store.
  StoredFile(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops,
             Options options)
      : path_(std::move(path)),
        clock_(clock),
        ops_(ops),
        options_(options),
        state_(options.poison) {
    remove_stale_temp_files(path_, options_.log);
    auto loaded = load<T>(path_);
    if (loaded.not_regular) {
      set_aside_not_regular(path_, loaded.unusable, clock_, options_.log);
    }
    state_.with([&](State& state) {
      state.value = std::move(loaded.value);
      state.unusable = loaded.unusable;
    });
  }

  // `step(const T&)` under the lock; returns what it returns.
  template <typename Step>
  auto read(Step&& step) const {
    return state_.with([&](const State& state) { return step(state.value); });
  }

  // `step(T&)` under the lock, then the file is rewritten; a step that returns a failed Result
  // leaves the file alone (and must have left the record unchanged). Returns what the step
  // returns, as a Result (Result<void> for a void step); when the file cannot be written the
  // record is given back its value from before the step and the save error is returned.
  template <typename Step>
  auto change(Step&& step) {
    using R = std::invoke_result_t<Step&, T&>;
    using Out = typename detail::ChangeResult<std::conditional_t<std::is_void_v<R>, void, R>>::type;
    return state_.with([&](State& state) -> Out {
      T before = state.value;
      if constexpr (std::is_void_v<R>) {
        step(state.value);
        if (auto saved = save_locked(state); !saved) {
          state.value = std::move(before);
          return saved.error();
        }
        return {};
      } else {
        R result = step(state.value);
        if constexpr (detail::IsResult<R>::value) {
          if (!result.ok()) {
            return result;
          }
        }
        if (auto saved = save_locked(state); !saved) {
          state.value = std::move(before);
          return saved.error();
        }
        return result;
      }
    });
  }

  T snapshot() const {
    return read([](const T& value) { return value; });
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  struct State {
    T value{};
    bool unusable = false;
  };

  Result<void> save_locked(State& state) {
    auto saved =
        save(path_, json::write_pretty(state.value), state.unusable, clock_, ops_, options_.log);
    if (saved && options_.restrict_after_save) {
      if (auto restricted = platform::restrict_to_owner(path_); !restricted) {
        options_.log.warn("{}", restricted.error().message);
      }
    }
    return saved;
  }

  const std::filesystem::path path_;
  util::Clock& clock_;
  platform::FileOps& ops_;
  const Options options_;
  util::Locked<State> state_;
};

}  // namespace quilltap::providers::store_file
