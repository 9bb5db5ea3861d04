// The built binary on a data folder that fails it: a home on a 4 MB tmpfs that fills while
// prompts run and saves happen, a read-only home, files another user owns, and FIFOs where
// store and agent files belong. Each disk case runs in a mount namespace of the test's own, held
// open by a sleeping process so the program can be started in it again; the test reaches its
// files through /proc/<pid>/root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::parsed_json;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr std::string_view kCouldNotSave = "could not save: ";
constexpr std::string_view kUnreadable = "data folder unreadable: ";

// A mount namespace that lives as long as the object: `setup` (shell text) runs in it first.
class MountHolder {
 public:
  explicit MountHolder(const std::string& setup)
      : process_({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  setup + " && echo ready:$$ && exec sleep 900"}) {}

  ::testing::AssertionResult ready() {
    if (!process_.wait_for_output("ready:", std::chrono::seconds(10))) {
      return ::testing::AssertionFailure() << "mount namespace not ready: " << process_.errors();
    }
    std::smatch found;
    const std::string out = process_.output();
    if (!std::regex_search(out, found, std::regex("ready:([0-9]+)"))) {
      return ::testing::AssertionFailure() << out;
    }
    pid_ = found[1].str();
    return ::testing::AssertionSuccess();
  }
  // Runs what follows inside the namespace.
  std::vector<std::string> enter() const { return {"nsenter", "-t", pid_, "-m", "--"}; }
  // `path` as the namespace sees it.
  fs::path view(const fs::path& path) const {
    return fs::path("/proc/" + pid_ + "/root") / path.relative_path();
  }

 private:
  BackgroundCommand process_;
  std::string pid_;
};

// The fake agent and the folders that are not the home.
struct Tools {
  TempDir dir;
  Tools() {
    testing_support::write_script(dir / "bin" / "opencode",
                                  "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                  "printf 'reply to: %.20s' \"$3\"\n");
    fs::permissions(dir / "bin" / "opencode", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    fs::create_directories(dir / "run");
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec | fs::perms::others_read |
                                     fs::perms::group_read);
  }
  std::vector<std::string> environment(const fs::path& home) const {
    return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"};
  }
};

::testing::AssertionResult lan_bound(const BridgedApp& app) {
  return wait_until(
      [&] { return app.errors().find("HTTP server bound to 0.0.0.0:8787") != std::string::npos; },
      "the LAN API", std::chrono::seconds(30));
}

json::Value body_of(const testing_support::LanReply& reply) { return parsed_json(reply.body); }

// The fake opencode is found: a new conversation needs its agent listed.
::testing::AssertionResult agent_found(BridgedApp& app) {
  return wait_until(
      [&] {
        const json::Value status = app.bridge().invoke("get_status")["ok"];
        for (const auto& agent : status["agents"]) {
          if (agent["id"] == "opencode" && agent["installed"] == true) {
            return true;
          }
        }
        return false;
      },
      "the fake opencode", std::chrono::seconds(30));
}

// A refused write: 500 {"error":"could not save: <reason>","success":false}.
::testing::AssertionResult is_could_not_save(const testing_support::LanReply& reply) {
  const json::Value body = body_of(reply);
  if (reply.status != 500 || !body.is_object() || body.size() != 2 || !body.contains("error") ||
      !body["error"].is_string() || !body["error"].get<std::string>().starts_with(kCouldNotSave) ||
      body["success"] != false) {
    return ::testing::AssertionFailure() << reply.status << " " << reply.body;
  }
  return ::testing::AssertionSuccess();
}

// A desktop command's refused write: {"err":"could not save: <reason>"}.
::testing::AssertionResult is_command_could_not_save(const json::Value& reply) {
  if (!reply.is_object() || !reply.contains("err") || !reply["err"].is_string() ||
      !reply["err"].get<std::string>().starts_with(kCouldNotSave)) {
    return ::testing::AssertionFailure() << json::write_compact(reply);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> user_texts(const json::Value& conversation) {
  std::vector<std::string> texts;
  for (const auto& message : conversation["messages"]) {
    if (message["role"] == "user") {
      texts.push_back(message["text"].get<std::string>());
    }
  }
  return texts;
}

std::set<std::string> provider_names(BridgedApp& app) {
  std::set<std::string> names;
  const json::Value listing = app.bridge().invoke("get_model_providers");
  for (const auto& provider : listing["ok"]["providers"]) {
    names.insert(provider["name"].get<std::string>());
  }
  return names;
}

std::string save_provider_args(const std::string& name) {
  return R"({"provider":{"name":")" + name +
         R"(","baseUrl":"https://provider.invalid/v1","apiKey":"sk-test-0000"}})";
}

// Writes zeros to `path` until the disk refuses more.
void fill_to_the_brim(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(64 * 1024, '\0');
  while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    out.flush();
  }
}

struct Prompt {
  std::string conversation;
  std::string text;
};

TEST(DataFolder, FullDiskRefusesWhatItCannotKeepAndARestartLosesNothingAcknowledged) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  Tools tools;
  TempDir home;
  MountHolder holder("mount -t tmpfs -o size=4m,mode=0700 quilltap-full '" + home.path().string() +
                     "'");
  ASSERT_TRUE(holder.ready());
  const fs::path seen = holder.view(home.path());
  auto app = std::make_unique<BridgedApp>(lab, ns, tools.environment(home.path()), holder.enter());
  ASSERT_TRUE(app->ready());
  ASSERT_TRUE(lan_bound(*app)) << app->errors();
  ASSERT_TRUE(agent_found(*app));
  const std::string token = testing_support::stored_token(seen);
  ASSERT_FALSE(token.empty());
  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  lan.set_token(token);

  // Most of the disk is taken before the first prompt, all of it for a while in the middle.
  {
    std::ofstream filler(seen / "filler", std::ios::binary);
    filler << std::string(3 * 1024 * 1024, 'f');
  }
  std::vector<Prompt> acknowledged;
  std::vector<Prompt> refused;
  std::set<std::string> saved_providers;
  std::set<std::string> refused_providers;
  std::string mode = "safe";
  int refused_modes = 0;
  int acknowledged_after_freeing = 0;
  std::string conversation;
  const std::string padding(12 * 1024, 'x');
  for (int i = 0; i < 60; ++i) {
    if (i == 20) {
      fill_to_the_brim(seen / "brim");
    }
    if (i == 40) {
      fs::remove(seen / "brim");
      fs::remove(seen / "filler");
    }
    if (i % 10 == 0 || conversation.empty()) {
      const auto created = lan.send("POST", "/api/conversations", "{}");
      if (created.status == 200) {
        conversation = body_of(created)["conversation"]["id"].get<std::string>();
      } else {
        EXPECT_TRUE(is_could_not_save(created)) << i;
      }
    }
    if (!conversation.empty()) {
      const std::string text = "prompt " + std::to_string(i) + " " + padding;
      const auto sent =
          lan.send("POST", "/api/message",
                   R"({"text":")" + text + R"(","conversationId":")" + conversation + R"("})");
      if (sent.status == 200) {
        EXPECT_EQ(body_of(sent)["sessionId"], conversation) << sent.body;
        acknowledged.push_back({conversation, text});
        acknowledged_after_freeing += i >= 40 ? 1 : 0;
      } else {
        EXPECT_TRUE(is_could_not_save(sent)) << i;
        refused.push_back({conversation, text});
      }
    }
    if (i % 3 == 0) {
      const std::string wanted = mode == "safe" ? "auto" : "safe";
      const json::Value set =
          app->bridge().invoke("set_approval_mode", R"({"mode":")" + wanted + R"("})");
      if (set.contains("ok")) {
        mode = wanted;
      } else {
        EXPECT_TRUE(is_command_could_not_save(set)) << i;
        ++refused_modes;
      }
    } else if (i % 3 == 1) {
      const std::string name = "provider " + std::to_string(i);
      const json::Value saved =
          app->bridge().invoke("save_model_provider", save_provider_args(name));
      if (saved.contains("ok")) {
        saved_providers.insert(name);
      } else {
        EXPECT_TRUE(is_command_could_not_save(saved)) << i;
        refused_providers.insert(name);
      }
    }
  }
  EXPECT_GE(refused.size(), 10u);
  EXPECT_GE(acknowledged.size(), 10u);
  EXPECT_GT(acknowledged_after_freeing, 0);
  EXPECT_GT(refused_modes, 0);
  EXPECT_FALSE(refused_providers.empty());
  EXPECT_FALSE(saved_providers.empty());

  // What was refused is not shown either.
  const auto unsaved_names = provider_names(*app);
  for (const auto& name : refused_providers) {
    EXPECT_FALSE(unsaved_names.contains(name)) << name;
  }
  const std::string log = app->errors();
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("sk-test-0000"), std::string::npos);

  app.reset();
  app = std::make_unique<BridgedApp>(lab, ns, tools.environment(home.path()), holder.enter());
  ASSERT_TRUE(app->ready());
  ASSERT_TRUE(lan_bound(*app)) << app->errors();
  EXPECT_EQ(testing_support::stored_token(seen), token);

  std::map<std::string, std::vector<std::string>> stored;
  for (const auto& prompt : acknowledged) {
    if (!stored.contains(prompt.conversation)) {
      const auto read = lan.send("GET", "/api/conversations/" + prompt.conversation);
      ASSERT_EQ(read.status, 200) << read.body;
      stored[prompt.conversation] = user_texts(body_of(read)["conversation"]);
    }
  }
  for (const auto& prompt : acknowledged) {
    const auto& texts = stored[prompt.conversation];
    EXPECT_NE(std::find(texts.begin(), texts.end(), prompt.text), texts.end())
        << prompt.text.substr(0, 12);
  }
  for (const auto& prompt : refused) {
    const auto& texts = stored[prompt.conversation];
    EXPECT_EQ(std::find(texts.begin(), texts.end(), prompt.text), texts.end())
        << prompt.text.substr(0, 12);
  }
  EXPECT_EQ(body_of(lan.send("GET", "/api/approvals/mode"))["mode"], mode);
  const auto names = provider_names(*app);
  for (const auto& name : saved_providers) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const auto& name : refused_providers) {
    EXPECT_FALSE(names.contains(name)) << name;
  }
}

TEST(DataFolder, ReadOnlyHomeAnswersEveryChangeWithCouldNotSave) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  Tools tools;
  TempDir home;
  const std::string token(64, 'a');
  testing_support::write_text(home / ".quilltap" / "pairing.json",
                              R"({"token":")" + token + R"(","createdAt":"2026-01-01T00:00:00Z"})");
  // Present, so each refused write meets the read-only disk rather than a missing folder.
  fs::create_directories(home / ".quilltap" / "conversations");
  MountHolder holder("mount --bind '" + home.path().string() + "' '" + home.path().string() +
                     "' && mount -o remount,bind,ro '" + home.path().string() + "'");
  ASSERT_TRUE(holder.ready());
  BridgedApp app(lab, ns, tools.environment(home.path()), holder.enter());
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(lan_bound(app)) << app.errors();
  ASSERT_TRUE(agent_found(app));
  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  lan.set_token(token);
  ASSERT_EQ(lan.send("GET", "/api/agents").status, 200);

  const std::vector<std::pair<std::string, std::string>> changes = {
      {"/api/conversations", "{}"},
      {"/api/message", R"({"text":"hello"})"},
      {"/api/session/start", ""},
      {"/api/approvals/mode", R"({"mode":"auto"})"},
      {"/api/agents/models/default", R"({"agentId":"opencode","modelId":"m1"})"},
  };
  for (const auto& [path, body] : changes) {
    const auto reply = lan.send("POST", path, body);
    EXPECT_TRUE(is_could_not_save(reply)) << path;
    EXPECT_NE(reply.body.find("Read-only file system"), std::string::npos) << reply.body;
  }
  // Memory holds nothing the disk does not.
  EXPECT_EQ(body_of(lan.send("GET", "/api/conversations"))["conversations"], json::Value::array());
  EXPECT_EQ(body_of(lan.send("GET", "/api/approvals/mode"))["mode"], "safe");

  const std::vector<std::pair<std::string, std::string>> commands = {
      {"send_command", R"({"text":"hello"})"},
      {"set_approval_mode", R"({"mode":"askAll"})"},
      {"save_model_provider", save_provider_args("kept nowhere")},
      {"set_default_model", R"({"agentId":"opencode","modelId":"m1"})"},
      {"set_model_failover", R"({"enabled":false})"},
  };
  for (const auto& [name, args] : commands) {
    EXPECT_TRUE(is_command_could_not_save(app.bridge().invoke(name, args))) << name;
  }
  EXPECT_EQ(app.bridge().invoke("get_approval_mode")["ok"], "safe");
  EXPECT_TRUE(provider_names(app).empty());
  EXPECT_EQ(app.bridge().invoke("list_conversations", R"({"includeArchived":true})")["ok"],
            json::Value::array());
  // device.json could not be made: the page is told, the LAN still serves the stored token.
  const json::Value status = app.bridge().invoke("get_status")["ok"];
  EXPECT_EQ(status["dataFolderProblem"]["unreadable"], false) << json::write_compact(status);
  EXPECT_EQ(status["dataFolderProblem"]["folder"], (home / ".quilltap").string());
  EXPECT_EQ(app.errors().find(token), std::string::npos);
}

// A home owned by the unprivileged user the program runs as, with one file of the data folder
// that only root may read.
TEST(DataFolder, UnreadableIdentityFilesAreKeptAndTheLanWaitsForARestart) {
  QUILLTAP_REQUIRE_NETNS();
  const std::string token(64, 'b');
  const std::string device =
      R"({"device_id":"qt_win_00112233","created_at":"2026-01-01T00:00:00+00:00"})";
  for (const std::string file : {"pairing.json", "device.json"}) {
    SCOPED_TRACE(file);
    NetnsLab lab;
    const std::string ns = lab.add_namespace();
    Tools tools;
    TempDir home;
    const fs::path data = home / ".quilltap";
    testing_support::write_text(
        data / "pairing.json",
        R"({"token":")" + token + R"(","createdAt":"2026-01-01T00:00:00Z"})");
    testing_support::write_text(data / "device.json", device);
    const std::string before = testing_support::read_text(data / file);
    for (const fs::path& owned :
         {home.path(), data, data / "pairing.json", data / "device.json", tools.dir / "run"}) {
      ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0) << owned;
    }
    ASSERT_EQ(::chown((data / file).c_str(), 0, 0), 0);
    fs::permissions(data / file, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", "--"};
    {
      BridgedApp app(lab, ns, tools.environment(home.path()), as_nobody);
      ASSERT_TRUE(app.ready());
      ASSERT_TRUE(lan_bound(app)) << app.errors();
      NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
      lan.set_token(token);
      EXPECT_EQ(lan.send("GET", "/api/status").status, 200);
      for (const auto& [method, path, body] :
           std::vector<std::tuple<std::string, std::string, std::string>>{
               {"GET", "/api/agents", ""},
               {"POST", "/api/pair", R"({"code":"123456"})"},
               {"POST", "/api/message", R"({"text":"hello"})"}}) {
        const auto reply = lan.send(method, path, body);
        const json::Value value = body_of(reply);
        EXPECT_EQ(reply.status, 503) << path << " " << reply.body;
        EXPECT_TRUE(value["error"].get<std::string>().starts_with(kUnreadable)) << reply.body;
        EXPECT_NE(reply.body.find("Permission denied"), std::string::npos) << reply.body;
        EXPECT_EQ(value["success"], false);
      }
      const json::Value status = app.bridge().invoke("get_status")["ok"];
      EXPECT_EQ(status["dataFolderProblem"]["unreadable"], true) << json::write_compact(status);
      EXPECT_EQ(status["dataFolderProblem"]["folder"], data.string());
      EXPECT_NE(app.errors().find("cannot be read; nothing is written over it"), std::string::npos)
          << app.errors();
    }
    EXPECT_EQ(testing_support::read_text(data / file), before);

    ASSERT_EQ(::chown((data / file).c_str(), 65534, 65534), 0);
    BridgedApp again(lab, ns, tools.environment(home.path()), as_nobody);
    ASSERT_TRUE(again.ready());
    ASSERT_TRUE(lan_bound(again)) << again.errors();
    NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
    lan.set_token(token);
    EXPECT_EQ(lan.send("GET", "/api/agents").status, 200);
    const json::Value status = again.bridge().invoke("get_status")["ok"];
    EXPECT_FALSE(status.contains("dataFolderProblem")) << json::write_compact(status);
    EXPECT_EQ(status["deviceId"], "qt_win_00112233");
  }
}

bool fifo_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_fifo(fs::symlink_status(path, ec));
}

std::vector<fs::path> set_aside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(name + ".corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(DataFolder, FifosInPlaceOfFilesNeverHoldTheProgram) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  Tools tools;
  TempDir home;
  const fs::path data = home / ".quilltap";
  const std::string conversation_file = "conv_00112233445566778899aabbccddeeff.json";
  const std::vector<fs::path> store_fifos = {
      data / "model_providers.json", data / "approval.json",
      data / "models.json",          data / "pairing.json",
      data / "device.json",          data / "conversations" / conversation_file};
  const fs::path claude_settings = home / ".claude" / "settings.json";
  fs::create_directories(data / "conversations");
  fs::create_directories(claude_settings.parent_path());
  for (const fs::path& fifo : store_fifos) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  ASSERT_EQ(::mkfifo(claude_settings.c_str(), 0600), 0);

  BridgedApp app(lab, ns, tools.environment(home.path()));
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(lan_bound(app)) << app.errors();
  const std::string token = testing_support::stored_token(home.path());
  ASSERT_FALSE(token.empty());
  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  lan.set_token(token);
  EXPECT_EQ(lan.send("GET", "/api/conversations").status, 200);
  EXPECT_EQ(lan.send("POST", "/api/message", R"({"text":"hello"})").status, 200);
  EXPECT_EQ(app.bridge().invoke("get_approval_mode")["ok"], "safe");
  EXPECT_TRUE(
      app.bridge().invoke("save_model_provider", save_provider_args("after")).contains("ok"));
  for (const fs::path& fifo : store_fifos) {
    const auto aside = set_aside(fifo.parent_path(), fifo.filename().string());
    ASSERT_EQ(aside.size(), 1u) << fifo;
    EXPECT_TRUE(fifo_at(aside[0])) << aside[0];
    EXPECT_FALSE(fifo_at(fifo)) << fifo;
  }
  EXPECT_NE(app.errors().find("is not a regular file"), std::string::npos) << app.errors();

  // An agent's own file stays where it is, and the editor says which one it cannot use.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"save_claude_provider",
            R"({"entry":{"name":"x","baseURL":"https://provider.invalid","apiKey":"k"}})"},
           {"set_cli_takeover", R"({"cli":"claude-code","enable":true})"}}) {
    const json::Value reply = app.bridge().invoke(command, args);
    ASSERT_TRUE(reply.contains("err")) << command << " " << json::write_compact(reply);
    EXPECT_NE(reply["err"].get<std::string>().find(".claude/settings.json"), std::string::npos)
        << reply["err"];
    EXPECT_NE(reply["err"].get<std::string>().find("not a regular file"), std::string::npos)
        << reply["err"];
  }
  EXPECT_TRUE(fifo_at(claude_settings));
}

}  // namespace
}  // namespace quilltap
