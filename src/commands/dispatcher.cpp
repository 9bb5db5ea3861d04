/*
 * Turns a command name and its JSON argument text into one spawned task that ends in one Reply.
 * Dispatcher::dispatch looks the name up, parses the arguments on the calling thread and spawns
 * run_call, which runs the body where its placement says and hands the result to the guard. Text
 * that fails to parse is not reported at that point: CallArgs keeps the message until the body
 * asks for a key. The tasks share one const State through a shared_ptr, so a running call does not
 * need the Dispatcher itself to stay alive.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "http/runtime.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "util/error_codes.hpp"

namespace quilltap::commands {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog("quilltap_lib");

// Shared by lookup and decode, so a broken document, a missing key and a wrong type all reach the
// caller with the same code and wording.
Error args_error(std::string_view key, std::string_view command, std::string_view message) {
  return make_error(util::kCodeInvalid, invalid_args_text(key, command, message));
}

}  // namespace

// The text is passed on unchecked and must already be valid JSON, because reply_envelope splices
// it into its object without quoting.
Reply ok_json(std::string json_text) { return {true, std::move(json_text)}; }
Reply ok_value(const json::Value& value) { return {true, json::write_compact(value)}; }
// Quoting makes the text a JSON value of its own: hi becomes "hi", quotes included.
Reply ok_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return {true, std::move(out)};
}
Reply ok_null() { return {true, "null"}; }
Reply fail(std::string text) { return {false, std::move(text)}; }

// A moved-from guard holds no channel and stays silent here, so moving the guard into the task's
// frame does not trigger an early answer.
ReplyGuard::~ReplyGuard() {
  if (channel_) {
    answer({false, std::string(kUnanswered)});
  }
}

void ReplyGuard::answer(Reply reply) {
  if (!channel_) {
    return;
  }
  // The channel is emptied before it is called, so a second answer() or the destructor finds
  // nothing to call. The explicit nullptr is needed because a moved-from std::function has an
  // unspecified state.
  ReplyChannel channel = std::move(channel_);
  channel_ = nullptr;
  channel(std::move(reply));
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// ---- CallArgs -------------------------------------------------------------------------------

CallArgs::CallArgs(std::string command, std::string text)
    : command_(std::move(command)), text_(std::move(text)) {
  // Blank text becomes an empty object instead of a parse error, so a required key then fails as a
  // missing field and an optional one reads as nothing.
  if (text_.find_first_not_of(" \t\r\n") == std::string::npos) {
    object_ = json::Value::object();
    return;
  }
  auto parsed = json::parse_value(text_);
  if (!parsed) {
    // A constructor has no result to return, so the message waits in failure_ while object_ stays
    // empty; lookup turns that pair into the error.
    failure_ = parsed.error().message;
    return;
  }
  // Text such as [1] is valid JSON but has no keys to look up, so it is kept as a failure too.
  if (!parsed->is_object()) {
    failure_ = json::invalid_type(json::describe_value(*parsed), "a map");
    return;
  }
  object_ = std::move(parsed).value();
}

// Has three outcomes: an Error when the text failed, a null pointer when the key is absent, and
// otherwise a pointer into object_, valid only while this CallArgs lives. An explicit JSON null is
// a present value, not an absent one.
Result<const json::Value*> CallArgs::lookup(std::string_view key) const {
  if (!object_) {
    return args_error(key, command_, failure_);
  }
  const auto found = object_->find(std::string(key));
  return found == object_->end() ? nullptr : &*found;
}

// Scans the original text again because the record binder needs the source, not the parsed value.
// With {"a":1,"a":2} and key a, the loop first stores the text of 1, then replaces it with that of
// 2. The view points into text_, so it must not outlive this object.
std::optional<std::string_view> CallArgs::value_text(std::string_view key) const {
  json::Reader reader(text_);
  if (!reader.begin_object()) {
    return std::nullopt;
  }
  std::optional<std::string_view> last;
  std::string scratch;
  std::string_view name;
  for (bool first = true;; first = false) {
    bool has = false;
    if (!reader.next_key(first, name, scratch, has) || !has) {
      return last;
    }
    // The key view may point into `scratch`, which the value read below can reuse.
    const bool wanted = name == key;
    // The offsets before and after the skipped value mark out its text, nested content included,
    // without copying it.
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) {
      return last;
    }
    if (wanted) {
      last = std::string_view(text_).substr(start, reader.offset() - start);
    }
  }
}

template <class T>
Result<T> CallArgs::decode(std::string_view key, bool absent_is_none) const {
  auto found = lookup(key);
  if (!found) {
    return found.error();
  }
  T out{};
  // An absent key gives an empty optional only for the getters that pass true; a present null goes
  // on to read_value, which decides by type.
  if (*found == nullptr) {
    if (absent_is_none) {
      return out;
    }
    return args_error(key, command_, json::missing_field(key));
  }
  json::ReadError error;
  if (!json::read_value<T>(**found, out, error)) {
    return args_error(key, command_, error.message);
  }
  return out;
}

Result<std::string> CallArgs::required_text(std::string_view key) const {
  return decode<std::string>(key, false);
}
Result<std::optional<std::string>> CallArgs::optional_text(std::string_view key) const {
  return decode<std::optional<std::string>>(key, true);
}
Result<bool> CallArgs::flag(std::string_view key) const { return decode<bool>(key, false); }
Result<std::optional<bool>> CallArgs::optional_flag(std::string_view key) const {
  return decode<std::optional<bool>>(key, true);
}
Result<std::uint16_t> CallArgs::port(std::string_view key) const {
  return decode<std::uint16_t>(key, false);
}

// ---- Dispatcher -----------------------------------------------------------------------------

std::string too_many_jobs_text(std::size_t limit) {
  return fmt::format(
      "too many set-up jobs are running (at most {} at once); try again when one has ended", limit);
}

struct Dispatcher::State {
  Core core;
  AppHandle app;
  asio::any_io_executor io;
  asio::thread_pool::executor_type blocking;
  // Not owned: the job threads must outlive the tasks that use this pointer.
  http::JobThreads* jobs;
  CommandTable table;
};

namespace {

asio::awaitable<void> run_call(std::shared_ptr<const Dispatcher::State> state,
                               const Command* command, std::string name, CallArgs args,
                               ReplyGuard guard);

}  // namespace

Dispatcher::Dispatcher(Core core, AppHandle app, asio::any_io_executor io,
                       asio::thread_pool::executor_type blocking, http::JobThreads& jobs,
                       CommandTable table)
    : state_(std::make_shared<const State>(State{std::move(core), std::move(app), std::move(io),
                                                 blocking, &jobs, std::move(table)})) {}

bool Dispatcher::has(std::string_view name) const {
  return state_->table.find(std::string(name)) != state_->table.end();
}

bool Dispatcher::dispatch(std::string name, std::string args, ReplyChannel reply) const {
  const auto found = state_->table.find(name);
  if (found == state_->table.end()) {
    return false;
  }
  // Points into the table inside State; the task holds its own shared_ptr to that State, which
  // keeps the entry in place.
  const Command* command = &found->second;
  if (!command->takes_args) {
    args.clear();
  }
  // The name is copied here because it is moved into the task below, where the log line needs it.
  CallArgs call(name, std::move(args));
  asio::co_spawn(
      state_->io,
      run_call(state_, command, std::move(name), std::move(call), ReplyGuard(std::move(reply))),
      asio::detached);
  return true;
}

namespace {

// The parameters are taken by value so that they live in the coroutine frame; references would
// dangle once dispatch() returns.
asio::awaitable<void> run_call(std::shared_ptr<const Dispatcher::State> state,
                               const Command* command, std::string name, CallArgs args,
                               ReplyGuard guard) {
  const CallContext context{state->core, state->app};
  // The job borrows args and context from this frame, which stays suspended at the co_await while
  // the job runs elsewhere.
  const auto job = [command, &args, &context] { return command->body(args, context); };
  Reply reply;
  try {
    switch (command->placement) {
      case Placement::kInline:
        reply = job();
        break;
      case Placement::kBlocking:
        reply = co_await http::Runtime::run_blocking_on(state->blocking, job);
        break;
      case Placement::kEnvironment:
        // This inner handler comes before the outer one, so a failed environment job gives the
        // caller its cause, while an exception from an inline or blocking body gives only the
        // guard's fixed text.
        try {
          auto ran = co_await state->jobs->run(job);
          // An empty result means that no job thread was free and the body did not run.
          reply = ran ? std::move(*ran) : fail(too_many_jobs_text(state->jobs->limit()));
        } catch (const std::exception& error) {
          reply = fail("join error: " + std::string(error.what()));
        }
        break;
    }
  } catch (const std::exception& error) {
    // The guard answers for the task; the cause goes to the log only.
    kLog.error("command {} ended with an exception: {}", name, error.what());
    co_return;
  }
  guard.answer(std::move(reply));
}

}  // namespace

}  // namespace quilltap::commands
