/*
 * Describes the journal as plain records that the JSON layer maps through each type's json_fields
 * table, which pairs a member with its key and states whether the key is required. Stored is the
 * root, holding the commands, the approvals and at most one run. Its own three keys are declared
 * json::kDefault, while a command, approval or run that is present must carry its required keys.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/danger_hit.hpp"
#include "records/desktop_replies.hpp"

// run_journal.json: the work that was unfinished when the program last wrote it down.
namespace quilltap::records::run_journal {

// A command queued or working.
struct Command {
  std::string id;
  std::string conversation_id;
  std::uint64_t created_at_ms = 0;
  // Compares every member, so a new field joins the comparison by itself, but it reaches the file
  // only once json_fields lists it too.
  bool operator==(const Command&) const = default;

  static constexpr std::string_view kJsonName = "Command";
  static constexpr auto json_fields() {
    // The key strings are the file format: a member can be renamed freely, but a changed required
    // key makes journals already on disk unreadable.
    return std::tuple{json::field("id", &Command::id, json::kRequired),
                      json::field("conversationId", &Command::conversation_id, json::kRequired),
                      json::field("createdAtMs", &Command::created_at_ms, json::kRequired)};
  }
};

// A prompt held for the user's decision.
struct Approval {
  std::string id;
  std::string text;
  std::vector<DangerHit> reasons;
  // Unlike a command, an approval may belong to no conversation, so its key is not required.
  std::optional<std::string> conversation_id;
  std::uint64_t created_at_ms = 0;
  bool operator==(const Approval&) const = default;

  static constexpr std::string_view kJsonName = "Approval";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &Approval::id, json::kRequired),
                      json::field("text", &Approval::text, json::kRequired),
                      json::field("reasons", &Approval::reasons, json::kRequired),
                      json::field("conversationId", &Approval::conversation_id, json::kDefault),
                      json::field("createdAtMs", &Approval::created_at_ms, json::kRequired)};
  }
};

// The agent process group of the run that is working.
struct RunGroup {
  std::string command_id;
  std::int64_t group = 0;
  std::int64_t session = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  bool operator==(const RunGroup&) const = default;

  static constexpr std::string_view kJsonName = "RunGroup";
  static constexpr auto json_fields() {
    // All five keys are required, so a partial group is refused instead of being read with zeros
    // in the gaps.
    return std::tuple{json::field("commandId", &RunGroup::command_id, json::kRequired),
                      json::field("group", &RunGroup::group, json::kRequired),
                      json::field("session", &RunGroup::session, json::kRequired),
                      json::field("startTicks", &RunGroup::start_ticks, json::kRequired),
                      json::field("bootId", &RunGroup::boot_id, json::kRequired)};
  }
};

struct Stored {
  std::vector<Command> commands;
  std::vector<Approval> approvals;
  // Empty when no run is recorded; a second run could only replace the first.
  std::optional<RunGroup> run;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::field("commands", &Stored::commands, json::kDefault),
                      json::field("approvals", &Stored::approvals, json::kDefault),
                      json::field("run", &Stored::run, json::kDefault)};
  }
};

}  // namespace quilltap::records::run_journal
