#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "records/run_journal.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"

// The work in flight, written down as it changes so that a start after any end, kill -9
// included, knows what the previous process left unfinished: the commands queued or working,
// the prompts held for approval, and the agent process group of the working run. A file of its
// own (run_journal.json in the data folder), written like every store.
namespace quilltap::conversations::run_journal {

using records::run_journal::Approval;
using records::run_journal::Command;
using records::run_journal::RunGroup;
using records::run_journal::Stored;

// What a command cut off by the end of the program answers, and the note its conversation gets.
inline constexpr std::string_view kInterruptedNote = "上次执行被中断";
inline constexpr std::string_view kInterruptedReason = "interrupted";

// The file's text (compact JSON) and its reading. Pure.
std::string write_journal(const Stored& stored);
Result<Stored> parse_journal(std::string_view text);

class RunJournal {
 public:
  // Reads `path` once: what it holds is what the previous process left (previous()). A file
  // that cannot be understood counts as empty and is renamed aside before the first write.
  // Nothing is written until a change or settle(). `clock` and `ops` must outlive the journal.
  RunJournal(std::filesystem::path path, util::Clock& clock,
             platform::FileOps& ops = platform::real_file_ops());

  // What the file held at opening. Never changes.
  const Stored& previous() const { return previous_; }

  // Each change below rewrites the file before it returns; a failed write is logged and the
  // change holds in memory. Any thread. The journal's lock is the innermost one: it may be
  // taken while the approval gate's lock is held, and nothing is called while it is held.

  // Starts the journal's own record: the previous process's commands and run are left out,
  // its approvals kept; then writes it. Call once its commands have been answered for.
  void settle();
  void command_queued(std::string_view id, std::string_view conversation_id);
  // An id that is not recorded changes nothing.
  void command_finished(std::string_view id);
  void run_started(RunGroup group);
  // Forgets the run's group when it is the one recorded.
  void run_ended(std::string_view command_id);
  // Keeps the approval (replacing one of the same id).
  void approval_held(Approval approval);
  void approval_dropped(std::string_view id);

  // The current record. Any thread.
  Stored current() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct State {
    Stored stored;
    bool file_unparsable = false;
  };
  void save_locked(State& state);

  const std::filesystem::path path_;
  util::Clock& clock_;
  platform::FileOps& ops_;
  Stored previous_;
  util::Locked<State> state_;
};

}  // namespace quilltap::conversations::run_journal
