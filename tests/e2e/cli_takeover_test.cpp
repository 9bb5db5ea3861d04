// CLI takeover through the test bridge of the built binary, over a home folder of the test's
// own inside a network namespace: enabling Codex starts the model proxy on its default port,
// rewrites the user's commented config.toml around its own lines and keeps the user's key aside
// (owner-only, never in the log); disabling puts everything back and leaves the proxy running.
#include "providers/cli_takeover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "platform/files.hpp"
#include "providers/config_files.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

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

// The user's own files, in the form takeover writes JSON (so a value-for-value restore comes
// back byte for byte).
const std::string kUserClaude =
    "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-e2e-users-own-0042\",\n"
    "    \"ANTHROPIC_BASE_URL\": \"https://gateway.example.invalid\"\n  },\n"
    "  \"model\": \"opus\"\n}";
const std::string kUserCodexWithProvider =
    "model = \"gpt-5\"\n"
    "model_provider = \"local\"   # my own server\n"
    "\n"
    "[model_providers.local]\n"
    "name = \"Local\"\n"
    "base_url = \"http://127.0.0.1:8080/v1\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4\"\n";
const std::string kUserPiModels =
    "{\n  \"providers\": {\n    \"mine\": {\n      \"baseUrl\": \"https://pi.example.invalid\"\n"
    "    }\n  }\n}";
const std::string kUserPiSettings =
    "{\n  \"defaultModel\": \"m1\",\n  \"defaultProvider\": \"mine\"\n}";

// The real file operations, except that the rename onto `target` throws: a process killed
// between two writes.
struct Killed {};
class KilledBefore final : public platform::FileOps {
 public:
  explicit KilledBefore(fs::path target) : target_(std::move(target)) {}
  int create_exclusive(const fs::path& p, int& fd) override {
    return real().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override { return real().write_all(fd, bytes); }
  int sync(int fd) override { return real().sync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const fs::path& a, const fs::path& b) override {
    if (b == target_) {
      throw Killed{};
    }
    return real().rename(a, b);
  }
  int remove(const fs::path& p) override { return real().remove(p); }
  int sync_folder(const fs::path& f) override { return real().sync_folder(f); }

 private:
  static platform::FileOps& real() { return platform::real_file_ops(); }
  fs::path target_;
};

// Claude Code, Codex and Pi taken over and given back through the built binary: the user's own
// base URL, token, model_provider and Pi defaults come back byte for byte; a port change
// re-points every taken-over CLI or, when one cannot follow, none; a start on another port
// re-points them too; an enable killed between its writes is undone by the next start.
TEST(CliTakeoverE2e, TheUsersOwnValuesSurviveTakeoverPortChangesAndAKill) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path claude = home / ".claude/settings.json";
  const fs::path codex = home / ".codex/config.toml";
  const fs::path auth = home / ".codex/auth.json";
  const fs::path pi_models = home / ".pi/agent/models.json";
  const fs::path pi_settings = home / ".pi/agent/settings.json";
  write_text(claude, kUserClaude);
  fs::permissions(claude, fs::perms(0644));
  write_text(codex, kUserCodexWithProvider);
  write_text(auth, std::string("{\n  \"OPENAI_API_KEY\": \"") + kUserKey + "\"\n}");
  write_text(pi_models, kUserPiModels);
  write_text(pi_settings, kUserPiSettings);
  fs::permissions(pi_settings, fs::perms(0640));
  const auto all_files = [&] {
    std::vector<std::pair<std::string, fs::perms>> out;
    for (const fs::path& p : {claude, codex, auth, pi_models, pi_settings}) {
      out.emplace_back(read_text(p), mode_of(p));
    }
    return out;
  };
  const auto users_files = all_files();
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                        "PATH=/usr/bin:/bin"};
  const auto active = [](const Value& status) {
    std::vector<bool> out;
    for (const Value& item : status["items"]) {
      out.push_back(item["active"].get<bool>());
    }
    return out;
  };
  const fs::path takeover = home / ".quilltap/takeover.json";
  std::string log;
  {
    BridgedApp app(lab, ns, env);
    ASSERT_TRUE(app.ready());
    auto& bridge = app.bridge();
    for (const char* cli : {"claude_code", "codex", "pi"}) {
      const Value on = bridge.invoke("set_cli_takeover",
                                     std::string(R"({"cli":")") + cli + R"(","enable":true})");
      ASSERT_TRUE(on.contains("ok")) << on;
    }
    EXPECT_EQ(active(bridge.invoke("get_cli_takeover")["ok"]),
              (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(mode_of(takeover), fs::perms::owner_read | fs::perms::owner_write);

    // Another port: every taken-over CLI follows in the same call.
    const Value moved = bridge.invoke("set_model_proxy", R"({"enabled":true,"port":15731})");
    ASSERT_TRUE(moved.contains("ok")) << moved;
    EXPECT_EQ(moved["ok"]["proxyRunning"], true);
    const Value after_move = bridge.invoke("get_cli_takeover")["ok"];
    EXPECT_EQ(after_move["proxyPort"], 15731);
    EXPECT_EQ(active(after_move), (std::vector<bool>{true, true, false, true}));
    EXPECT_NE(read_text(claude).find("http://127.0.0.1:15731/claude"), std::string::npos);
    EXPECT_NE(read_text(codex).find("http://127.0.0.1:15731/codex"), std::string::npos);

    // Pi cannot follow (its settings.json is broken): the port change fails, nothing moves.
    const std::string pi_taken = read_text(pi_settings);
    write_text(pi_settings, "{");
    const auto before_failed_move = all_files();
    const Value refused = bridge.invoke("set_model_proxy", R"({"enabled":true,"port":15741})");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_NE(refused["err"].get<std::string>().find("is not valid JSON"), std::string::npos);
    EXPECT_EQ(all_files(), before_failed_move);
    const Value after_refusal = bridge.invoke("get_cli_takeover")["ok"];
    EXPECT_EQ(after_refusal["proxyPort"], 15731);
    EXPECT_EQ(active(after_refusal), (std::vector<bool>{true, true, false, true}));
    write_text(pi_settings, pi_taken);

    const Value pi_off = bridge.invoke("set_cli_takeover", R"({"cli":"pi","enable":false})");
    ASSERT_TRUE(pi_off.contains("ok")) << pi_off;
    EXPECT_EQ(read_text(pi_models), kUserPiModels);
    EXPECT_EQ(read_text(pi_settings), kUserPiSettings);
    log += app.errors();
  }

  // Between two runs: an enable of Pi killed after models.json was written, and the proxy's
  // port changed in the store.
  {
    providers::config_files::ConfigLock claude_lock;
    providers::config_files::ConfigLock codex_lock;
    providers::config_files::ConfigLock pi_lock;
    KilledBefore ops(pi_settings);
    const providers::cli_takeover::TakeoverFiles files{
        home.path(), takeover, "", ops, util::system_clock(), claude_lock, codex_lock, pi_lock};
    EXPECT_THROW((void)providers::cli_takeover::enable_cli_takeover(
                     files, providers::cli_takeover::TakeoverCli::kPi, 15731),
                 Killed);
    ASSERT_NE(read_text(pi_models), kUserPiModels);
  }
  const fs::path store = home / ".quilltap/model_providers.json";
  std::string stored = read_text(store);
  const std::string old_port = "\"proxyPort\": 15731";
  ASSERT_NE(stored.find(old_port), std::string::npos) << stored;
  write_text(store, stored.replace(stored.find(old_port), old_port.size(), "\"proxyPort\": 15751"));

  {
    BridgedApp app(lab, ns, env);
    ASSERT_TRUE(app.ready());
    auto& bridge = app.bridge();
    const Value status = bridge.invoke("get_cli_takeover")["ok"];
    EXPECT_EQ(status["proxyPort"], 15751);
    EXPECT_EQ(active(status), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(read_text(pi_models), kUserPiModels);
    EXPECT_EQ(read_text(pi_settings), kUserPiSettings);
    EXPECT_EQ(read_text(takeover).find("\"pending\""), std::string::npos);

    for (const char* cli : {"claude_code", "codex"}) {
      const Value off = bridge.invoke("set_cli_takeover",
                                      std::string(R"({"cli":")") + cli + R"(","enable":false})");
      ASSERT_TRUE(off.contains("ok")) << off;
    }
    // The same bytes; the two files given the user's own key back are owner-only now.
    auto released = users_files;
    released[0].second = fs::perms(0600);
    released[2].second = fs::perms(0600);
    EXPECT_EQ(all_files(), released);
    EXPECT_EQ(read_text(takeover).find(kUserKey), std::string::npos);
    log += app.errors();
  }
  for (const char* secret : {kUserKey, "sk-ant-e2e-users-own-0042"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// A port that another program holds: moving there fails and leaves the taken-over CLI served on
// the old port (its file, the stored port and the running proxy as they were); a start on a stored
// port that is held reports the CLI as not served.
TEST(CliTakeoverE2e, APortThatCannotBeBoundNeverStrandsATakenOverCli) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path claude = home / ".claude/settings.json";
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                        "PATH=/usr/bin:/bin"};
  const auto health = [&](int port) {
    return lab
        .exec(ns, {"curl", "-s", "-m", "5", "http://127.0.0.1:" + std::to_string(port) + "/health"})
        .out;
  };
  const auto hold = [&](int port) {
    auto holder = std::make_unique<testing_support::BackgroundCommand>(lab.exec_args(
        ns, {"/usr/bin/python3", "-c",
             "import socket, sys, time\ns = socket.socket()\ns.bind(('127.0.0.1', "
             "int(sys.argv[1])))\ns.listen()\nprint('ready', flush=True)\ntime.sleep(600)\n",
             std::to_string(port)}));
    EXPECT_TRUE(holder->wait_for_output("ready", std::chrono::seconds(20)));
    return holder;
  };
  {
    BridgedApp app(lab, ns, env);
    ASSERT_TRUE(app.ready());
    auto& bridge = app.bridge();
    const Value on = bridge.invoke("set_cli_takeover", R"({"cli":"claude_code","enable":true})");
    ASSERT_TRUE(on.contains("ok")) << on;
    const std::string taken = read_text(claude);
    ASSERT_NE(taken.find("http://127.0.0.1:15721/claude"), std::string::npos) << taken;
    const std::string stored = read_text(home / ".quilltap/model_providers.json");

    const auto holder = hold(15731);
    const Value refused = bridge.invoke("set_model_proxy", R"({"enabled":true,"port":15731})");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind("bind 127.0.0.1:15731 failed: ", 0), 0u)
        << refused;
    EXPECT_EQ(read_text(claude), taken);
    EXPECT_EQ(read_text(home / ".quilltap/model_providers.json"), stored);
    EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
    const Value status = bridge.invoke("get_cli_takeover")["ok"];
    EXPECT_EQ(status["proxyPort"], 15721);
    EXPECT_EQ(status["items"][0]["active"], true);
    EXPECT_FALSE(status["items"][0].contains("problem")) << status;
  }
  // The next start finds its stored port held.
  const auto holder = hold(15721);
  BridgedApp app(lab, ns, env);
  ASSERT_TRUE(app.ready());
  const Value status = app.bridge().invoke("get_cli_takeover")["ok"];
  EXPECT_EQ(status["items"][0]["active"], true);
  ASSERT_TRUE(status["items"][0]["problem"].is_string()) << status;
  EXPECT_EQ(status["items"][0]["problem"].get<std::string>().rfind(
                "not served: the model proxy is not running on 127.0.0.1:15721 (bind "
                "127.0.0.1:15721 failed: ",
                0),
            0u)
      << status;
}

}  // namespace
}  // namespace quilltap
