/*
 * Decides whether a prompt may run at once or must wait for the user, and remembers what the user
 * has allowed. check_command_approval either lets a prompt through or stores it as pending;
 * list_pending_approvals shows and expires the pending ones; resolve_approval removes one and
 * hands back the decision. Mode, allowed codes and pending approvals share one locked state, and
 * the helpers ending in _locked take that state from a caller already holding the lock. Settings
 * go to the file before a change counts, while pending approvals go to the journal if one was
 * given.
 */
#include "conversations/approval_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "records/ids.hpp"
#include "util/save_error.hpp"
#include "util/times.hpp"

namespace quilltap::conversations::approval_gate {
namespace {

constexpr log::Target kLog("quilltap_lib::conversations::approval_gate");

constexpr std::string_view kApprove = "approve";
constexpr std::string_view kDeny = "deny";
constexpr std::string_view kAlwaysApprove = "always_approve";

// Times before 1970 become 0; cast to unsigned, -1 ms would otherwise turn into a huge value.
// Fractions of a millisecond are cut off.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Unlike the JSON forms, this one carries the conversation id, which keep_pending_in needs to
// rebuild the approval after a restart.
run_journal::Approval journal_form(const PendingApproval& approval) {
  return {approval.id, approval.text, approval.reasons, approval.conversation_id,
          unix_ms(approval.created_at)};
}

}  // namespace

std::string_view approval_mode_text(ApprovalMode mode) { return json::enum_text(mode); }

std::optional<ApprovalMode> approval_mode_from_text(std::string_view text) {
  return json::enum_from_text<ApprovalMode>(text);
}

Result<StoredState> parse_stored(std::string_view text) {
  return json::read_text<StoredState>(text);
}

std::string write_stored(const StoredState& state) { return json::write_pretty(state); }

// An absent file leaves the defaults with no flag set, so the first save simply creates it. A read
// or parse failure sets `unparsable`, which makes the first save move the old file away before
// writing.
LoadedStore load_approval_store(const std::filesystem::path& path) {
  LoadedStore loaded;
  auto bytes = platform::read_file(path);
  if (!bytes) {
    loaded.unparsable = true;
    loaded.not_regular = bytes.error().code == platform::kNotRegularFile;
    return loaded;
  }
  if (!bytes->has_value()) {
    return loaded;
  }
  auto stored = parse_stored(**bytes);
  if (!stored) {
    loaded.unparsable = true;
    return loaded;
  }
  loaded.state.mode = stored->mode;
  // Codes are filtered one at a time, so an unknown code costs neither the mode nor the other
  // codes. The next save writes the filtered set, and the unknown code then leaves the file too.
  const auto known = danger_pattern::known_danger_codes();
  for (const std::string& code : stored->always_allow_codes) {
    if (known.contains(code)) {
      loaded.state.always_allow_codes.insert(code);
    }
  }
  return loaded;
}

ApprovalGate::ApprovalGate(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : path_(std::move(path)), clock_(clock), ops_(ops), state_("approval gate poisoned") {
  // Only this file's: the folder is shared with the other stores.
  const auto stale = platform::remove_stale_temp_files(
      path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."),
      platform::path_to_utf8(path_.filename()));
  for (const auto& removed : stale.removed) {
    kLog.warn("removed the temporary file of an interrupted write: {}",
              platform::path_to_utf8(removed));
  }
  for (const auto& error : stale.errors) {
    kLog.warn("temporary file of an interrupted write not removed: {}", error.message);
  }
  LoadedStore loaded = load_approval_store(path_);
  if (loaded.not_regular) {
    if (auto moved = platform::rename_aside_corrupt(path_, clock_.now_ms())) {
      kLog.warn("{} is not a regular file; renamed to {}", platform::path_to_utf8(path_),
                platform::path_to_utf8(*moved));
      // The path is free now, so a save has nothing left to move aside. When the rename fails the
      // flag stays set and the next save tries again.
      loaded.unparsable = false;
    } else {
      kLog.warn("{} is not a regular file and could not be renamed aside: {}",
                platform::path_to_utf8(path_), moved.error().message);
    }
  }
  state_.with([&](State& state) {
    state.mode = loaded.state.mode;
    state.always_allow_codes = std::move(loaded.state.always_allow_codes);
    state.file_unparsable = loaded.unparsable;
  });
}

ApprovalMode ApprovalGate::current_approval_mode() const {
  return state_.with([](const State& state) { return state.mode; });
}

// The new mode is put in the state first because the save writes from the state. Readers cannot
// see it before the outcome is known, as the lock is held until the save succeeds or the old mode
// is back.
Result<void> ApprovalGate::change_approval_mode(ApprovalMode mode) {
  return state_.with([&](State& state) -> Result<void> {
    const ApprovalMode before = state.mode;
    state.mode = mode;
    if (auto saved = save_approval_store_locked(state); !saved) {
      state.mode = before;
      return saved;
    }
    return {};
  });
}

// Judges by the `mode` argument, not by the stored mode; a caller wanting the global setting
// passes current_approval_mode(). The stored state supplies just the allowed codes, and those are
// consulted in mode safe alone.
std::optional<PendingApproval> ApprovalGate::check_command_approval(
    std::string_view text, ApprovalMode mode, std::optional<std::string> conversation_id) {
  return state_.with([&](State& state) -> std::optional<PendingApproval> {
    switch (mode) {
      case ApprovalMode::kAuto:
        return std::nullopt;
      case ApprovalMode::kAskAll:
        return create_pending_approval_locked(
            state, text, {DangerHit{std::string(kAskAllCode), ""}}, std::move(conversation_id));
      case ApprovalMode::kSafe:
        break;
    }
    // With hits A and B and A already allowed, the prompt is held with B as its one reason. A
    // later "always_approve" therefore adds B, not A.
    auto hits =
        drop_allowed_hits(danger_pattern::scan_command_dangers(text), state.always_allow_codes);
    if (hits.empty()) {
      return std::nullopt;
    }
    return create_pending_approval_locked(state, text, std::move(hits), std::move(conversation_id));
  });
}

std::vector<PendingApproval> ApprovalGate::list_pending_approvals() {
  return state_.with([&](State& state) {
    // With the clock at 1000 s the cutoff is 700 s: an approval created at 700 s is dropped, one
    // created at 701 s is kept.
    const auto cutoff = clock_.now() - kPendingLifetime;
    std::erase_if(state.pending, [&](const auto& entry) {
      if (entry.second.created_at > cutoff) {
        return false;
      }
      if (journal_) {
        // The journal is told of each expiry as well; otherwise the entry would still be in it for
        // the next start to consider.
        journal_->approval_dropped(entry.first);
      }
      return true;
    });
    std::vector<PendingApproval> approvals;
    approvals.reserve(state.pending.size());
    for (const auto& [id, approval] : state.pending) {
      approvals.push_back(approval);
    }
    // The map is ordered by id, which says nothing about age, hence the sort. Approvals created at
    // the same instant stay in id order.
    std::stable_sort(approvals.begin(), approvals.end(),
                     [](const PendingApproval& a, const PendingApproval& b) {
                       return a.created_at < b.created_at;
                     });
    return approvals;
  });
}

Result<std::optional<ApprovalDecision>> ApprovalGate::resolve_approval(std::string_view id,
                                                                       std::string_view action) {
  return state_.with([&](State& state) -> Result<std::optional<ApprovalDecision>> {
    auto it = state.pending.find(std::string(id));
    // The id is looked up before the action is checked, so an unknown id with a mistyped action
    // gives an empty result, not an error.
    if (it == state.pending.end()) {
      return std::optional<ApprovalDecision>{};
    }
    if (action != kApprove && action != kDeny && action != kAlwaysApprove) {
      return make_error("unknown_approval_action",
                        fmt::format("unknown approval action `{}`, expected one of `approve`, "
                                    "`deny`, `always_approve`",
                                    action));
    }
    if (action == kAlwaysApprove) {
      // Saved first: an approval whose codes could not be kept stays pending, nothing allowed.
      const auto before = state.always_allow_codes;
      // Codes outside the known set are not stored, since load_approval_store would discard them
      // at the next start.
      const auto known = danger_pattern::known_danger_codes();
      for (const std::string& code : collect_hit_codes(it->second.reasons)) {
        if (known.contains(code)) {
          state.always_allow_codes.insert(code);
        }
      }
      if (auto saved = save_approval_store_locked(state); !saved) {
        // Puts back the copy taken before the insertions. Removing the inserted codes instead
        // could also take away codes that were allowed earlier.
        state.always_allow_codes = before;
        return saved.error();
      }
    }
    // Moved out before the erase, which destroys the map entry and invalidates `it`. Nothing from
    // here on returns an error, so a consumed approval yields its decision.
    PendingApproval approval = std::move(it->second);
    state.pending.erase(it);
    if (journal_) {
      journal_->approval_dropped(approval.id);
    }

    ApprovalDecision decision;
    decision.action = std::string(action);
    decision.codes = collect_hit_codes(approval.reasons);
    decision.conversation_id = std::move(approval.conversation_id);
    // A denied prompt's text is withheld, leaving the caller nothing to run by mistake.
    if (action != kDeny) {
      decision.text = std::move(approval.text);
    }
    return std::optional<ApprovalDecision>(std::move(decision));
  });
}

// The caller must hold the gate's lock. The approval is copied into the map, because the original
// is still needed for the journal and the return value.
PendingApproval ApprovalGate::create_pending_approval_locked(
    State& state, std::string_view text, std::vector<DangerHit> reasons,
    std::optional<std::string> conversation_id) {
  PendingApproval approval{records::new_approval_id(), std::string(text), std::move(reasons),
                           std::move(conversation_id), clock_.now()};
  state.pending.insert_or_assign(approval.id, approval);
  if (journal_) {
    journal_->approval_held(journal_form(approval));
  }
  return approval;
}

// Restored approvals go straight into the map instead of through create_pending_approval_locked,
// which would give them a new id and a new creation time and so restart their 300 s.
void ApprovalGate::keep_pending_in(std::shared_ptr<run_journal::RunJournal> journal) {
  state_.with([&](State& state) {
    const auto cutoff = clock_.now() - kPendingLifetime;
    for (const run_journal::Approval& kept : journal->previous().approvals) {
      const std::chrono::system_clock::time_point created{
          std::chrono::milliseconds(kept.created_at_ms)};
      if (created <= cutoff) {
        journal->approval_dropped(kept.id);
        continue;
      }
      state.pending.insert_or_assign(kept.id, PendingApproval{kept.id, kept.text, kept.reasons,
                                                              kept.conversation_id, created});
    }
    // Comes last because the loop above still uses `journal`, which is empty after the move.
    journal_ = std::move(journal);
  });
}

// The caller must hold the lock and have put the new values in `state` already; undoing them after
// a failure is the caller's job.
Result<void> ApprovalGate::save_approval_store_locked(State& state) {
  const std::string text = write_stored(StoredState{state.mode, state.always_allow_codes});
  // A folder that cannot be made shows up as a failed write below.
  if (const auto folder = path_.parent_path(); !folder.empty()) {
    (void)platform::ensure_private_folder(folder);
  }
  // Moving the old file aside has to precede the write, which would replace it. If the move fails
  // nothing is written and the flag stays set, so the next save repeats the attempt.
  if (state.file_unparsable) {
    // Keep the user's unreadable file for inspection instead of overwriting it.
    auto aside = platform::move_unusable_aside(path_, clock_.now_ms());
    if (!aside) {
      kLog.error("approval settings not saved, unreadable file kept: {}", aside.error().message);
      return save_failed(aside.error().message);
    }
    if (aside->has_value()) {
      kLog.warn("unreadable {} renamed to {}", platform::path_to_utf8(path_),
                platform::path_to_utf8(**aside));
    }
    // Cleared before the write: should the write fail, the old file is already out of the way and
    // a retry need not move anything.
    state.file_unparsable = false;
  }
  if (auto written = platform::write_file_atomic(path_, text, ops_); !written) {
    kLog.error("approval settings not saved: {}", written.error().message);
    return save_failed(written.error().message);
  }
  return {};
}

// Opening is more than building an object: the constructor clears leftover temporary files, reads
// the settings and may rename an entry that is not a regular file.
std::shared_ptr<ApprovalGate> open_approval_gate(util::Clock& clock) {
  return std::make_shared<ApprovalGate>(platform::data_folder() / "approval.json", clock);
}

std::vector<DangerHit> drop_allowed_hits(std::vector<DangerHit> hits,
                                         const std::set<std::string>& allowed) {
  std::erase_if(hits, [&](const DangerHit& hit) { return allowed.contains(hit.code); });
  return hits;
}

// Repeats are kept, so two hits with the same code give it twice. resolve_approval inserts into a
// set, where the second has no effect.
std::vector<std::string> collect_hit_codes(const std::vector<DangerHit>& reasons) {
  std::vector<std::string> codes;
  codes.reserve(reasons.size());
  for (const DangerHit& hit : reasons) {
    codes.push_back(hit.code);
  }
  return codes;
}

json::Value rfc3339_secs_value(std::chrono::system_clock::time_point t) {
  return json::Value(util::rfc3339_seconds(t));
}

void write_rfc3339_secs(json::Writer& writer, std::chrono::system_clock::time_point t) {
  writer.string(util::rfc3339_seconds(t));
}

json::Value danger_hit_value(const DangerHit& hit) {
  json::Value value = json::Value::object();
  value["code"] = hit.code;
  value["detail"] = hit.detail;
  return value;
}

void write_danger_hit(json::Writer& writer, const DangerHit& hit) {
  writer.begin_object();
  writer.key("code");
  writer.string(hit.code);
  writer.key("detail");
  writer.string(hit.detail);
  writer.end_object();
}

// The same four fields are spelled out in write_pending_approval and pending_approval_form; a
// field added here does not appear in those two by itself.
json::Value pending_approval_value(const PendingApproval& approval) {
  json::Value reasons = json::Value::array();
  for (const DangerHit& hit : approval.reasons) {
    reasons.push_back(danger_hit_value(hit));
  }
  json::Value value = json::Value::object();
  value["id"] = approval.id;
  value["text"] = approval.text;
  value["reasons"] = std::move(reasons);
  value["createdAt"] = rfc3339_secs_value(approval.created_at);
  return value;
}

void write_pending_approval(json::Writer& writer, const PendingApproval& approval) {
  writer.begin_object();
  writer.key("id");
  writer.string(approval.id);
  writer.key("text");
  writer.string(approval.text);
  writer.key("reasons");
  writer.begin_array();
  for (const DangerHit& hit : approval.reasons) {
    write_danger_hit(writer, hit);
  }
  writer.end_array();
  writer.key("createdAt");
  write_rfc3339_secs(writer, approval.created_at);
  writer.end_object();
}

// Hands the reasons over as they are and turns the time into text here, using the same
// whole-second format as the two JSON forms.
records::PendingApprovalForm pending_approval_form(const PendingApproval& a) {
  return {a.id, a.text, a.reasons, util::rfc3339_seconds(a.created_at)};
}

}  // namespace quilltap::conversations::approval_gate
