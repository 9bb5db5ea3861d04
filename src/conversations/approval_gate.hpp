#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/danger_pattern.hpp"
#include "conversations/run_journal.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "records/lan_replies.hpp"
#include "records/stored_settings.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

// Holds prompts from the paired remote client until the user decides, by the global approval
// mode and the danger codes the user has allowed for good (both kept in approval.json). Pending
// approvals live in memory and, once a journal is given, in the run journal too, so that they
// survive a restart.
namespace quilltap::conversations::approval_gate {

using danger_pattern::DangerHit;

using records::ApprovalMode;

// "safe", "askAll", "auto".
std::string_view approval_mode_text(ApprovalMode mode);
// The mode whose text is exactly `text` (case-sensitive, untrimmed), or nothing.
std::optional<ApprovalMode> approval_mode_from_text(std::string_view text);

// The reason of every prompt held in mode askAll.
inline constexpr std::string_view kAskAllCode = "ask_all";
// How long a pending approval survives a listing.
inline constexpr std::chrono::seconds kPendingLifetime{300};

struct PendingApproval {
  std::string id;  // "apv_" + a hyphenated version-4 UUID
  std::string text;
  std::vector<DangerHit> reasons;
  // The conversation the prompt was addressed to. Never written to JSON.
  std::optional<std::string> conversation_id;
  std::chrono::system_clock::time_point created_at;
};

// The approval as the LAN API writes it (createdAt in RFC 3339 seconds).
records::PendingApprovalForm pending_approval_form(const PendingApproval& a);

struct ApprovalDecision {
  std::string action;               // "approve", "deny" or "always_approve"
  std::vector<std::string> codes;   // the approval's reason codes, in order, "ask_all" included
  std::optional<std::string> text;  // the held prompt; absent for "deny"
  std::optional<std::string> conversation_id;
};

// What approval.json holds.
using StoredState = records::approval_gate::Stored;

// Reads approval.json's text as the Stored record: "mode" and "alwaysAllowCodes" both required,
// a repeated key refused, other keys ignored. On failure returns the record reader's error. Pure.
Result<StoredState> parse_stored(std::string_view text);
// The pretty text of approval.json: "mode" then "alwaysAllowCodes", two-space indent, no final
// line feed. Pure.
std::string write_stored(const StoredState& state);

struct LoadedStore {
  StoredState state;
  // The file exists but could not be read or understood; it is renamed aside before it is
  // replaced.
  bool unparsable = false;
  // What is there is no regular file (a FIFO, a folder); the gate renames it aside when it opens.
  bool not_regular = false;
};

// Loads approval.json. Never fails: a missing, unreadable or unusable file gives mode safe and
// no codes; stored codes that are not danger codes are dropped.
LoadedStore load_approval_store(const std::filesystem::path& path);

class ApprovalGate {
 public:
  // Loads `path` once. `clock` and `ops` must outlive the gate.
  ApprovalGate(std::filesystem::path path, util::Clock& clock,
               platform::FileOps& ops = platform::real_file_ops());

  // Every operation below may be called from any thread; each holds the gate's lock for its
  // whole run (the danger scan and the file write included). An exception escaping while the lock
  // is held poisons it: every later operation throws util::PoisonedLock "approval gate poisoned".

  ApprovalMode current_approval_mode() const;

  // Sets the global mode and rewrites approval.json. A failed write is logged and fails the call
  // (kCodeSaveFailed, "could not save: <reason>"); the old mode stays.
  Result<void> change_approval_mode(ApprovalMode mode);

  // auto: nothing. askAll: holds the prompt with the single reason {"ask_all", ""}. safe: holds
  // it when any danger hit remains after removing the always-allowed codes. Returns a copy of the
  // new pending approval, or nothing when the prompt may run.
  std::optional<PendingApproval> check_command_approval(std::string_view text, ApprovalMode mode,
                                                        std::optional<std::string> conversation_id);

  // Drops, for good, every approval created 300 s ago or earlier, and returns copies of the rest,
  // oldest first. The only place where approvals expire.
  std::vector<PendingApproval> list_pending_approvals();

  // An id that is not pending gives nothing. "approve", "deny" and "always_approve" consume the
  // approval and give the decision; "always_approve" first adds the reason codes that are danger
  // codes to the allowed set and rewrites approval.json (always, even when nothing was added).
  // Any other action leaves the approval pending and returns an error, so a mistyped action
  // does not lose the prompt; so does an "always_approve" whose file write fails (kCodeSaveFailed,
  // the allowed set unchanged).
  Result<std::optional<ApprovalDecision>> resolve_approval(std::string_view id,
                                                           std::string_view action);

  // Brings back the approvals the journal's previous process held that are younger than
  // kPendingLifetime, with their createdAt (the older ones are dropped from the journal), and
  // from now on records every approval held, decided or expired there. Call once, before the
  // gate is shared.
  void keep_pending_in(std::shared_ptr<run_journal::RunJournal> journal);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct State {
    ApprovalMode mode = ApprovalMode::kSafe;
    std::set<std::string> always_allow_codes;
    std::map<std::string, PendingApproval> pending;
    bool file_unparsable = false;
  };

  PendingApproval create_pending_approval_locked(State& state, std::string_view text,
                                                 std::vector<DangerHit> reasons,
                                                 std::optional<std::string> conversation_id);
  Result<void> save_approval_store_locked(State& state);

  const std::filesystem::path path_;
  util::Clock& clock_;
  platform::FileOps& ops_;
  // Set once before the gate is shared; its lock is taken inside the gate's.
  std::shared_ptr<run_journal::RunJournal> journal_;
  util::Locked<State> state_;
};

// The gate on approval.json in the data folder (nothing is created until the first save).
std::shared_ptr<ApprovalGate> open_approval_gate(util::Clock& clock = util::system_clock());

// The hits whose code is not in `allowed`, order kept.
std::vector<DangerHit> drop_allowed_hits(std::vector<DangerHit> hits,
                                         const std::set<std::string>& allowed);
// The codes of `reasons`, in order.
std::vector<std::string> collect_hit_codes(const std::vector<DangerHit>& reasons);

// JSON forms. The value forms list keys in byte order (createdAt, id, reasons, text); the writer
// forms emit the keys in declared order: {"id","text","reasons","createdAt"} and
// {"code","detail"}. createdAt is RFC 3339 UTC with whole seconds and "Z". The conversation id
// is never written. Pure.
json::Value rfc3339_secs_value(std::chrono::system_clock::time_point t);
void write_rfc3339_secs(json::Writer& writer, std::chrono::system_clock::time_point t);
json::Value danger_hit_value(const DangerHit& hit);
void write_danger_hit(json::Writer& writer, const DangerHit& hit);
json::Value pending_approval_value(const PendingApproval& approval);
void write_pending_approval(json::Writer& writer, const PendingApproval& approval);

}  // namespace quilltap::conversations::approval_gate
