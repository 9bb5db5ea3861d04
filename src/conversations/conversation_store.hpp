#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "records/conversation.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

// The user's conversations: all of them in memory, one file per conversation plus index.json in
// the folder `conversations` of the data folder. Every change of a conversation is in its file
// (written whole, synced) before the operation returns. index.json holds only what the files
// hold and is never read; with Background::kWorker it is written a moment later by the store's
// own thread, at most once per burst of changes, and the files are read there too.
namespace quilltap::conversations::conversation_store {

using records::Conversation;
using records::ConversationSummary;
using records::TranscriptEntry;

// The error kinds of the operations; an Error's code is one of these, its message the display
// text of conversation_error_text.
inline constexpr std::string_view kCodeNotFound = "NotFound";
inline constexpr std::string_view kCodeArchived = "Archived";
inline constexpr std::string_view kCodeNotArchived = "NotArchived";
inline constexpr std::string_view kCodeWorkdirMissing = "WorkdirMissing";
inline constexpr std::string_view kCodeInvalidWorkdir = "InvalidWorkdir";

enum class ConversationErrorKind {
  kNotFound,
  kArchived,
  kNotArchived,
  kWorkdirMissing,
  kInvalidWorkdir
};
struct ConversationError {
  ConversationErrorKind kind = ConversationErrorKind::kNotFound;
  std::string path;  // WorkdirMissing and InvalidWorkdir only
};

// "conversation not found", "conversation is archived — restore it first", "conversation must be
// archived before deletion", "workdir no longer exists: {path} — change the working folder before
// restoring", "workdir does not exist or is not a directory: {path}".
std::string conversation_error_text(const ConversationError& error);
// The same as an Error whose code is the kind's name.
Error conversation_error(ConversationError error);
// The kind whose name is `code`; nothing for a code of any other error (a failed save).
std::optional<ConversationErrorKind> conversation_error_kind(std::string_view code);

// The title of an untitled conversation from its first user message: the trimmed text, cut to
// 32 characters and "…" when longer.
std::string auto_title(std::string_view text);

// The approval mode text kept by a conversation: the trimmed text when it is exactly "safe",
// "askAll" or "auto", else nothing.
std::optional<std::string> normalize_approval_mode(const std::optional<std::string>& mode);

// Where the store does the work no caller waits for.
enum class Background {
  kNone,    // the opening reads every file and each change rewrites index.json at once
  kWorker,  // the store's own thread reads the files and writes index.json later
};

class ConversationStore {
 public:
  // Removes the temporary files a killed write left in `folder`, reads every conv_*.json of it
  // and repairs what an earlier run left unfinished (see the .cpp). A file whose id is not one
  // records::is_conversation_id accepts is skipped with a warning and left on disk: only such
  // ids ever name a file. `clock` and `ops` must outlive the store. Never fails. With
  // Background::kWorker the reading happens on the store's thread and every operation first
  // waits until it is done, so none ever sees a partly read folder.
  ConversationStore(std::filesystem::path folder, util::Clock& clock,
                    platform::FileOps& ops = platform::real_file_ops(),
                    Background background = Background::kNone);
  // Writes index.json when a change is not in it yet.
  ~ConversationStore();
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // Every operation may be called from any thread; each holds the store's lock for one step.
  // An exception escaping while it is held poisons it: every later operation throws
  // util::PoisonedLock "conversation store poisoned".
  // A change whose file cannot be written is logged at error level and taken back in memory;
  // the operation then fails with a kCodeSaveFailed error ("could not save: <reason>").
  // index.json is not part of that: its failures are logged only.

  Result<Conversation> create_conversation(std::string_view agent_id,
                                           const std::optional<std::string>& workdir,
                                           const std::optional<std::string>& approval_mode);
  std::optional<Conversation> find_conversation(std::string_view id) const;
  // The same without its messages: what a caller needs that does not read the transcript,
  // without copying it.
  std::optional<ConversationSummary> find_conversation_summary(std::string_view id) const;
  // The newest message of the command that is not its prompt (its answer, its error or a note);
  // nothing when there is none or the id is unknown.
  std::optional<TranscriptEntry> find_command_end(std::string_view id,
                                                  std::string_view command_id) const;
  // Archived ones only when asked; pinned first, then newest updatedAtMs first.
  std::vector<ConversationSummary> list_conversation_summaries(bool include_archived) const;
  // NotFound when the id is unknown.
  Result<TranscriptEntry> append_conversation_message(std::string_view id, std::string_view role,
                                                      std::string_view text,
                                                      const std::optional<std::string>& source,
                                                      const std::optional<std::string>& command_id);

  // A prompt: appends the user's message and stores `command_id` as latestCommandId, in one
  // write of the file. NotFound when the id is unknown.
  Result<TranscriptEntry> append_conversation_prompt(std::string_view id, std::string_view text,
                                                     const std::optional<std::string>& source,
                                                     const std::string& command_id);

  // The end of a run: appends its last message (the answer or the error, with `command_id`)
  // and clears latestCommandId while it still equals `command_id`, in one write of the file.
  // NotFound when the id is unknown.
  Result<TranscriptEntry> append_run_end(std::string_view id, std::string_view role,
                                         std::string_view text, const std::string& command_id);
  // The last message of the conversation that ended the run `command_id` (role "assistant" or
  // "error"); nothing when the conversation or that message does not exist.
  std::optional<TranscriptEntry> find_run_end(std::string_view id,
                                              std::string_view command_id) const;

  Result<ConversationSummary> update_conversation_workdir(
      std::string_view id, const std::optional<std::string>& workdir);
  Result<ConversationSummary> update_conversation_agent(std::string_view id,
                                                        std::string_view agent_id);
  Result<ConversationSummary> update_conversation_approval_mode(
      std::string_view id, const std::optional<std::string>& mode);
  Result<ConversationSummary> update_conversation_model(std::string_view id,
                                                        const std::optional<std::string>& model,
                                                        const std::optional<std::string>& provider);
  Result<ConversationSummary> update_conversation_meta(std::string_view id,
                                                       const std::optional<std::string>& title,
                                                       std::optional<bool> archived,
                                                       std::optional<bool> pinned);
  // NotFound, or NotArchived for a conversation that is not archived. Removes every file the
  // conversation was read from or written to (a misnamed copy included, so none brings it back
  // at the next start); one that was unreadable at opening is renamed aside instead. When a
  // file cannot be removed the conversation stays (kCodeSaveFailed).
  Result<void> remove_conversation(std::string_view id);
  // An unknown id changes and writes nothing; so does a failed write.
  void set_latest_command_id(std::string_view id, const std::optional<std::string>& command_id);
  // Clears latestCommandId and saves, but only while it still equals `command_id`: a run that
  // ends must not clear the id a later prompt of the same conversation has stored since.
  // Returns true when it was cleared; an unknown id, another command's id or a failed write
  // changes nothing.
  bool clear_latest_command_id(std::string_view id, std::string_view command_id);

  // The conversation's working folder when it is set, not empty and not an existing folder.
  static std::optional<std::string> missing_conversation_workdir(const Conversation& conversation);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct State {
    std::map<std::string, Conversation, std::less<>> conversations;
    // For each conversation, every conv_*.json it was read from or written to.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> files_of;
    // Names of conv_*.json files that could not be read at opening; renamed aside before the
    // store writes a file of that name.
    std::set<std::string, std::less<>> unreadable_files;
  };

  void load_locked(State& state);
  // Waits until the files are read (at once without a worker).
  void wait_loaded() const;
  template <typename Step>
  decltype(auto) with_state(Step&& step) {
    wait_loaded();
    return state_.with(std::forward<Step>(step));
  }
  template <typename Step>
  decltype(auto) with_state(Step&& step) const {
    wait_loaded();
    return state_.with(std::forward<Step>(step));
  }
  // Rewrites index.json now, or has the worker do it soon.
  void index_changed_locked(const State& state);
  void work();
  // Writes the conversation's file from the map's current entry (none when it is gone), then
  // the index, both under the lock so writes never overlap.
  Result<void> save_conversation_locked(State& state, std::string_view id);
  // `change(conversation)`, then the save; a failed save gives the conversation back its state.
  template <typename Change>
  Result<void> change_locked(State& state, Conversation& conversation, Change&& change);
  Result<void> write_conversation_file_locked(State& state, const Conversation& conversation);
  void write_index_locked(const State& state);
  Result<void> write_file_locked(State& state, const std::string& name,
                                 const platform::ByteProducer& produce);
  // Removes (or, when unreadable at opening, renames aside) every file of the conversation.
  // A file that cannot be removed stays in files_of and fails the call (kCodeSaveFailed).
  Result<void> remove_files_locked(State& state, const std::string& id);
  template <typename Change>
  Result<ConversationSummary> update(std::string_view id, Change&& change);
  // Appends a new message to the conversation, makes `also` change it too and saves both in one
  // write. NotFound when the id is unknown.
  template <typename Also>
  Result<TranscriptEntry> append(std::string_view id, std::string_view role, std::string_view text,
                                 const std::optional<std::string>& source,
                                 const std::optional<std::string>& command_id, Also&& also);

  const std::filesystem::path folder_;
  util::Clock& clock_;
  platform::FileOps& ops_;
  const Background background_;
  util::Locked<State> state_;

  mutable std::mutex worker_mutex_;
  mutable std::condition_variable worker_changed_;
  // Guarded by worker_mutex_.
  bool loaded_ = false;
  bool index_stale_ = false;
  bool stopping_ = false;

  std::thread worker_;
};

// The pause after a change before the worker writes index.json, so a burst of changes costs one
// write.
inline constexpr std::chrono::milliseconds kIndexDelay{100};

}  // namespace quilltap::conversations::conversation_store
