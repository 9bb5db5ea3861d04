/*
 * Keeps the record of unfinished work in memory behind one lock and writes it out whole after a
 * change. Opening loads the file into both previous_ and the working record, so entries of the
 * earlier process are part of each rewrite until settle() takes its commands and run out. The
 * changing methods edit the record and call save_locked in the same locked step, so the file's
 * versions follow the order of the changes.
 */
#include "conversations/run_journal.hpp"

#include <algorithm>
#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"

namespace quilltap::conversations::run_journal {
namespace {

constexpr log::Target kLog("quilltap_lib::conversations::run_journal");

}  // namespace

std::string write_journal(const Stored& stored) { return json::write_compact(stored); }

Result<Stored> parse_journal(std::string_view text) { return json::read_text<Stored>(text); }

RunJournal::RunJournal(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : path_(std::move(path)), clock_(clock), ops_(ops), state_("run journal poisoned") {
  // A bare file name has an empty parent path, so the current folder is searched instead.
  const auto stale = platform::remove_stale_temp_files(
      path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."),
      platform::path_to_utf8(path_.filename()));
  for (const auto& removed : stale.removed) {
    kLog.warn("removed the temporary file of an interrupted write: {}",
              platform::path_to_utf8(removed));
  }
  bool unparsable = false;
  if (auto bytes = platform::read_file(path_); bytes && bytes->has_value()) {
    if (auto stored = parse_journal(**bytes)) {
      previous_ = std::move(stored).value();
    } else {
      kLog.warn("unreadable run journal {}: {}", platform::path_to_utf8(path_),
                stored.error().message);
      // Set only for bytes that were read but did not parse; save_locked then moves that file away
      // before its first write.
      unparsable = true;
    }
  }
  state_.with([&](State& state) {
    state.stored = previous_;
    state.file_unparsable = unparsable;
  });
}

void RunJournal::settle() {
  state_.with([&](State& state) {
    // Matched by id rather than cleared, so commands queued since opening survive: previous a, b
    // and record a, b, c leave c.
    std::erase_if(state.stored.commands, [&](const Command& command) {
      return std::any_of(previous_.commands.begin(), previous_.commands.end(),
                         [&](const Command& old) { return old.id == command.id; });
    });
    if (state.stored.run && state.stored.run == previous_.run) {
      state.stored.run.reset();
    }
    save_locked(state);
  });
}

void RunJournal::command_queued(std::string_view id, std::string_view conversation_id) {
  state_.with([&](State& state) {
    // Dropping the old entry first keeps ids unique; a command queued again moves to the end with
    // a new time.
    std::erase_if(state.stored.commands, [&](const Command& c) { return c.id == id; });
    state.stored.commands.push_back(Command{std::string(id), std::string(conversation_id),
                                            static_cast<std::uint64_t>(clock_.now_ms())});
    save_locked(state);
  });
}

void RunJournal::command_finished(std::string_view id) {
  state_.with([&](State& state) {
    // The erased count decides on the write, so an unknown id costs no disk access.
    if (std::erase_if(state.stored.commands, [&](const Command& c) { return c.id == id; }) > 0) {
      save_locked(state);
    }
  });
}

void RunJournal::run_started(RunGroup group) {
  state_.with([&](State& state) {
    state.stored.run = std::move(group);
    save_locked(state);
  });
}

void RunJournal::run_ended(std::string_view command_id) {
  state_.with([&](State& state) {
    // A late end must not erase a newer run: after run_started for A and then for B, run_ended for
    // A changes nothing.
    if (state.stored.run && state.stored.run->command_id == command_id) {
      state.stored.run.reset();
      save_locked(state);
    }
  });
}

void RunJournal::approval_held(Approval approval) {
  state_.with([&](State& state) {
    std::erase_if(state.stored.approvals, [&](const Approval& a) { return a.id == approval.id; });
    state.stored.approvals.push_back(std::move(approval));
    save_locked(state);
  });
}

void RunJournal::approval_dropped(std::string_view id) {
  state_.with([&](State& state) {
    if (std::erase_if(state.stored.approvals, [&](const Approval& a) { return a.id == id; }) > 0) {
      save_locked(state);
    }
  });
}

Stored RunJournal::current() const {
  return state_.with([](const State& state) { return state.stored; });
}

void RunJournal::save_locked(State& state) {
  if (const auto folder = path_.parent_path(); !folder.empty()) {
    (void)platform::ensure_private_folder(folder);
  }
  // This must come before the write, which would replace the unreadable file. When the rename
  // fails the flag stays set, so the next save tries again while the record lives on in memory.
  if (state.file_unparsable) {
    auto aside = platform::move_unusable_aside(path_, clock_.now_ms());
    if (!aside) {
      kLog.warn("run journal not saved, unreadable file kept: {}", aside.error().message);
      return;
    }
    if (aside->has_value()) {
      kLog.warn("unreadable {} renamed to {}", platform::path_to_utf8(path_),
                platform::path_to_utf8(**aside));
    }
    state.file_unparsable = false;
  }
  if (auto written = platform::write_file_atomic(path_, write_journal(state.stored), ops_);
      !written) {
    kLog.warn("run journal not saved: {}", written.error().message);
  }
}

}  // namespace quilltap::conversations::run_journal
