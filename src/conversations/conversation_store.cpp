/*
 * Keeps conversations in memory and mirrors each one to its own JSON file in a single folder, with
 * index.json as a summary derived from them. Loading reads the folder, settles duplicate ids,
 * drops conversations without messages and closes runs that were cut off, either in the
 * constructor or on a worker thread. A change is made in memory under the state lock and written
 * to the conversation's file, and it is undone if that write fails; only then is the index
 * refreshed. A failed index write is logged and nothing more. Methods ending in _locked take the
 * State and rely on the caller holding its lock.
 */
#include "conversations/conversation_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "records/ids.hpp"
#include "util/save_error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::conversations::conversation_store {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog("quilltap_lib::conversations::conversation_store");

// Lacks the "conv_" prefix, so loading never takes the index for a conversation.
constexpr std::string_view kIndexName = "index.json";
// Text of the system message that loading adds to a conversation whose command was still open.
constexpr std::string_view kInterrupted = "上次执行被中断";
// Counted in code points, not bytes: 32 three-byte characters make a title of 96 bytes before the
// ellipsis.
constexpr std::size_t kTitleChars = 32;
constexpr std::size_t kFilePieceBytes = 256 * 1024;

// The file of a conversation; nothing for an id that must not name a file.
std::optional<std::string> file_name_of(std::string_view id) {
  if (!records::is_conversation_id(id)) {
    return std::nullopt;
  }
  return std::string(id) + ".json";
}

// Outside text (a file name, an id read from a file) as one quoted, escaped token of a log line.
std::string log_token(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A cheap filter on the name alone. The id inside the file decides which conversation it holds, so
// a file may pass here under a name that differs from its id.
bool is_conversation_file_name(std::string_view name) {
  return name.starts_with("conv_") && name.ends_with(".json") && util::is_valid_utf8(name);
}

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string_view trimmed = util::trim(*text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_existing_folder(const std::string& path) {
  // The OS would read the path only up to a NUL and so test another folder.
  if (path.find('\0') != std::string::npos) {
    return false;
  }
  // The error_code overload reports a missing path or a denied lookup as false instead of
  // throwing.
  std::error_code ec;
  return fs::is_directory(platform::path_from_utf8(path), ec);
}

// The map is ordered by id, so the result is too. list_conversation_summaries sorts it stably and
// so inherits this order for ties.
std::vector<ConversationSummary> summaries_of(
    const std::map<std::string, Conversation, std::less<>>& conversations) {
  std::vector<ConversationSummary> summaries;
  summaries.reserve(conversations.size());
  for (const auto& [id, conversation] : conversations) {
    summaries.push_back(records::conversation_summary(conversation));
  }
  return summaries;
}

}  // namespace

// Only the two workdir kinds use the path. The switch has no default, which lets a compiler warn
// about a kind added without a text; the last return covers values outside the enum.
std::string conversation_error_text(const ConversationError& error) {
  switch (error.kind) {
    case ConversationErrorKind::kNotFound:
      return "conversation not found";
    case ConversationErrorKind::kArchived:
      return "conversation is archived — restore it first";
    case ConversationErrorKind::kNotArchived:
      return "conversation must be archived before deletion";
    case ConversationErrorKind::kWorkdirMissing:
      return fmt::format(
          "workdir no longer exists: {} — change the working folder before restoring", error.path);
    case ConversationErrorKind::kInvalidWorkdir:
      return fmt::format("workdir does not exist or is not a directory: {}", error.path);
  }
  return "conversation not found";
}

namespace {

// One table serves both directions, so a kind turned into a code maps back to the same kind. A new
// kind needs a row here, otherwise conversation_error gives it the not-found code.
constexpr std::pair<ConversationErrorKind, std::string_view> kErrorCodes[] = {
    {ConversationErrorKind::kNotFound, kCodeNotFound},
    {ConversationErrorKind::kArchived, kCodeArchived},
    {ConversationErrorKind::kNotArchived, kCodeNotArchived},
    {ConversationErrorKind::kWorkdirMissing, kCodeWorkdirMissing},
    {ConversationErrorKind::kInvalidWorkdir, kCodeInvalidWorkdir},
};

}  // namespace

// The path of the error reaches the result only as part of its text; the code carries the kind
// alone.
Error conversation_error(ConversationError error) {
  std::string_view code = kCodeNotFound;
  for (const auto& [kind, name] : kErrorCodes) {
    if (kind == error.kind) {
      code = name;
    }
  }
  return make_error(std::string(code), conversation_error_text(error));
}

// The reverse lookup. A code that is not in the table gives nothing, so a caller can tell these
// errors from failures of other origin.
std::optional<ConversationErrorKind> conversation_error_kind(std::string_view code) {
  for (const auto& [kind, name] : kErrorCodes) {
    if (name == code) {
      return kind;
    }
  }
  return std::nullopt;
}

// Steps through the text one code point at a time, so the cut never splits a valid UTF-8 sequence.
// A byte that does not decode counts as one character and moves the position by one.
std::string auto_title(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kTitleChars; ++chars) {
    if (pos >= trimmed.size()) {
      return std::string(trimmed);
    }
    const auto decoded = util::decode_utf8(trimmed, pos);
    pos += decoded ? decoded->length : 1;
  }
  // Text of exactly 32 characters leaves the loop with pos at its end and is returned whole here.
  // With 33 characters, the first 32 are kept and the ellipsis is added.
  if (pos >= trimmed.size()) {
    return std::string(trimmed);
  }
  return std::string(trimmed.substr(0, pos)) + "…";
}

// The comparison is case-sensitive after trimming: " auto " gives "auto", while "Auto" gives
// nothing. An unknown mode is thus treated like an absent one instead of being reported.
std::optional<std::string> normalize_approval_mode(const std::optional<std::string>& mode) {
  if (!mode) {
    return std::nullopt;
  }
  const std::string_view trimmed = util::trim(*mode);
  if (trimmed == "safe" || trimmed == "askAll" || trimmed == "auto") {
    return std::string(trimmed);
  }
  return std::nullopt;
}

// With a worker the constructor returns before the conversations are read, and wait_loaded is how
// others learn that they are there. Without one, loading is finished when the constructor returns.
ConversationStore::ConversationStore(fs::path folder, util::Clock& clock, platform::FileOps& ops,
                                     Background background)
    : folder_(std::move(folder)),
      clock_(clock),
      ops_(ops),
      background_(background),
      state_("conversation store poisoned") {
  // The store owns its folder and no write can be under way before it exists, so every
  // temporary file found now was left by a write that was killed.
  const auto stale = platform::remove_stale_temp_files(folder_);
  for (const auto& path : stale.removed) {
    kLog.warn("removed the temporary file of an interrupted write: {}",
              log_token(platform::path_to_utf8(path)));
  }
  for (const auto& error : stale.errors) {
    kLog.warn("temporary file of an interrupted write not removed: {}", error.message);
  }
  // The thread starts only after the sweep above, which could otherwise delete the temporary file
  // of an index write the worker has under way.
  if (background_ == Background::kWorker) {
    worker_ = std::thread([this] { work(); });
    return;
  }
  state_.with([&](State& state) { load_locked(state); });
  // Set without worker_mutex_, since no second thread exists in this mode and the object is still
  // being built.
  loaded_ = true;
}

// Joining can take a while: the worker finishes loading first, and it leaves its loop only when no
// index write is pending. Index changes made before destruction therefore still get their write
// attempt.
ConversationStore::~ConversationStore() {
  if (!worker_.joinable()) {
    return;
  }
  {
    // The flag changes under the mutex so that the worker cannot test it, find it false and then
    // go to sleep after the notification has passed.
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_changed_.notify_all();
  worker_.join();
}

// Blocks until loading is done, and returns at once when there is no worker. It must not be called
// with the state lock held: loading needs that lock, so both sides would wait forever.
void ConversationStore::wait_loaded() const {
  std::unique_lock lock(worker_mutex_);
  worker_changed_.wait(lock, [this] { return loaded_; });
}

// Without a worker the index is written before this returns. With one, only a flag is set, so the
// caller's change can succeed before index.json shows it.
void ConversationStore::index_changed_locked(const State& state) {
  if (background_ == Background::kNone) {
    write_index_locked(state);
    return;
  }
  {
    std::lock_guard lock(worker_mutex_);
    index_stale_ = true;
  }
  worker_changed_.notify_all();
}

// Body of the worker: it loads once, announces that, then turns index changes into writes until
// told to stop. Loading takes the state lock directly and not through wait_loaded, which would
// wait for this very thread.
void ConversationStore::work() {
  state_.with([&](State& state) { load_locked(state); });
  {
    std::lock_guard lock(worker_mutex_);
    loaded_ = true;
  }
  worker_changed_.notify_all();
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    // The first wait sleeps until there is work. The second gathers further changes for
    // kIndexDelay; its predicate looks only at stopping_, so new changes do not extend the delay,
    // and shutdown cuts it short.
    worker_changed_.wait(lock, [this] { return index_stale_ || stopping_; });
    // A burst of appends (a run streaming its end, a client replaying) becomes one write.
    worker_changed_.wait_for(lock, kIndexDelay, [this] { return stopping_; });
    if (!index_stale_) {
      return;  // stopping with nothing left to write
    }
    // Cleared before the snapshot is taken. A change that arrives during the write sets the flag
    // again and gets another round; clearing it afterwards would lose that change.
    index_stale_ = false;
    // index_changed_locked takes worker_mutex_ while holding the state lock. Taking the state lock
    // here with worker_mutex_ still held would reverse that order and could deadlock.
    lock.unlock();
    // Only the summaries are taken under the store's lock; the text and the file are made
    // without it, so appends never wait for the index. This thread is the only writer of
    // index.json while it runs, so no older state can land over a newer one.
    const auto summaries =
        state_.with([](const State& state) { return summaries_of(state.conversations); });
    (void)platform::ensure_private_folder(folder_.parent_path());
    (void)platform::ensure_private_folder(folder_);
    const std::string text = records::write_conversation_index(summaries);
    if (auto written = platform::write_file_atomic(folder_ / kIndexName, text, ops_); !written) {
      kLog.warn("conversation index not saved: {}", written.error().message);
    }
    lock.lock();
  }
}

// Works in three steps: list the candidate names, parse them and settle which file speaks for each
// id, then repair the result. A problem with one file skips that file and the rest still load.
void ConversationStore::load_locked(State& state) {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) {
    return;  // no folder yet: an empty store, nothing written
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::string name = platform::path_to_utf8(it->path().filename());
    if (is_conversation_file_name(name)) {
      names.push_back(std::move(name));
    }
  }
  // A fixed order makes the choice between two files of one id the same on every start.
  std::sort(names.begin(), names.end());

  std::map<std::string, std::string, std::less<>> source_of;  // id -> file it was read from
  for (const std::string& name : names) {
    auto bytes = platform::read_file(folder_ / platform::path_from_utf8(name));
    if (!bytes && bytes.error().code == platform::kNotRegularFile) {
      // A FIFO or a folder under a conversation's name holds no conversation; it goes aside as
      // an unparsable file would, so no later read meets it.
      if (auto moved = platform::rename_aside_corrupt(folder_ / platform::path_from_utf8(name),
                                                      clock_.now_ms())) {
        kLog.warn("{} is not a regular file; renamed to {}", log_token(name),
                  log_token(platform::path_to_utf8(moved->filename())));
      } else {
        kLog.warn("{} is not a regular file; skipped: {}", log_token(name), moved.error().message);
      }
      continue;
    }
    // Two layers are tested: the read itself failed, or it succeeded and found no file.
    if (!bytes || !bytes->has_value()) {
      continue;  // unreadable or vanished
    }
    auto parsed = records::parse_conversation(**bytes);
    if (!parsed) {
      // Only remembered for now. If a save or a removal later needs this name, the file is moved
      // aside first and not overwritten or deleted.
      state.unreadable_files.insert(name);
      continue;
    }
    Conversation conversation = std::move(parsed).value();
    if (!records::is_conversation_id(conversation.id)) {
      // The id would become a file name: "../models" would write over the data folder's
      // models.json. The file is not ours to touch.
      kLog.warn(
          "{} holds the conversation id {}, which is not one this program makes; skipped, "
          "the file is left on disk",
          log_token(name), log_token(conversation.id));
      continue;
    }
    // Each file holding the id is recorded, also one that loses below. Removal must delete them
    // all, or a leftover would bring the conversation back at the next start.
    state.files_of[conversation.id].insert(name);
    auto existing = state.conversations.find(conversation.id);
    if (existing == state.conversations.end()) {
      source_of[conversation.id] = name;
      // Copied first, because the next line moves the conversation and its id along with it.
      std::string id = conversation.id;
      state.conversations.emplace(std::move(id), std::move(conversation));
      continue;
    }
    // Two files hold one id: the newer state wins; on a tie the file named after the id.
    const std::string& kept_name = source_of[conversation.id];
    // Say X-copy.json and X.json both hold the id X. X-copy.json sorts first, as '-' comes before
    // '.', and is kept for the moment. If both were updated at 500, X.json replaces it as the file
    // named after the id. If X-copy.json was updated at 700, neither condition holds and it stays.
    const bool newer = conversation.updated_at_ms > existing->second.updated_at_ms;
    const bool tie_to_named = conversation.updated_at_ms == existing->second.updated_at_ms &&
                              name == *file_name_of(conversation.id);
    const std::string winner = (newer || tie_to_named) ? name : kept_name;
    const std::string loser = (newer || tie_to_named) ? kept_name : name;
    kLog.warn("conversation {} is held by both {} and {}; using {}, {} is left on disk",
              conversation.id, winner, loser, winner, loser);
    // The losing file keeps its content until it would be overwritten; then it moves aside.
    if (loser == *file_name_of(conversation.id)) {
      state.unreadable_files.insert(loser);
    }
    if (newer || tie_to_named) {
      source_of[conversation.id] = name;
      existing->second = std::move(conversation);
    }
  }

  // Ids are collected and handled after the loop, because erasing from the map inside it would
  // invalidate the iterator in use.
  std::vector<std::string> removed;
  std::vector<std::string> repaired;
  const auto now = static_cast<std::uint64_t>(clock_.now_ms());
  for (auto& [id, conversation] : state.conversations) {
    // A conversation that was created but never got a message does not outlive a restart.
    if (conversation.messages.empty()) {
      removed.push_back(id);
    } else if (conversation.latest_command_id) {
      // A command id still set at load means its run never recorded an end. The entry carries that
      // id and the role "system", so find_command_end returns it, while find_run_end, which
      // accepts only "assistant" and "error", does not.
      conversation.messages.push_back(TranscriptEntry{records::new_message_id(), "system",
                                                      std::string(kInterrupted), std::nullopt,
                                                      conversation.latest_command_id, now});
      // The larger value is taken so that a clock set back does not make the conversation look
      // older than its file says.
      conversation.updated_at_ms = std::max(conversation.updated_at_ms, now);
      // Reset only after the entry above has copied the id. Leaving it set would add another such
      // message at each start.
      conversation.latest_command_id.reset();
      repaired.push_back(id);
    }
  }
  for (const std::string& id : removed) {
    state.conversations.erase(id);
    // A file that stays is an empty conversation again at the next start, removed then.
    (void)remove_files_locked(state, id);
  }
  // An ordinary start with nothing to repair writes no files.
  if (removed.empty() && repaired.empty()) {
    return;
  }
  // Written directly and not through index_changed_locked: the worker's loop has not begun, or
  // there is no worker, so no other index write can overlap.
  write_index_locked(state);
  for (const std::string& id : repaired) {
    // A failure is logged; the repair is made again at the next start.
    (void)write_conversation_file_locked(state, state.conversations.at(id));
  }
}

// Each conversation file is written through here. The results of creating the folders are ignored
// because the write that follows fails and reports the problem if the folder is unusable.
Result<void> ConversationStore::write_file_locked(State& state, const std::string& name,
                                                  const platform::ByteProducer& produce) {
  const fs::path path = folder_ / platform::path_from_utf8(name);
  (void)platform::ensure_private_folder(folder_.parent_path());
  (void)platform::ensure_private_folder(folder_);
  // A file that was not understood must be out of the way first. If renaming fails, the write goes
  // ahead only when a read shows that the file is gone. A read error counts as still there, so its
  // content is not overwritten on a guess.
  if (auto aside = state.unreadable_files.find(name); aside != state.unreadable_files.end()) {
    auto moved = platform::rename_aside_corrupt(path, clock_.now_ms());
    if (moved) {
      kLog.warn("unreadable {} renamed to {}", platform::path_to_utf8(path),
                platform::path_to_utf8(*moved));
    } else if (auto still_there = platform::read_file(path);
               !still_there || still_there->has_value()) {
      kLog.error("conversation not saved, unreadable file kept: {}", moved.error().message);
      return save_failed(moved.error().message);
    }
    // Forgotten only once the file has been moved or is gone. After a failure above the mark
    // remains, and the next save tries the move again.
    state.unreadable_files.erase(aside);
  }
  if (auto written = platform::write_file_atomic_streamed(path, produce, ops_); !written) {
    kLog.error("conversation file not saved: {}", written.error().message);
    return save_failed(written.error().message);
  }
  return {};
}

// The target is always the id plus ".json", whatever file the conversation was loaded from. One
// read from X-copy.json is saved to X.json, and both names are then listed for the id.
Result<void> ConversationStore::write_conversation_file_locked(State& state,
                                                               const Conversation& conversation) {
  const auto name = file_name_of(conversation.id);
  if (!name) {
    kLog.error("conversation {} not saved: its id cannot name a file", log_token(conversation.id));
    return save_failed("the conversation id cannot name a file");
  }
  // Made while it is written: a long transcript is never held twice in memory.
  auto written =
      write_file_locked(state, *name, [&](const std::function<void(std::string_view)>& put) {
        records::write_conversation_file_to(conversation, put, kFilePieceBytes);
      });
  if (written) {
    state.files_of[conversation.id].insert(*name);
  }
  return written;
}

// Deletes each file known to hold the id, plus the one named after it. A failure does not stop the
// loop: the remaining files are still tried, and the first error is the one returned.
Result<void> ConversationStore::remove_files_locked(State& state, const std::string& id) {
  std::set<std::string, std::less<>> names;
  // extract takes the entry out of the map, so afterwards files_of lists only the names put back
  // at the end.
  if (auto known = state.files_of.extract(id)) {
    names = std::move(known.mapped());
  }
  // Added even when it was never recorded; if no such file exists, the ENOENT case below accepts
  // that.
  if (auto own = file_name_of(id)) {
    names.insert(*own);
  }
  std::set<std::string, std::less<>> kept;
  Result<void> result;
  for (const std::string& name : names) {
    const fs::path path = folder_ / platform::path_from_utf8(name);
    if (auto aside = state.unreadable_files.find(name); aside != state.unreadable_files.end()) {
      // Its content was never understood, so it goes aside rather than away.
      state.unreadable_files.erase(aside);
      if (auto moved = platform::rename_aside_corrupt(path, clock_.now_ms())) {
        kLog.warn("unreadable {} renamed to {}", log_token(platform::path_to_utf8(path)),
                  log_token(platform::path_to_utf8(*moved)));
      }
      continue;
    }
    // ENOENT counts as success, since a file that is already gone is the wanted outcome. This also
    // lets a removal that half succeeded be repeated.
    if (const int err = ops_.remove(path); err != 0 && err != ENOENT) {
      kLog.error("conversation file {} not removed: {}", log_token(platform::path_to_utf8(path)),
                 std::strerror(err));
      kept.insert(name);
      if (result) {
        result = save_failed(std::strerror(err));
      }
    }
  }
  // Only the names that could not be deleted go back, ready for the next attempt.
  if (!kept.empty()) {
    state.files_of[id] = std::move(kept);
  }
  return result;
}

// Returns nothing because a stale index must not make a saved conversation count as failed. It
// serves loading and the mode without a worker; the worker builds the same text itself, outside
// the state lock.
void ConversationStore::write_index_locked(const State& state) {
  // index.json is never read, so there is nothing to move aside.
  (void)platform::ensure_private_folder(folder_.parent_path());
  (void)platform::ensure_private_folder(folder_);
  const std::string text = records::write_conversation_index(summaries_of(state.conversations));
  if (auto written = platform::write_file_atomic(folder_ / kIndexName, text, ops_); !written) {
    kLog.warn("conversation index not saved: {}", written.error().message);
  }
}

// The conversation's file comes first, and the index is touched only after it succeeded, so the
// index is not refreshed for a change about to be undone. An id that is not in the map skips the
// file and just refreshes the index.
Result<void> ConversationStore::save_conversation_locked(State& state, std::string_view id) {
  if (auto it = state.conversations.find(id); it != state.conversations.end()) {
    if (auto written = write_conversation_file_locked(state, it->second); !written) {
      return written;
    }
  }
  index_changed_locked(state);
  return {};
}

// The conversation must be the entry inside state.conversations, not a copy, because the save
// looks it up again by id. For the same reason the change must leave the id alone. The whole
// conversation is copied for the undo, transcript included.
template <typename Change>
Result<void> ConversationStore::change_locked(State& state, Conversation& conversation,
                                              Change&& change) {
  // The file decides: a change it does not hold is taken back, so memory never shows what a
  // restart would lose.
  Conversation before = conversation;
  change(conversation);
  if (auto saved = save_conversation_locked(state, conversation.id); !saved) {
    conversation = std::move(before);
    return saved;
  }
  return {};
}

Result<Conversation> ConversationStore::create_conversation(
    std::string_view agent_id, const std::optional<std::string>& workdir,
    const std::optional<std::string>& approval_mode) {
  const auto now = static_cast<std::uint64_t>(clock_.now_ms());
  Conversation conversation;
  conversation.agent_id = std::string(agent_id);
  conversation.workdir_override = trimmed_or_none(workdir);
  conversation.approval_mode = normalize_approval_mode(approval_mode);
  conversation.created_at_ms = now;
  conversation.updated_at_ms = now;
  return with_state([&](State& state) -> Result<Conversation> {
    // Drawn again until unused: emplace does nothing for a key that exists, and the save would
    // then write the other conversation's content.
    do {
      conversation.id = records::new_conversation_id();
    } while (state.conversations.contains(conversation.id));
    // Inserted before saving because save_conversation_locked finds what it writes in the map.
    state.conversations.emplace(conversation.id, conversation);
    if (auto saved = save_conversation_locked(state, conversation.id); !saved) {
      // A conversation whose file could not be written does not exist.
      state.conversations.erase(conversation.id);
      return saved.error();
    }
    return conversation;
  });
}

// The copy, with the whole transcript, is made under the lock, so the caller can use it while
// other threads go on changing the store.
std::optional<Conversation> ConversationStore::find_conversation(std::string_view id) const {
  return with_state([&](const State& state) -> std::optional<Conversation> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return std::nullopt;
    }
    return it->second;
  });
}

// For callers that can do without the transcript; the summary is built while the lock is held.
std::optional<ConversationSummary> ConversationStore::find_conversation_summary(
    std::string_view id) const {
  return with_state([&](const State& state) -> std::optional<ConversationSummary> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return std::nullopt;
    }
    return records::conversation_summary(it->second);
  });
}

// Searches from the newest message back and accepts any role but "user", which skips the prompt
// carrying the same command id. If a command has an "assistant" entry and a later "system" entry,
// this returns the "system" one, while find_run_end returns the "assistant" one.
std::optional<TranscriptEntry> ConversationStore::find_command_end(
    std::string_view id, std::string_view command_id) const {
  return with_state([&](const State& state) -> std::optional<TranscriptEntry> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return std::nullopt;
    }
    const auto& messages = it->second.messages;
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
      if (message->command_id == command_id && message->role != "user") {
        return *message;
      }
    }
    return std::nullopt;
  });
}

std::vector<ConversationSummary> ConversationStore::list_conversation_summaries(
    bool include_archived) const {
  std::vector<ConversationSummary> summaries = with_state([&](const State& state) {
    std::vector<ConversationSummary> all = summaries_of(state.conversations);
    if (!include_archived) {
      std::erase_if(all, [](const ConversationSummary& s) { return s.archived; });
    }
    return all;
  });
  // Pinning adds 1e15 to a time in milliseconds. Present times are near 1.7e12, so a pinned
  // conversation updated at 1000 still ranks above an unpinned one updated today. The sums stay
  // below 2^53, about 9e15, so a double keeps each millisecond apart.
  const auto key = [](const ConversationSummary& s) {
    return static_cast<double>(s.updated_at_ms) + (s.is_pinned ? 1e15 : 0.0);
  };
  // Runs after the lock is released, on the copied summaries. Equal keys keep their id order, so
  // the list does not shuffle between calls.
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [&](const ConversationSummary& a, const ConversationSummary& b) { return key(a) > key(b); });
  return summaries;
}

// Shared path of the three append methods: push the entry, let also adjust the conversation, save,
// and undo by hand on failure. Only the fields saved below are restored, so also may change
// nothing beyond them and must not add or remove messages.
template <typename Also>
Result<TranscriptEntry> ConversationStore::append(std::string_view id, std::string_view role,
                                                  std::string_view text,
                                                  const std::optional<std::string>& source,
                                                  const std::optional<std::string>& command_id,
                                                  Also&& also) {
  // Read before the lock is taken, so two threads can enter in the opposite order of their times.
  const auto now = static_cast<std::uint64_t>(clock_.now_ms());
  TranscriptEntry entry{
      records::new_message_id(), std::string(role), std::string(text), source, command_id, now};
  return with_state([&](State& state) -> Result<TranscriptEntry> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return conversation_error({ConversationErrorKind::kNotFound, {}});
    }
    Conversation& conversation = it->second;
    // Taken back by hand rather than by a copy: a long transcript is not copied per message.
    const auto updated_before = conversation.updated_at_ms;
    const auto title_before = conversation.title;
    const auto title_source_before = conversation.title_source;
    const auto command_before = conversation.latest_command_id;
    conversation.messages.push_back(entry);
    // Keeps the time from running backwards: with 200 stored and now at 150, it stays 200, while
    // the entry itself carries 150.
    conversation.updated_at_ms = std::max(conversation.updated_at_ms, now);
    // Only a user message names the conversation, and only while it has no title, so a title set
    // by hand is not replaced.
    if (role == "user" && !conversation.title) {
      conversation.title = auto_title(text);
      conversation.title_source = "auto";
    }
    also(conversation);
    if (auto saved = save_conversation_locked(state, id); !saved) {
      // The lock has been held since the push, so the last message is still the one added here.
      conversation.messages.pop_back();
      conversation.updated_at_ms = updated_before;
      conversation.title = title_before;
      conversation.title_source = title_source_before;
      conversation.latest_command_id = command_before;
      return saved.error();
    }
    return entry;
  });
}

// Leaves latest_command_id as it is, even when the message carries a command id.
Result<TranscriptEntry> ConversationStore::append_conversation_message(
    std::string_view id, std::string_view role, std::string_view text,
    const std::optional<std::string>& source, const std::optional<std::string>& command_id) {
  return append(id, role, text, source, command_id, [](Conversation&) {});
}

// The prompt and the mark of an open run go into one file write. If the process dies before the
// run ends, loading finds the mark and records the interruption.
Result<TranscriptEntry> ConversationStore::append_conversation_prompt(
    std::string_view id, std::string_view text, const std::optional<std::string>& source,
    const std::string& command_id) {
  return append(id, "user", text, source, command_id,
                [&](Conversation& conversation) { conversation.latest_command_id = command_id; });
}

Result<TranscriptEntry> ConversationStore::append_run_end(std::string_view id,
                                                          std::string_view role,
                                                          std::string_view text,
                                                          const std::string& command_id) {
  // The answer and the run's end reach the file together, so a long transcript is written once
  // at the end of a run, not twice.
  return append(id, role, text, std::nullopt, command_id, [&](Conversation& conversation) {
    // Cleared only while it still names this command. If a later prompt has replaced it, that
    // newer run stays marked as open.
    if (conversation.latest_command_id == command_id) {
      conversation.latest_command_id.reset();
    }
  });
}

// Narrower than find_command_end: only an "assistant" or "error" entry counts, so the "system"
// message that loading adds for an interrupted run is not returned.
std::optional<TranscriptEntry> ConversationStore::find_run_end(std::string_view id,
                                                               std::string_view command_id) const {
  return with_state([&](const State& state) -> std::optional<TranscriptEntry> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return std::nullopt;
    }
    const auto& messages = it->second.messages;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (m->command_id == command_id && (m->role == "assistant" || m->role == "error")) {
        return *m;
      }
    }
    return std::nullopt;
  });
}

// Common path of the update methods: look up, change with undo, return the new summary. Neither
// this nor the changes passed to it touch updated_at_ms, so renaming or switching a model does not
// move a conversation up the list by time.
template <typename Change>
Result<ConversationSummary> ConversationStore::update(std::string_view id, Change&& change) {
  return with_state([&](State& state) -> Result<ConversationSummary> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return conversation_error({ConversationErrorKind::kNotFound, {}});
    }
    if (auto changed = change_locked(state, it->second, change); !changed) {
      return changed.error();
    }
    return records::conversation_summary(it->second);
  });
}

// A missing or blank workdir removes the override and needs no folder check. The check runs before
// the lock is taken, so a slow disk does not hold up other callers.
Result<ConversationSummary> ConversationStore::update_conversation_workdir(
    std::string_view id, const std::optional<std::string>& workdir) {
  std::optional<std::string> folder = trimmed_or_none(workdir);
  // Checked before the lookup, so this error wins over NotFound.
  if (folder && !is_existing_folder(*folder)) {
    return conversation_error({ConversationErrorKind::kInvalidWorkdir, *folder});
  }
  return update(id, [&](Conversation& c) { c.workdir_override = folder; });
}

// The model and provider overrides are dropped with the old agent, and also when the same agent is
// set again.
Result<ConversationSummary> ConversationStore::update_conversation_agent(
    std::string_view id, std::string_view agent_id) {
  const std::string agent(util::trim(agent_id));
  return update(id, [&](Conversation& c) {
    c.agent_id = agent;
    c.model_override.reset();
    c.model_provider_override.reset();
  });
}

// A mode that normalize_approval_mode does not know clears the setting; it is not an error.
Result<ConversationSummary> ConversationStore::update_conversation_approval_mode(
    std::string_view id, const std::optional<std::string>& mode) {
  const auto normalized = normalize_approval_mode(mode);
  return update(id, [&](Conversation& c) { c.approval_mode = normalized; });
}

// A provider counts only together with a model. Without a model both overrides are cleared, even
// if a provider was given.
Result<ConversationSummary> ConversationStore::update_conversation_model(
    std::string_view id, const std::optional<std::string>& model,
    const std::optional<std::string>& provider) {
  const auto model_id = trimmed_or_none(model);
  const auto provider_id = model_id ? trimmed_or_none(provider) : std::nullopt;
  return update(id, [&](Conversation& c) {
    c.model_override = model_id;
    c.model_provider_override = provider_id;
  });
}

// An absent argument leaves its field alone. A blank title counts as absent, so a title can be
// replaced here but not removed.
Result<ConversationSummary> ConversationStore::update_conversation_meta(
    std::string_view id, const std::optional<std::string>& title, std::optional<bool> archived,
    std::optional<bool> pinned) {
  const auto new_title = trimmed_or_none(title);
  return update(id, [&](Conversation& c) {
    if (new_title) {
      c.title = new_title;
      c.title_source = "manual";
    }
    if (archived) {
      c.archived = *archived;
    }
    if (pinned) {
      c.is_pinned = *pinned;
    }
  });
}

// Only an archived conversation can be removed. Files go first and memory last; after a failure
// the conversation stays listed and the call can be repeated.
Result<void> ConversationStore::remove_conversation(std::string_view id) {
  return with_state([&](State& state) -> Result<void> {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return conversation_error({ConversationErrorKind::kNotFound, {}});
    }
    if (!it->second.archived) {
      return conversation_error({ConversationErrorKind::kNotArchived, {}});
    }
    const std::string key = it->first;
    // A file that stays would bring the conversation back at the next start, so it stays in
    // memory too.
    if (auto removed = remove_files_locked(state, key); !removed) {
      return removed;
    }
    state.conversations.erase(it);
    index_changed_locked(state);
    return {};
  });
}

// An unknown id is ignored without a report. Passing no command id clears the mark whatever it
// holds, unlike clear_latest_command_id, which compares first.
void ConversationStore::set_latest_command_id(std::string_view id,
                                              const std::optional<std::string>& command_id) {
  with_state([&](State& state) {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) {
      return;
    }
    // A failure is logged by the write; the id then stays as the file has it.
    (void)change_locked(state, it->second,
                        [&](Conversation& c) { c.latest_command_id = command_id; });
  });
}

// Clears the mark only if it still names the given command, so a run that ends late cannot close a
// newer one. False also covers a failed write, after which the mark is back in place.
bool ConversationStore::clear_latest_command_id(std::string_view id, std::string_view command_id) {
  return with_state([&](State& state) {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end() || it->second.latest_command_id != command_id) {
      return false;
    }
    return change_locked(state, it->second, [](Conversation& c) { c.latest_command_id.reset(); })
        .ok();
  });
}

// Returns the folder only when an override is set and no directory is found there. It looks at the
// conversation passed in and takes no lock.
std::optional<std::string> ConversationStore::missing_conversation_workdir(
    const Conversation& conversation) {
  const auto& folder = conversation.workdir_override;
  if (!folder || folder->empty() || is_existing_folder(*folder)) {
    return std::nullopt;
  }
  return *folder;
}

}  // namespace quilltap::conversations::conversation_store
