// The agents' provider commands of the built binary, through its test bridge, over a home folder
// of the test's own: a Codex provider saved into a config.toml full of the user's comments reads
// back through the view, and the file keeps every line the save did not touch (the key it now
// holds makes it the owner's alone); a Claude Code settings file that did not exist is created
// owner-only and reads back the same. The model provider commands reach the binary's own store, its
// built-in presets and, for a preset's model list, the vendor's real host (unreachable from the
// namespace) with a key typed or found in the agents' files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::read_text;
using testing_support::write_text;

constexpr const char* kKey = "sk-e2e-secret-0001";

const std::string kUserConfig =
    "# my codex config\n"
    "model = \"o4-mini\"   # the model I like\n"
    "\n"
    "# profiles below\n"
    "[profiles.fast]\n"
    "model = \"o4\" # fast one\n";

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(ProviderEditors, TheBuiltBinarySavesAndReadsTheAgentsOwnFiles) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path config = home / ".codex/config.toml";
  write_text(config, kUserConfig);
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();

  auto saved = bridge.invoke(
      "save_codex_provider",
      std::string(R"({"entry":{"id":"loop","name":"Loop","baseURL":" http://127.0.0.1:9/v1 ",)") +
          R"("apiKey":")" + kKey + R"(","model":"m-1"}})");
  ASSERT_TRUE(saved.contains("ok")) << saved;
  auto view = bridge.invoke("get_codex_providers")["ok"];
  EXPECT_EQ(view, saved["ok"]);
  EXPECT_EQ(view["configFile"], config.string());
  EXPECT_EQ(view["exists"], true);
  EXPECT_EQ(view["activeId"], "loop");
  ASSERT_EQ(view["providers"].size(), 1u) << view;
  auto entry = view["providers"][0];
  EXPECT_EQ(entry["baseURL"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(entry["wireApi"], "responses");
  EXPECT_EQ(entry["model"], "m-1");
  EXPECT_EQ(entry["active"], true);
  EXPECT_EQ(entry["apiKey"], "sk-••••••••0001") << "the view never carries the key";

  EXPECT_EQ(read_text(config),
            "# my codex config\n"
            "model = \"m-1\"   # the model I like\n"
            "model_provider = \"loop\"\n"
            "\n"
            "# profiles below\n"
            "[profiles.fast]\n"
            "model = \"o4\" # fast one\n"
            "\n"
            "[model_providers.loop]\n"
            "name = \"Loop\"\n"
            "base_url = \"http://127.0.0.1:9/v1\"\n"
            "wire_api = \"responses\"\n"
            "experimental_bearer_token = \"sk-e2e-secret-0001\"\n");
  EXPECT_EQ(mode_of(config), fs::perms::owner_read | fs::perms::owner_write)
      << "a file given a key is the owner's alone";

  // Deleting it gives the user's own lines back.
  auto deleted = bridge.invoke("delete_codex_provider", R"({"id":"loop"})")["ok"];
  EXPECT_EQ(deleted["providers"].size(), 0u) << deleted;
  EXPECT_EQ(
      read_text(config),
      "# my codex config\n\n# profiles below\n[profiles.fast]\nmodel = \"o4\" # fast one\n\n");

  const fs::path settings = home / ".claude/settings.json";
  auto claude =
      bridge.invoke("save_claude_provider",
                    std::string(R"({"entry":{"baseURL":"http://127.0.0.1:9","apiKey":")") + kKey +
                        R"(","tiers":[{"tier":"sonnet","model":"s-1"}]}})");
  ASSERT_TRUE(claude.contains("ok")) << claude;
  EXPECT_EQ(bridge.invoke("get_claude_provider")["ok"], claude["ok"]);
  EXPECT_EQ(claude["ok"]["configFile"], settings.string());
  EXPECT_EQ(claude["ok"]["configured"], true);
  EXPECT_EQ(claude["ok"]["provider"]["apiKey"], "sk-••••••••0001");
  auto stored = json::parse_value(read_text(settings));
  ASSERT_TRUE(stored.ok()) << read_text(settings);
  EXPECT_EQ((*stored)["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ((*stored)["env"]["ANTHROPIC_AUTH_TOKEN"], kKey);
  EXPECT_EQ((*stored)["env"]["ANTHROPIC_DEFAULT_SONNET_MODEL"], "s-1");
  EXPECT_EQ(mode_of(settings), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(app.errors().find(kKey), std::string::npos) << "the key never reaches the log";
}

// The user's files of tests/fixtures/agent_files: a Claude Code settings.json that is a link into
// a dotfiles checkout not made yet, a Pi provider with a key and a model's context window.
TEST(ProviderEditors, TheBuiltBinaryWritesThroughADanglingLinkAndNeverStoresAMaskedKey) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::copy(testing_support::fixture("agent_files/home"), home.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path link = home / ".claude/settings.json";
  const fs::path target = home / "dotfiles/claude/settings.json";
  ASSERT_TRUE(fs::is_symlink(link));
  ASSERT_FALSE(fs::exists(home / "dotfiles"));
  const fs::path models = home / ".pi/agent/models.json";
  const std::string user_models = read_text(models);

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();

  const std::string entry =
      std::string(R"({"entry":{"baseURL":"http://127.0.0.1:9","apiKey":")") + kKey + R"("}})";
  auto claude = bridge.invoke("save_claude_provider", entry);
  ASSERT_TRUE(claude.contains("ok")) << claude;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/claude/settings.json");
  const std::string written =
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-e2e-secret-0001\",\n"
      "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9\"\n  }\n}\n";
  EXPECT_EQ(read_text(target), written);
  EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(target.parent_path()), fs::perms::owner_all);
  const std::string masked = claude["ok"]["provider"]["apiKey"].get<std::string>();
  EXPECT_EQ(masked, "sk-••••••••0001");
  // The view's masked key sent back keeps the key.
  auto again = bridge.invoke(
      "save_claude_provider",
      std::string(R"({"entry":{"baseURL":"http://127.0.0.1:9","apiKey":")") + masked + R"("}})");
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(read_text(target), written);

  // A Pi provider copied in the form carries the masked key of the one it was copied from.
  auto pi = bridge.invoke("get_pi_providers")["ok"];
  ASSERT_EQ(pi["providers"].size(), 1u) << pi;
  const std::string pi_masked = pi["providers"][0]["apiKey"].get<std::string>();
  EXPECT_EQ(pi_masked, "sk-••••••••4321");
  const auto pi_entry = [&](const std::string& id) {
    return std::string(R"({"entry":{"id":")") + id +
           R"(","baseURL":"http://127.0.0.1:9/v1","api":"openai-completions","apiKey":")" +
           pi_masked + R"(","models":[{"id":"m1","name":"M1"}]}})";
  };
  EXPECT_EQ(bridge.invoke("save_pi_provider", pi_entry("copy")),
            json::Value({{"err", "the API key is shown masked; type the key again"}}));
  EXPECT_EQ(read_text(models), user_models);
  auto kept = bridge.invoke("save_pi_provider", pi_entry("mine"));
  ASSERT_TRUE(kept.contains("ok")) << kept;
  EXPECT_EQ(read_text(models), user_models) << "the key and the context window stay";

  EXPECT_EQ(
      bridge.invoke("save_model_provider",
                    std::string(R"({"provider":{"name":"Copy","baseUrl":"https://m.example",)") +
                        R"("apiKey":")" + pi_masked + R"("}})"),
      json::Value({{"err", "the API key is shown masked; type the key again"}}));
  EXPECT_EQ(app.errors().find(kKey), std::string::npos) << "the key never reaches the log";
  EXPECT_EQ(app.errors().find("sk-pi-secret-4321"), std::string::npos);
}

TEST(ProviderEditors, TheBuiltBinaryFetchesAPresetsModelsFromTheVendorsHost) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();

  auto catalog = bridge.invoke("get_provider_catalog")["ok"];
  ASSERT_EQ(catalog.size(), 6u) << catalog;
  EXPECT_EQ(catalog[0]["id"], "kimi");
  const std::string models_url = catalog[0]["modelsUrl"].get<std::string>();
  const std::string base_url = catalog[0]["baseUrl"].get<std::string>();
  ASSERT_TRUE(models_url.starts_with("https://")) << models_url;
  const std::string host = models_url.substr(8, models_url.find('/', 8) - 8);

  EXPECT_EQ(bridge.invoke("fetch_provider_models", R"({"providerId":"kimi","apiKey":null})"),
            json::Value({{"err", "missing api key: fill it in the form first"}}));
  // The key Claude Code's settings hold for the preset's endpoint is found; the request then
  // goes to the vendor's host, which no name server answers for here.
  ASSERT_TRUE(bridge
                  .invoke("save_claude_provider", std::string(R"({"entry":{"baseURL":")") +
                                                      base_url + R"(","apiKey":")" + kKey +
                                                      R"("}})")
                  .contains("ok"));
  for (const char* args :
       {R"({"providerId":"kimi"})", R"({"providerId":"kimi","apiKey":"sk-x"})"}) {
    auto fetched = bridge.invoke("fetch_provider_models", args);
    ASSERT_TRUE(fetched["err"].is_string()) << fetched;
    const std::string error = fetched["err"].get<std::string>();
    EXPECT_TRUE(error.starts_with("request failed: ")) << error;
    EXPECT_NE(error.find(host), std::string::npos) << error;
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  }

  // The store behind the provider commands is the binary's own file.
  auto saved = bridge.invoke("save_model_provider",
                             R"({"provider":{"name":"Mine","baseUrl":"https://m.example"}})");
  ASSERT_EQ(saved["ok"]["providers"].size(), 1u) << saved;
  EXPECT_EQ(bridge.invoke("get_model_providers")["ok"], saved["ok"]);
  EXPECT_NE(read_text(home / ".quilltap/model_providers.json").find("https://m.example"),
            std::string::npos);
  EXPECT_EQ(app.errors().find(kKey), std::string::npos) << "the key never reaches the log";
}

}  // namespace
}  // namespace quilltap
