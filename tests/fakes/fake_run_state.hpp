/*
 * Holds what an agent run looks up (agents, conversation settings, preferences) and what it writes
 * back (messages, terminal lines, command states). A test seeds each store with add or by filling
 * its maps, lets the run call the overridden methods, then checks the outcome through get and its
 * neighbours, which return copies that later writes do not change. The stores are independent,
 * each mutex covering its own store only, so two reads from different stores are not one snapshot.
 * Ids must be added first, because updates do not create entries.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/command_runner.hpp"
#include "fakes/recording_events.hpp"
#include "json/value.hpp"

// In-memory stand-ins for the stores an agent run writes to. Thread-safe, so a test can read
// them while a run worker writes.
namespace quilltap::fakes {

namespace runner = agents::command_runner;

class FakeRunAgents final : public runner::RunAgents {
 public:
  void add(agents::agent_discovery::AgentEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  // Entries are searched in the order added, so with duplicate ids the first one wins.
  std::optional<agents::agent_discovery::AgentEntry> find_agent(
      std::string_view agent_id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.id == agent_id) {
        return entry;
      }
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agents::agent_discovery::AgentEntry> entries_;
};

// The defaulted equality lets a test compare a whole message list with the expected one in a
// single check.
struct StoredMessage {
  std::string role;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> command_id;
  bool operator==(const StoredMessage&) const = default;
};

class FakeRunConversations final : public runner::RunConversations {
 public:
  struct Conversation {
    runner::RunConversation settings;
    std::vector<StoredMessage> messages;
    // The command whose run end is still awaited; cleared by append_run_end or
    // clear_latest_command_id when the ids match.
    std::optional<std::string> latest_command_id;
  };

  // Adding an id again starts that conversation over, dropping its messages and latest command.
  void add(const std::string& id, runner::RunConversation settings = {},
           std::optional<std::string> latest = std::nullopt) {
    std::lock_guard lock(mutex_);
    conversations_[id] = Conversation{std::move(settings), {}, std::move(latest)};
  }
  std::optional<Conversation> get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = conversations_.find(id);
    if (it == conversations_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  std::optional<runner::RunConversation> find_conversation(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    // The map compares std::string keys only, so the view has to be copied into a string for the
    // lookup.
    const auto it = conversations_.find(std::string(id));
    if (it == conversations_.end()) {
      return std::nullopt;
    }
    return it->second.settings;
  }
  // Adds the run's closing message and releases the conversation's latest command under one lock,
  // so a reader sees both changes or neither.
  runner::RunEndSaved append_run_end(std::string_view id, const std::string& role,
                                     const std::string& text,
                                     const std::string& command_id) override {
    std::lock_guard lock(mutex_);
    const auto it = conversations_.find(std::string(id));
    if (it == conversations_.end()) {
      return {false, "conversation not found"};
    }
    it->second.messages.push_back({role, text, std::nullopt, command_id});
    // Only the matching command is released: with "c2" as the latest, a late end of "c1" adds its
    // message and leaves "c2" in place.
    if (it->second.latest_command_id == command_id) {
      it->second.latest_command_id.reset();
    }
    // After fail_writes the message is still held here and the first field stays true; the second
    // field carries the reason.
    return {true, write_failure_};
  }
  // Every later run end is kept in memory only, for this reason.
  void fail_writes(std::string reason) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(reason);
  }
  // Does the same release without adding a message; an unknown conversation or another command's
  // id changes nothing.
  void clear_latest_command_id(std::string_view id, std::string_view command_id) override {
    std::lock_guard lock(mutex_);
    const auto it = conversations_.find(std::string(id));
    if (it != conversations_.end() && it->second.latest_command_id == command_id) {
      it->second.latest_command_id.reset();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> write_failure_;
  std::map<std::string, Conversation> conversations_;
};

class FakeRunTerminals final : public runner::RunTerminals {
 public:
  struct Terminal {
    std::vector<runner::TerminalLineText> lines;
    runner::TerminalStatus status = runner::TerminalStatus::idle;
  };

  // Adding an agent again resets its terminal to no lines and idle.
  void add(const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    terminals_[agent_id] = Terminal{};
  }
  std::optional<Terminal> get(const std::string& agent_id) const {
    std::lock_guard lock(mutex_);
    const auto it = terminals_.find(agent_id);
    if (it == terminals_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  std::size_t terminal_count() const {
    std::lock_guard lock(mutex_);
    return terminals_.size();
  }

  // Lines are appended to those already there, and an absent status keeps the old one. Updates for
  // an unknown agent are dropped, so terminal_count grows through add alone.
  void update_terminal(std::string_view agent_id,
                       const std::vector<runner::TerminalLineText>& lines,
                       std::optional<runner::TerminalStatus> status) override {
    std::lock_guard lock(mutex_);
    const auto it = terminals_.find(std::string(agent_id));
    if (it == terminals_.end()) {
      return;
    }
    it->second.lines.insert(it->second.lines.end(), lines.begin(), lines.end());
    if (status) {
      it->second.status = *status;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Terminal> terminals_;
};

class FakeRunCommands final : public runner::RunCommands {
 public:
  struct Command {
    std::string status = "queued";
    std::optional<std::string> response;
    std::optional<std::string> error;
    std::optional<std::string> failure_reason;
    std::optional<double> duration;
    // What the run said of its stored reply: "stored", or the reason it was not.
    std::optional<std::string> reply;
  };

  void add(const std::string& id) {
    std::lock_guard lock(mutex_);
    commands_[id] = Command{};
  }
  std::optional<Command> get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = commands_.find(id);
    if (it == commands_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  // An unknown id gives "", which no stored command has unless a test adds one. It takes no lock
  // itself because get does, and locking this mutex twice on one thread is not allowed.
  std::string status(const std::string& id) const {
    const auto command = get(id);
    return command ? command->status : "";
  }

  // The mark methods do not check the earlier status: the last call decides it, and fields a call
  // does not set keep their values.
  void mark_command_working(std::string_view id) override {
    with(id, [](Command& c) { c.status = "working"; });
  }
  void mark_command_completed(std::string_view id, const std::string& response,
                              double duration) override {
    with(id, [&](Command& c) {
      c.status = "completed";
      c.response = response;
      c.duration = duration;
    });
  }
  // Reason and duration are assigned even when absent, so a missing duration erases an earlier
  // one.
  void mark_command_failed(std::string_view id, const std::string& error,
                           const std::optional<std::string>& reason,
                           std::optional<double> duration) override {
    with(id, [&](Command& c) {
      c.status = "failed";
      c.error = error;
      c.failure_reason = reason;
      c.duration = duration;
    });
  }
  void mark_reply_stored(std::string_view id) override {
    with(id, [](Command& c) { c.reply = "stored"; });
  }
  // Only the reason is kept; the text that could not be stored is dropped.
  void mark_reply_not_stored(std::string_view id, const std::string& /*text*/,
                             const std::string& reason) override {
    with(id, [&](Command& c) { c.reply = reason; });
  }

 private:
  // Runs the change while holding the mutex, so a callback must not call back into this store or
  // it would deadlock. An unknown id skips the callback.
  template <typename F>
  void with(std::string_view id, F&& change) {
    std::lock_guard lock(mutex_);
    const auto it = commands_.find(std::string(id));
    if (it != commands_.end()) {
      change(it->second);
    }
  }

  mutable std::mutex mutex_;
  std::map<std::string, Command> commands_;
};

// The maps are public and read without a lock, so fill them before a run worker starts reading. An
// agent missing from a map has no preference, which differs from an empty string stored for it.
class FakeRunPreferences final : public runner::RunPreferences {
 public:
  std::map<std::string, std::string> models;
  std::map<std::string, std::string> providers;
  std::map<std::string, std::string> workdirs;

  std::optional<std::string> preferred_model(std::string_view agent_id) const override {
    return find(models, agent_id);
  }
  std::optional<std::string> preferred_provider(std::string_view agent_id) const override {
    return find(providers, agent_id);
  }
  std::optional<std::string> preferred_workdir(std::string_view agent_id) const override {
    return find(workdirs, agent_id);
  }

 private:
  static std::optional<std::string> find(const std::map<std::string, std::string>& map,
                                         std::string_view key) {
    const auto it = map.find(std::string(key));
    if (it == map.end()) {
      return std::nullopt;
    }
    return it->second;
  }
};

}  // namespace quilltap::fakes
