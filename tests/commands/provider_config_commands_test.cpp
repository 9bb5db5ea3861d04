// The agents' provider commands through the dispatcher, over a temporary home folder: each
// answers the editor's view as compact JSON, passes the editor's error text on unchanged, and
// refuses a missing or ill-typed argument before any file is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/command_harness.hpp"
#include "json/value.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandHarness;
using testing_support::read_text;
using testing_support::write_text;

// The JSON string of a file under the home folder, in the OS's own separators.
std::string home_file(const CommandHarness& h, const char* relative) {
  // The result already has its quotes, and any backslashes are escaped, so it can be put straight
  // after "configFile": in an expected reply.
  return json::write_compact(
      json::Value(platform::path_to_utf8((h.home / relative).make_preferred())));
}

// Neither reading nor deleting may create anything: a delete with no file answers with the
// ordinary empty view, and the agent's folder is still absent afterwards.
TEST(ProviderConfigCommands, EmptyHomeGivesEmptyViewsWithTheirChoices) {
  CommandHarness h;
  EXPECT_EQ(h.ok("get_claude_provider"),
            R"({"configFile":)" + home_file(h, ".claude/settings.json") +
                R"(,"exists":false,)"
                R"("configured":false,"provider":{"name":"","baseURL":"","apiKey":"","tiers":[],)"
                R"("otherKeys":[]}})");
  EXPECT_EQ(h.ok("get_codex_providers"),
            R"({"configFile":)" + home_file(h, ".codex/config.toml") +
                R"(,"exists":false,"activeId":"",)"
                R"("providers":[],"wireApis":[{"value":"responses","label":"Responses"},)"
                R"({"value":"chat","label":"Chat Completions"}]})");
  // Only the start of the choices is compared here, so adding a package further down the list
  // doesn't break the test.
  EXPECT_NE(
      h.ok("get_opencode_providers")
          .find(
              R"("exists":false,"providers":[],"npmPackages":[{"value":"@ai-sdk/openai-compatible")"),
      std::string::npos);
  EXPECT_NE(
      h.ok("get_pi_providers").find(R"("providers":[],"apis":[{"value":"anthropic-messages")"),
      std::string::npos);
  EXPECT_NE(h.ok("delete_claude_provider").find(R"("exists":false)"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.home / ".claude"));
  EXPECT_NE(h.ok("delete_codex_provider", R"({"id":"x"})").find(R"("exists":false)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(h.home / ".codex"));
}

// Goes through save, activate and delete for the agents in turn, in one home folder. Each reply is
// checked as the view after the change, and for Claude and Codex the file on disk is compared as
// well.
TEST(ProviderConfigCommands, SavesWriteTheAgentsFilesAndAnswerTheViewReadBack) {
  CommandHarness h;
  // The input is untidy on purpose. The spaces around the address are trimmed, the tier "OPUS"
  // comes back as "opus", and the tier name that was left out becomes an empty string. The key is
  // shown as its first three characters, eight bullets and its last four.
  const std::string claude = h.ok(
      "save_claude_provider",
      R"({"entry":{"baseURL":" https://x ","apiKey":"sk-1234567890abcd","tiers":[{"tier":"OPUS","model":"o"}]}})");
  EXPECT_NE(
      claude.find(
          R"("configured":true,"provider":{"name":"","baseURL":"https://x","apiKey":"sk-••••••••abcd","tiers":[{"tier":"opus","model":"o","name":""}])"),
      std::string::npos)
      << claude;
  // Masking belongs to the view only; the file must hold the whole key, or the agent couldn't sign
  // in with it.
  EXPECT_NE(read_text(h.home / ".claude/settings.json").find("sk-1234567890abcd"),
            std::string::npos);

  // A file the user already has, with a comment on its own line and one behind a value; a save
  // must keep both.
  write_text(h.home / ".codex/config.toml", "# mine\nmodel = \"m\" # keep\n");
  // The entry leaves out wireApi, which becomes "responses". Saving also makes the provider
  // active, and its model "m" is taken from the top-level line that was already in the file.
  const std::string codex =
      h.ok("save_codex_provider", R"({"entry":{"id":"ds","name":"DS","baseURL":"https://d"}})");
  EXPECT_NE(
      codex.find(
          R"("activeId":"ds","providers":[{"id":"ds","name":"DS","baseURL":"https://d","wireApi":"responses","apiKey":"","model":"m","active":true}])"),
      std::string::npos)
      << codex;
  // In TOML a key below a section header belongs to that section, so model_provider has to be
  // written above [model_providers.ds] to count as a top-level key.
  EXPECT_EQ(read_text(h.home / ".codex/config.toml"),
            "# mine\nmodel = \"m\" # keep\nmodel_provider = \"ds\"\n\n[model_providers.ds]\n"
            "name = \"DS\"\nbase_url = \"https://d\"\nwire_api = \"responses\"\n");
  EXPECT_NE(h.ok("activate_codex_provider", R"({"id":"ds"})").find(R"("activeId":"ds")"),
            std::string::npos);
  // Deleting the active provider takes out its section and the model_provider line, and the
  // top-level model line goes with them, along with the comment behind it.
  EXPECT_NE(h.ok("delete_codex_provider", R"({"id":"ds"})").find(R"("activeId":"","providers":[])"),
            std::string::npos);
  // The blank line written above the new section stays; everything of the user's is as it was.
  EXPECT_EQ(read_text(h.home / ".codex/config.toml"), "# mine\n\n");

  // The address loses its trailing slash, a model without a name is shown under its id, and the
  // npm package is filled in when the entry names none.
  const std::string opencode =
      h.ok("save_opencode_provider",
           R"({"entry":{"id":"oc","name":"OC","baseURL":"http://o/","models":[{"id":"m1"}]}})");
  EXPECT_NE(
      opencode.find(
          R"("providers":[{"id":"oc","name":"OC","npm":"@ai-sdk/openai-compatible","baseURL":"http://o","apiKey":"","models":[{"id":"m1","name":"m1"}]}])"),
      std::string::npos)
      << opencode;
  EXPECT_NE(h.ok("delete_opencode_provider", R"({"id":"oc"})").find(R"("providers":[])"),
            std::string::npos);

  // Unlike the Codex save above, this one chooses nothing: both defaults stay empty until the
  // provider is activated.
  const std::string pi = h.ok(
      "save_pi_provider",
      R"({"entry":{"id":"p","baseURL":"http://p","models":[{"id":"a"},{"id":"b","name":"B"}]}})");
  EXPECT_NE(pi.find(R"("defaultProvider":"","defaultModel":"")"), std::string::npos) << pi;
  // With a null model the first one in the provider's list is taken, here "a" out of "a" and "b".
  const std::string chosen = h.ok("activate_pi_provider", R"({"id":"p","model":null})");
  EXPECT_NE(chosen.find(R"("defaultProvider":"p","defaultModel":"a")"), std::string::npos)
      << chosen;
  // A model that is given is trimmed before use, so " b " selects "b".
  EXPECT_NE(
      h.ok("activate_pi_provider", R"({"id":"p","model":" b "})").find(R"("defaultModel":"b")"),
      std::string::npos);
  // The defaults pointed at the deleted provider, so they are cleared together with it.
  EXPECT_NE(h.ok("delete_pi_provider", R"({"id":"p"})")
                .find(R"("defaultProvider":"","defaultModel":"","providers":[])"),
            std::string::npos);
}

// The views show keys masked; what the page sends back from a view decides the stored key.
TEST(ProviderConfigCommands, AMaskedKeySentBackKeepsTheStoredOneAndABlankOneRemovesIt) {
  CommandHarness h;
  const std::string key = "sk-1234567890abcd";
  // This has to match the view's mask character for character, since it stands for a page that
  // sends back what it was shown. The eight escapes are the same bullets that other checks here
  // write directly.
  const std::string masked = "sk-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022abcd";
  const auto settings = h.home / ".claude/settings.json";
  h.ok("save_claude_provider", R"({"entry":{"baseURL":"https://x","apiKey":")" + key + R"("}})");
  // Changes the address and sends the masked key back. The new address must be stored while the
  // full key stays, which shows that the mask itself isn't saved as a key.
  h.ok("save_claude_provider", R"({"entry":{"baseURL":"https://y","apiKey":")" + masked + R"("}})");
  EXPECT_NE(read_text(settings).find(key), std::string::npos) << read_text(settings);
  EXPECT_NE(read_text(settings).find("https://y"), std::string::npos);
  // A key of one space counts as blank. That is a request to remove it, so the whole
  // ANTHROPIC_AUTH_TOKEN entry goes, not just its value.
  h.ok("save_claude_provider", R"({"entry":{"baseURL":"https://y","apiKey":" "}})");
  EXPECT_EQ(read_text(settings).find("ANTHROPIC_AUTH_TOKEN"), std::string::npos)
      << read_text(settings);

  // A provider without its own token shows the top-level one; sending that back copies nothing.
  const auto config = h.home / ".codex/config.toml";
  // The token stands above the section, so it is a top-level key, and the provider "ds" has none
  // of its own.
  write_text(config, "experimental_bearer_token = \"" + key +
                         "\"\n\n[model_providers.ds]\nname = \"DS\"\nbase_url = \"https://d\"\n");
  const std::string view = h.ok("get_codex_providers");
  EXPECT_NE(view.find(R"("apiKey":"sk-••••••••abcd")"), std::string::npos) << view;
  // The mask that comes back belongs to the top-level token. Saving must not write a copy into the
  // section, or a later change of the top-level token would no longer reach this provider. The
  // save still adds model_provider and wire_api, as it does for other entries.
  h.ok("save_codex_provider",
       R"({"entry":{"id":"ds","name":"DS","baseURL":"https://d","apiKey":")" + masked + R"("}})");
  EXPECT_EQ(read_text(config),
            "experimental_bearer_token = \"" + key +
                "\"\nmodel_provider = \"ds\"\n\n[model_providers.ds]\nname = \"DS\"\n"
                "base_url = \"https://d\"\nwire_api = \"responses\"\n");
}

// Covers two kinds of failure: values an editor refuses, whose text is compared in full, and
// arguments of the wrong shape, where only the start of the message is compared. All the calls
// share one home folder, which must still be without agent folders at the end.
TEST(ProviderConfigCommands, EditorErrorsAndArgumentErrorsTouchNoFile) {
  CommandHarness h;
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  // The entries are well formed, so each gets as far as the editor's own rules. "Responses" is
  // refused because wireApi is matched by case, although a tier may be sent in capitals. Ids made
  // only of spaces count as empty, and activating an unknown id gives the "not found" text even
  // though no file exists yet.
  const Case cases[] = {
      {"save_claude_provider", R"({"entry":{"baseURL":" "}})",
       "ANTHROPIC_BASE_URL must not be empty"},
      {"save_claude_provider", R"({"entry":{"baseURL":"ftp://x"}})",
       "base url must start with http:// or https://"},
      {"save_codex_provider", R"({"entry":{"id":"openai","name":"O","baseURL":"http://o"}})",
       "cannot override Codex built-in provider `openai` (Codex 0.148+ rejects the whole config); "
       "pick a custom id"},
      {"save_codex_provider",
       R"({"entry":{"id":"x","name":"X","baseURL":"http://o","wireApi":"Responses"}})",
       "invalid wire_api 'Responses': expected one of chat, responses"},
      {"activate_codex_provider", R"({"id":"nope"})", "provider 'nope' not found in config.toml"},
      {"delete_codex_provider", R"({"id":"  "})", "provider id must not be empty"},
      {"save_opencode_provider",
       R"({"entry":{"id":"a","name":"A","baseURL":"http://a","models":[]}})",
       "at least one model is required"},
      {"delete_opencode_provider", R"({"id":" "})", "provider id must not be empty"},
      {"save_pi_provider",
       R"({"entry":{"id":"p","baseURL":"http://p","api":"openai-chat","models":[{"id":"m"}]}})",
       "invalid api 'openai-chat': expected one of anthropic-messages, openai-completions, "
       "openai-responses"},
      {"activate_pi_provider", R"({"id":"zz"})", "provider 'zz' not found in models.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.err(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  for (const char* command : {"save_claude_provider", "save_codex_provider",
                              "save_opencode_provider", "save_pi_provider"}) {
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text. What follows the command name is left open.
    EXPECT_EQ(h.err(command, "{}").rfind("invalid args `entry` for command `", 0), 0u) << command;
  }
  // The entry is there but lacks required fields; the error still names the argument `entry`, not
  // the field inside it.
  EXPECT_EQ(h.err("save_opencode_provider", R"({"entry":{"id":"a"}})")
                .rfind("invalid args `entry` for command `save_opencode_provider`", 0),
            0u);
  EXPECT_EQ(h.err("save_pi_provider", R"({"entry":{"models":[{"name":"n"}]}})")
                .rfind("invalid args `entry` for command `save_pi_provider`", 0),
            0u);
  // The id is a number here. It must be refused as an argument and not turned into the text "5".
  for (const char* command :
       {"delete_codex_provider", "activate_codex_provider", "delete_opencode_provider",
        "delete_pi_provider", "activate_pi_provider"}) {
    EXPECT_EQ(h.err(command, R"({"id":5})").rfind("invalid args `id` for command `", 0), 0u)
        << command;
  }
  // The model may be null, as the save test shows, but a value that is present has to be a string.
  EXPECT_EQ(h.err("activate_pi_provider", R"({"id":"p","model":1})")
                .rfind("invalid args `model` for command `activate_pi_provider`", 0),
            0u);
  // Checked once after all the calls, so a folder left behind by any of them would show up here,
  // even if its error text was right.
  EXPECT_FALSE(fs::exists(h.home / ".claude"));
  EXPECT_FALSE(fs::exists(h.home / ".codex"));
  EXPECT_FALSE(fs::exists(h.home / ".config"));
  EXPECT_FALSE(fs::exists(h.home / ".pi"));
}

}  // namespace
}  // namespace quilltap::commands
