#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/core.hpp"
#include "http/runtime.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "util/error_codes.hpp"
#include "util/result.hpp"

// The desktop command layer's spine, free of any transport: a named call with its argument
// object as JSON text comes in, one task per call runs the command, and exactly one reply goes
// back through the call's channel. The WebKit script handler and the test bridge both sit on it.
namespace quilltap::commands {

// The answer of one call: ok with the result as compact JSON text, or the error text.
struct Reply {
  bool ok = false;
  std::string text;
  bool operator==(const Reply&) const = default;
};

// Results of command bodies.
Reply ok_json(std::string json_text);
// A free value: compact, object keys in ascending byte order.
Reply ok_value(const json::Value& value);
// A text as a JSON string.
Reply ok_text(std::string_view text);
Reply ok_null();
Reply fail(std::string text);

// Receives the reply; called exactly once, from a runtime thread.
using ReplyChannel = std::function<void(Reply)>;

// Holds a call's reply channel: answer() passes the reply on the first time and ignores later
// ones; a guard destroyed unanswered (its task died or was dropped by a stopping runtime)
// answers "internal error", so the caller's promise never hangs. Movable, not copyable.
class ReplyGuard {
 public:
  static constexpr std::string_view kUnanswered = "internal error";

  explicit ReplyGuard(ReplyChannel channel) : channel_(std::move(channel)) {}
  ReplyGuard(ReplyGuard&& other) noexcept : channel_(std::move(other.channel_)) {
    other.channel_ = nullptr;
  }
  ReplyGuard& operator=(ReplyGuard&&) = delete;
  ReplyGuard(const ReplyGuard&) = delete;
  ~ReplyGuard();

  void answer(Reply reply);

 private:
  ReplyChannel channel_;
};

// "invalid args `{key}` for command `{command}`: {reader message}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
// The shell's answer to a name that is not a command: "Command {name} not found".
std::string unknown_command_text(std::string_view name);

// The arguments of one call, decoded key by key in the order the command asks for them. Each
// getter fails with invalid_args_text; a key the command does not ask for is never looked at.
// The text is read with the strict reader; when it is not JSON, or not an object, the first
// argument asked for fails with that reader message. An empty text counts as {}.
class CallArgs {
 public:
  CallArgs(std::string command, std::string text);

  // A string (possibly empty); absent, null or another type fails.
  Result<std::string> required_text(std::string_view key) const;
  // A string, or nothing for absent or null; another type fails.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false; anything else fails.
  Result<bool> flag(std::string_view key) const;
  // true or false, or nothing for absent or null.
  Result<std::optional<bool>> optional_flag(std::string_view key) const;
  // A whole number from 0 to 65535.
  Result<std::uint16_t> port(std::string_view key) const;
  // A record from its own text under `key` (an object, or an array in declaration order), read
  // by the record binder, so a repeated declared key fails the record with its own message.
  template <json::Bindable R>
  Result<R> record(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  // The value under `key`, or nothing when absent; an Error when the text failed.
  Result<const json::Value*> lookup(std::string_view key) const;
  // The text of the last value under `key` in the original document.
  std::optional<std::string_view> value_text(std::string_view key) const;
  template <class T>
  Result<T> decode(std::string_view key, bool absent_is_none) const;

  std::string command_;
  std::string text_;
  std::optional<json::Value> object_;
  std::string failure_;  // the reader's message when the text is not a JSON object
};

struct CallContext {
  const Core& core;
  const AppHandle& app;
};

// Where a command's body runs. Inline: on the call's own task on an I/O thread (in-memory state
// only). Blocking: on the blocking pool, for bodies that touch files, the network or the
// proxy, so the I/O threads that also serve the LAN API and the proxy never wait. Environment:
// long work (probes, set-up jobs, downloads) on a job thread of its own, never on the blocking
// pool; a failed job answers "join error: {}", a start beyond the job threads' limit
// too_many_jobs_text().
enum class Placement { kInline, kBlocking, kEnvironment };

struct Command {
  Placement placement = Placement::kInline;
  // False for the commands that take nothing from the call: the argument text is dropped at
  // once.
  bool takes_args = true;
  std::function<Reply(const CallArgs& args, const CallContext& context)> body;
};

using CommandTable = std::unordered_map<std::string, Command>;

// The answer of an environment command when every job thread is taken.
std::string too_many_jobs_text(std::size_t limit);

// Every command of the groups below.
CommandTable command_table();

class Dispatcher {
 public:
  // `io` runs the call tasks; `blocking` the blocking bodies, `jobs` the environment bodies. All
  // must outlive every task.
  Dispatcher(Core core, AppHandle app, boost::asio::any_io_executor io,
             boost::asio::thread_pool::executor_type blocking, http::JobThreads& jobs,
             CommandTable table = command_table());

  // Exact, case-sensitive match of the whole name. On a match starts the command's task and
  // returns true at once; `reply` then receives exactly one reply. On no match returns false
  // and `reply` is not called. Any thread.
  bool dispatch(std::string name, std::string args, ReplyChannel reply) const;
  bool has(std::string_view name) const;

  // What every task shares; defined in the .cpp.
  struct State;

 private:
  std::shared_ptr<const State> state_;
};

// ---- template members -----------------------------------------------------------------------

template <json::Bindable R>
Result<R> CallArgs::record(std::string_view key) const {
  auto found = lookup(key);
  if (!found) {
    return found.error();
  }
  if (*found == nullptr) {
    return make_error(util::kCodeInvalid,
                      invalid_args_text(key, command_, json::missing_field(key)));
  }
  const auto text = value_text(key);
  R out{};
  json::ReadError error;
  if (!text || !json::read_text<R>(*text, out, error)) {
    return make_error(util::kCodeInvalid, invalid_args_text(key, command_, error.message));
  }
  return out;
}

}  // namespace quilltap::commands
