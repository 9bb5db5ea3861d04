/*
 * Pins the exact JSON text of the LAN and desktop replies, including key order, so a reordered
 * field fails just as a wrong value does. Records are mostly filled by position, which ties these
 * tests to the field order of each struct. The main distinction they protect is between an empty
 * optional written as null and one whose key is left out; the choice is made per field, not per
 * type. Each record goes straight into its writer, and the result is compared as a whole string.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "conversations/approval_gate.hpp"
#include "records/desktop_replies.hpp"
#include "records/lan_replies.hpp"

namespace quilltap::records {
namespace {

// Installed and executable both follow from whether a version is given, and active stays false.
// With a version of "1.2.0" the two flags are true.
AgentEntryApi agent(std::string id, std::optional<std::string> version,
                    std::optional<std::string> workdir) {
  return AgentEntryApi{id,      "Name " + id, version.has_value(), false, version.has_value(),
                       version, workdir};
}

TEST(LanReplies, ExactTexts) {
  struct Case {
    std::string name;
    std::string got;
    std::string expected;
  };
  StatusReply no_session{"online", "lin-pc", "opencode", std::nullopt};
  StatusReply with_session{"online", "lin-pc", "codex",
                           SessionInfo{"conv_1", "pi", "pi", "running"}};
  // Success is true by default, and each reply below sets just the fields it needs; the unset ones
  // leave no key in the output.
  ApiReply default_agent;
  default_agent.default_agent = "codex";
  ApiReply stopped;
  stopped.status = "stopped";
  ApiReply queued;
  queued.session_id = "conv_1";
  queued.status = "queued";
  queued.command_id = "cmd_12345678";
  // The five trailing optionals are response, error, failure reason, model id and duration, in
  // that order. Swapping two of the text ones would still compile.
  CommandStatusReply still_queued{"cmd_1", "unknown", "queued", {}, {}, {}, {}, {}};
  CommandStatusReply done{"cmd_1", "conv_1", "completed", "ok", {}, {}, "m", 3.0};
  CommandStatusReply failed{"cmd_1", "conv_1", "failed", {}, "boom", "process_exited", {}, 12.5};
  // The time lies 900 ms past 09:30:00, and the expected text ends in 09:30:00Z: the fraction is
  // cut off, not rounded up to 09:30:01. The empty optional before it leaves no key in the reply.
  conversations::approval_gate::PendingApproval held{
      "apv_x",
      "rm -rf /",
      {{"rm_rf", "rm -rf"}},
      std::nullopt,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'605'400'900))};

  // The writers run while this table is built, before the first comparison. A null session and a
  // null version are written out, but an agent without a workdir has no such key. A whole duration
  // keeps its decimal point: 3.0 and not 3.
  const Case cases[] = {
      {"status without session", write_status_reply(no_session),
       R"({"status":"online","host":"lin-pc","defaultAgent":"opencode","session":null})"},
      {"status with session", write_status_reply(with_session),
       R"({"status":"online","host":"lin-pc","defaultAgent":"codex","session":{"id":"conv_1","agent":"pi","agentName":"pi","status":"running"}})"},
      {"empty agents", write_agents_reply({{}, "opencode"}),
       R"({"agents":[],"defaultAgent":"opencode"})"},
      {"agents",
       write_agents_reply(
           {{agent("codex", std::nullopt, std::nullopt), agent("pi", "1.2.0", "/w")}, "pi"}),
       R"({"agents":[{"id":"codex","name":"Name codex","installed":false,"active":false,"executable":false,"version":null},)"
       R"({"id":"pi","name":"Name pi","installed":true,"active":false,"executable":true,"version":"1.2.0","workdir":"/w"}],"defaultAgent":"pi"})"},
      {"default agent", write_api_reply(default_agent),
       R"({"success":true,"defaultAgent":"codex"})"},
      {"stopped without session", write_api_reply(stopped),
       R"({"success":true,"status":"stopped"})"},
      {"queued", write_api_reply(queued),
       R"({"success":true,"sessionId":"conv_1","status":"queued","commandId":"cmd_12345678"})"},
      {"pending approval",
       write_pending_approval_reply(
           {true, "pending_approval", conversations::approval_gate::pending_approval_form(held)}),
       R"({"success":true,"status":"pending_approval","approval":{"id":"apv_x","text":"rm -rf /","reasons":[{"code":"rm_rf","detail":"rm -rf"}],"createdAt":"2026-01-05T09:30:00Z"}})"},
      {"still queued", write_command_status_reply(still_queued),
       R"({"commandId":"cmd_1","sessionId":"unknown","status":"queued"})"},
      {"completed, whole seconds", write_command_status_reply(done),
       R"({"commandId":"cmd_1","sessionId":"conv_1","status":"completed","response":"ok","modelId":"m","duration":3.0})"},
      {"failed", write_command_status_reply(failed),
       R"({"commandId":"cmd_1","sessionId":"conv_1","status":"failed","error":"boom","failureReason":"process_exited","duration":12.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.name;
  }
}

TEST(DesktopReplies, OmissionsAndNulls) {
  // In a JSON value an agent starts with "active"; written directly it starts with "id".
  const AgentEntryApi a = agent("pi", std::nullopt, std::nullopt);
  // Going through a JSON value sorts the keys by name, so this text must not be expected from the
  // direct writer. The missing workdir is left out on this route too, while version stays as null.
  EXPECT_EQ(
      json::write_compact(json::to_value(a)),
      R"({"active":false,"executable":false,"id":"pi","installed":false,"name":"Name pi","version":null})");
  EXPECT_EQ(write_agent_entries({}), "[]");

  // Npm, nvm and python are left at their defaults to show that a tool that was not found still
  // gets its full object, with installed false and nulls for the rest.
  EnvironmentStatus env;
  env.node = {true, "v22.1.0", "/n", 22u, true, std::nullopt};
  // The two methods differ in blocked: unset gives null, set gives the text.
  env.agents = {{"pi",
                 "pi",
                 false,
                 std::nullopt,
                 std::nullopt,
                 {{"npm", true, 22, false, std::nullopt, "npm i -g x", true},
                  {"native", false, 0, true, "python", "curl", false}}}};
  EXPECT_EQ(
      write_environment_status(env),
      R"({"node":{"installed":true,"version":"v22.1.0","path":"/n","major":22,"compatible":true,"source":null},)"
      R"("npm":{"installed":false,"version":null,"path":null},)"
      R"("nvm":{"installed":false,"version":null,"path":null,"root":null},)"
      R"("python":{"installed":false,"version":null,"path":null},)"
      R"("agents":[{"id":"pi","name":"pi","installed":false,"version":null,"path":null,"methods":[)"
      R"({"id":"npm","needsNode":true,"minNodeMajor":22,"needsPython":false,"blocked":null,"display":"npm i -g x","recommended":true},)"
      R"({"id":"native","needsNode":false,"minNodeMajor":0,"needsPython":true,"blocked":"python","display":"curl","recommended":false}]}]})");
  EXPECT_EQ(write_node_versions({{"v23.0.0", 23u, false, std::nullopt, false}}),
            R"([{"version":"v23.0.0","major":23,"lts":false,"ltsName":null,"recommended":false}])");
  // A major version that is not known is written as null, not as 0.
  EXPECT_EQ(
      write_installed_nodes({{"v20.1.0", std::nullopt, "/p", "nvm", true, false, false}}),
      R"([{"version":"v20.1.0","major":null,"path":"/p","source":"nvm","isDefault":true,"isActive":false,"compatible":false}])");
  // Here the optional problem is omitted when empty, unlike the nulls in the node replies above.
  EXPECT_EQ(
      write_takeover_status({{{"codex", "Codex CLI", true, true, false, "/c", false, std::nullopt},
                              {"pi", "pi", true, true, true, "/p", true, "not served"}},
                             15721}),
      R"({"items":[{"id":"codex","name":"Codex CLI","installed":true,"supported":true,"active":false,"configFile":"/c","exists":false},{"id":"pi","name":"pi","installed":true,"supported":true,"active":true,"configFile":"/p","exists":true,"problem":"not served"}],"proxyPort":15721})");
  // Empty strings and lists are written as "" and [], never dropped. The display name also pins
  // that non-ASCII text and the slash go out unescaped.
  ProviderCatalogEntry custom{"custom",
                              "Custom",
                              "自定义 / 中转站",
                              "",
                              ApiFormat::kAnthropic,
                              AuthStyle::kAuto,
                              {},
                              {},
                              "",
                              "",
                              "",
                              ProviderCategory::kCustom};
  // Endpoints come before models, and the three addresses after them go to the models, console and
  // website keys in that order.
  ProviderCatalogEntry kimi{"kimi",
                            "Kimi",
                            "Kimi",
                            "https://k",
                            ApiFormat::kAnthropic,
                            AuthStyle::kBearer,
                            {{"claude-code", "https://k", "", "", ""}},
                            {"kimi-k2"},
                            "https://m",
                            "https://c",
                            "https://w",
                            ProviderCategory::kCnOfficial};
  // The catalog keeps the order it is given, so kimi stays ahead of custom although its id sorts
  // later.
  EXPECT_EQ(
      serialize_provider_catalog({kimi, custom}),
      R"([{"id":"kimi","name":"Kimi","displayName":"Kimi","baseUrl":"https://k","apiFormat":"anthropic",)"
      R"("authStyle":"bearer","endpoints":[{"agent":"claude-code","baseUrl":"https://k","wireApi":"","npm":"","piApi":""}],)"
      R"("models":["kimi-k2"],"modelsUrl":"https://m","consoleUrl":"https://c","websiteUrl":"https://w","category":"cn_official"},)"
      R"({"id":"custom","name":"Custom","displayName":"自定义 / 中转站","baseUrl":"","apiFormat":"anthropic","authStyle":"auto",)"
      R"("endpoints":[],"models":[],"modelsUrl":"","consoleUrl":"","websiteUrl":"","category":"custom"}])");
  // A text result is a JSON string, so the quotes belong to the output: six characters for safe.
  EXPECT_EQ(write_text_result("safe"), "\"safe\"");
  EXPECT_EQ(write_model_ids({"a", "b"}), R"(["a","b"])");
}

}  // namespace
}  // namespace quilltap::records
