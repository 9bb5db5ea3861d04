// get/save/delete_claude_provider, get/save/delete_opencode_provider,
// get/save/delete/activate_codex_provider(s) and get/save/delete/activate_pi_provider(s): the
// agents' own provider files, each command one editor operation answering the view read back.
#include "commands/command_groups.hpp"
#include "providers/claude_config.hpp"
#include "providers/codex_provider_config.hpp"
#include "providers/config_files.hpp"
#include "providers/opencode_config.hpp"
#include "providers/pi_config.hpp"
#include "records/agent_providers.hpp"

namespace quilltap::commands {
namespace {

namespace files = providers::config_files;
namespace claude = providers::claude_config;
namespace codex = providers::codex_provider_config;
namespace opencode = providers::opencode_config;
namespace pi = providers::pi_config;

// Gathers what an editor operation works with: the home and appdata folders, a lock and the real
// file operations. The lock is passed by reference and must be the one of the agent being edited,
// so that edits of the same files share it.
files::EditorFiles editor_files(const CallContext& c, files::ConfigLock& lock) {
  return files::EditorFiles{
      {c.core.config_folders.home, c.core.config_folders.appdata}, lock, platform::real_file_ops()};
}

// Turns an editor's result into a reply. `write` runs only on success; on failure just the message
// goes on, and the error's code is dropped.
template <typename View, typename Write>
Reply answer(const Result<View>& view, Write write) {
  return view ? ok_json(write(view.value())) : fail(view.error().message);
}

// ---- Claude Code ----

Reply get_claude_provider(const CallArgs&, const CallContext& c) {
  // Only the folders are copied out of the temporary. The read gets a location and neither the
  // lock nor the file operations, and it yields a plain view, so this command has no failure
  // branch of its own.
  const auto place = editor_files(c, files::claude_config_lock()).place;
  return ok_json(records::write_claude_provider_view(
      claude::read_claude_provider(claude::claude_settings_location(place))));
}

// The entry is parsed before the editor's files are gathered. The reply carries the view the edit
// returned, so the page needs no second call.
Reply save_claude_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(entry, args.record<records::ClaudeProviderEntry>("entry"));
  return answer(claude::apply_claude_provider(entry, editor_files(c, files::claude_config_lock())),
                records::write_claude_provider_view);
}

// Takes no id, unlike the other delete commands: there is one Claude provider setting to clear,
// not a list to pick from.
Reply delete_claude_provider(const CallArgs&, const CallContext& c) {
  return answer(claude::clear_claude_provider(editor_files(c, files::claude_config_lock())),
                records::write_claude_provider_view);
}

// ---- OpenCode ----

Reply get_opencode_providers(const CallArgs&, const CallContext& c) {
  // As for Claude, the place is all a read needs. The location must be worked out from the same
  // folders the edits use, or the page would show a different file from the one it changes.
  const auto place = editor_files(c, files::opencode_config_lock()).place;
  return ok_json(records::write_opencode_provider_view(
      opencode::read_opencode_providers(opencode::opencode_config_location(place))));
}

// One command covers both adding and changing a provider; the page does not say which it means.
Reply save_opencode_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(entry, args.record<records::OpenCodeProviderEntry>("entry"));
  return answer(
      opencode::upsert_opencode_provider(entry, editor_files(c, files::opencode_config_lock())),
      records::write_opencode_provider_view);
}

// The id is required here, and the reply holds the providers that remain.
Reply delete_opencode_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  return answer(
      opencode::remove_opencode_provider(id, editor_files(c, files::opencode_config_lock())),
      records::write_opencode_provider_view);
}

// ---- Codex ----

Reply get_codex_providers(const CallArgs&, const CallContext& c) {
  // The view goes straight to the writer: the listing has no error result to pass on.
  const auto place = editor_files(c, files::codex_config_lock()).place;
  return ok_json(records::write_codex_provider_view(
      codex::list_codex_providers(codex::codex_config_location(place))));
}

// Every Codex edit below passes the same lock, so saving, deleting and activating are all tied to
// one lock for this agent.
Reply save_codex_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(entry, args.record<records::CodexProviderEntry>("entry"));
  return answer(codex::upsert_codex_provider(entry, editor_files(c, files::codex_config_lock())),
                records::write_codex_provider_view);
}

Reply delete_codex_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  return answer(codex::remove_codex_provider(id, editor_files(c, files::codex_config_lock())),
                records::write_codex_provider_view);
}

// Activating is an edit of the agent's file like the others, so it takes the lock and answers with
// the same view as a save.
Reply activate_codex_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  return answer(codex::select_codex_provider(id, editor_files(c, files::codex_config_lock())),
                records::write_codex_provider_view);
}

// ---- Pi ----

Reply get_pi_providers(const CallArgs&, const CallContext& c) {
  const auto place = editor_files(c, files::pi_config_lock()).place;
  // Pi's providers are read from two files, and the settings path is derived from the models path,
  // so this one has to be found first.
  const auto models = pi::pi_models_location(place);
  return ok_json(records::write_pi_provider_view(
      pi::read_pi_providers(models, pi::pi_settings_location(models))));
}

// The edit gets the folders rather than the two paths used for reading, and one lock stands for
// both files.
Reply save_pi_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(entry, args.record<records::PiProviderEntry>("entry"));
  return answer(pi::upsert_pi_provider(entry, editor_files(c, files::pi_config_lock())),
                records::write_pi_provider_view);
}

Reply delete_pi_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  return answer(pi::remove_pi_provider(id, editor_files(c, files::pi_config_lock())),
                records::write_pi_provider_view);
}

Reply activate_pi_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  // The model may be left out; the absent value is handed on as it is, and select_pi_provider
  // deals with it.
  QUILLTAP_ARG(model, args.optional_text("model"));
  return answer(pi::select_pi_provider(id, model, editor_files(c, files::pi_config_lock())),
                records::write_pi_provider_view);
}

}  // namespace

// Ties each command name the page sends to its function. A name here must match the page's
// exactly, and assigning a name twice would keep only the later entry.
void add_provider_config_commands(CommandTable& table) {
  // Every body reads or writes an agent's own files.
  table["get_claude_provider"] = {Placement::kBlocking, false, get_claude_provider};
  // The second field is true in exactly the rows whose function reads its arguments. Keep the two
  // in step when a function gains or loses an argument.
  table["save_claude_provider"] = {Placement::kBlocking, true, save_claude_provider};
  // False although it changes a file, because this delete ignores its arguments.
  table["delete_claude_provider"] = {Placement::kBlocking, false, delete_claude_provider};
  table["get_opencode_providers"] = {Placement::kBlocking, false, get_opencode_providers};
  table["save_opencode_provider"] = {Placement::kBlocking, true, save_opencode_provider};
  table["delete_opencode_provider"] = {Placement::kBlocking, true, delete_opencode_provider};
  table["get_codex_providers"] = {Placement::kBlocking, false, get_codex_providers};
  table["save_codex_provider"] = {Placement::kBlocking, true, save_codex_provider};
  table["delete_codex_provider"] = {Placement::kBlocking, true, delete_codex_provider};
  table["activate_codex_provider"] = {Placement::kBlocking, true, activate_codex_provider};
  table["get_pi_providers"] = {Placement::kBlocking, false, get_pi_providers};
  table["save_pi_provider"] = {Placement::kBlocking, true, save_pi_provider};
  table["delete_pi_provider"] = {Placement::kBlocking, true, delete_pi_provider};
  // The one activation with two arguments, a required id and an optional model; Codex takes the id
  // alone, and Claude and OpenCode have no such command.
  table["activate_pi_provider"] = {Placement::kBlocking, true, activate_pi_provider};
}

}  // namespace quilltap::commands
