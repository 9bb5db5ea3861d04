// CLI takeover through the test bridge of the built binary, over a home folder of the test's
// own inside a network namespace: enabling Codex starts the model proxy on its default port,
// rewrites the user's commented config.toml around its own lines and keeps the user's key aside
// (owner-only, never in the log); disabling puts everything back and leaves the proxy running.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::read_text;
using testing_support::write_text;

constexpr const char* kUserKey = "sk-e2e-users-own-key-0042";

const std::string kUserConfig =
    "# my codex config\n"
    "model = \"o4-mini\"   # the model I like\n"
    "\n"
    "[model_providers.mine] # my own\n"
    "name = \"Mine\"\n"
    "base_url = \"https://example.invalid/v1\"\n"
    "\n"
    "# profiles below\n"
    "[profiles.fast]\n"
    "model = \"o4\" # fast one\n";

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(CliTakeoverE2e, TheBuiltBinaryTakesCodexOverAndGivesItBack) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path config = home / ".codex/config.toml";
  const fs::path auth = home / ".codex/auth.json";
  write_text(config, kUserConfig);
  write_text(auth, std::string(R"({"OPENAI_API_KEY": ")") + kUserKey + "\"}");
  testing_support::write_script(home / "bin" / "codex", "exit 0\n");

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();
  const auto health = [&] {
    return lab.exec(ns, {"curl", "-s", "-m", "5", "http://127.0.0.1:15721/health"}).out;
  };

  const Value before = bridge.invoke("get_cli_takeover")["ok"];
  ASSERT_EQ(before["items"].size(), 4u) << before;
  EXPECT_EQ(before["proxyPort"], 15721);
  EXPECT_EQ(before["items"][1], (Value{{"id", "codex"},
                                       {"name", "Codex"},
                                       {"installed", true},
                                       {"supported", true},
                                       {"active", false},
                                       {"configFile", config.string()},
                                       {"exists", true}}));
  EXPECT_EQ(before["items"][0]["installed"], false);
  EXPECT_EQ(health(), "") << "the proxy is off until something needs it";

  EXPECT_EQ(bridge.invoke("set_cli_takeover", R"({"cli":"claude","enable":true})"),
            (Value{{"err", "unknown cli: claude"}}));

  const Value enabled = bridge.invoke("set_cli_takeover", R"({"cli":"codex","enable":true})");
  ASSERT_TRUE(enabled.contains("ok")) << enabled;
  EXPECT_EQ(enabled["ok"]["items"][1]["active"], true);
  EXPECT_NE(health().find("quilltap-model-proxy"), std::string::npos);
  EXPECT_EQ(read_text(config),
            "# my codex config\n"
            "model = \"o4-mini\"   # the model I like\n"
            "model_provider = \"quilltap\"\n"
            "\n"
            "[model_providers.mine] # my own\n"
            "name = \"Mine\"\n"
            "base_url = \"https://example.invalid/v1\"\n"
            "\n"
            "[model_providers.quilltap]\n"
            "name = \"QuillTap Proxy\"\n"
            "base_url = \"http://127.0.0.1:15721/codex\"\n"
            "wire_api = \"responses\"\n"
            "\n"
            "# profiles below\n"
            "[profiles.fast]\n"
            "model = \"o4\" # fast one\n");
  EXPECT_EQ(read_text(auth), "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\"\n}");
  const fs::path kept = home / ".quilltap/takeover.json";
  EXPECT_NE(read_text(kept).find(kUserKey), std::string::npos);
  EXPECT_EQ(mode_of(kept), fs::perms::owner_read | fs::perms::owner_write);
  // Stored as enabled, so the next start brings the proxy back.
  EXPECT_NE(read_text(home / ".quilltap/model_providers.json").find("\"proxyEnabled\": true"),
            std::string::npos);

  const Value disabled = bridge.invoke("set_cli_takeover", R"({"cli":"codex","enable":false})");
  ASSERT_TRUE(disabled.contains("ok")) << disabled;
  EXPECT_EQ(disabled["ok"]["items"][1]["active"], false);
  EXPECT_EQ(read_text(auth), std::string("{\n  \"OPENAI_API_KEY\": \"") + kUserKey + "\"\n}");
  EXPECT_EQ(read_text(kept).find(kUserKey), std::string::npos);
  // Takeover's lines are gone, the user's own are as they were (their choice of provider was
  // never there).
  EXPECT_EQ(read_text(config),
            "# my codex config\n"
            "model = \"o4-mini\"   # the model I like\n"
            "\n"
            "[model_providers.mine] # my own\n"
            "name = \"Mine\"\n"
            "base_url = \"https://example.invalid/v1\"\n"
            "\n"
            "# profiles below\n"
            "[profiles.fast]\n"
            "model = \"o4\" # fast one\n");
  EXPECT_NE(health().find("quilltap-model-proxy"), std::string::npos)
      << "disabling never stops the proxy";
  EXPECT_EQ(app.errors().find(kUserKey), std::string::npos) << "the key never reaches the log";
}

}  // namespace
}  // namespace quilltap
