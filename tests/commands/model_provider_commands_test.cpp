// The model provider commands through the dispatcher over the real provider store, and the
// model-list fetch against a loopback server that the presets' model-list URL is pointed at.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/command_harness.hpp"
#include "json/value.hpp"
#include "providers/provider_presets.hpp"
#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

using testing_support::CommandHarness;
using testing_support::ScriptedUpstream;
using testing_support::UpstreamReply;
using testing_support::write_text;

// The complete reply for an untouched store. It is compared as text, so the order of the members
// and the default port are fixed by it too.
const std::string kEmptySnapshot =
    R"({"providers":[],"currentId":null,"currentByAgent":{},"proxyEnabled":false,)"
    R"("proxyPort":15721,"proxyRunning":false,"failoverEnabled":false,"proxyError":null})";

// A text that does not parse is recorded as a failure, and the test goes on with a default value,
// so the checks that follow may fail as well.
json::Value parsed(const std::string& text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(ModelProviderCommands, EachChangeAnswersAFreshSnapshot) {
  CommandHarness h;
  EXPECT_EQ(h.ok("get_model_providers"), kEmptySnapshot);
  // A name of blanks counts as no name, and only http and https URLs are taken. The unchanged
  // snapshot afterwards shows that a refused save leaves nothing behind.
  EXPECT_EQ(h.err("save_model_provider", R"({"provider":{"name":"  ","baseUrl":"https://x"}})"),
            "name is required");
  EXPECT_EQ(h.err("save_model_provider", R"({"provider":{"name":"F","baseUrl":"ftp://x"}})"),
            "base_url must start with http:// or https://");
  EXPECT_EQ(h.ok("get_model_providers"), kEmptySnapshot);

  // The first provider gets a generated id and becomes current.
  auto first = parsed(h.ok(
      "save_model_provider",
      R"({"provider":{"name":" A ","baseUrl":"HTTPS://A.example//","apiKey":"sk-abcdefghijkl1234",)"
      R"("createdAtMs":5,"sortIndex":9}})"));
  ASSERT_EQ(first["providers"].size(), 1u) << first;
  const std::string a = first["providers"][0]["id"].get<std::string>();
  // The request held no id, so the store made one: a random UUID, whose third group starts with 4
  // and whose fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_EQ(first["currentId"], a);
  EXPECT_EQ(first["providers"][0]["name"], "A");
  EXPECT_EQ(first["providers"][0]["baseUrl"], "HTTPS://A.example/");
  // The mask keeps the first three and the last four characters of the key.
  EXPECT_EQ(first["providers"][0]["apiKeyMasked"], "sk-••••••••1234");
  // The 9 sent by the caller is not used; the only provider gets position 0.
  EXPECT_EQ(first["providers"][0]["sortIndex"], 0);
  // Searches the whole snapshot and not just the masked field, so the key may not slip out through
  // another member either.
  EXPECT_EQ(first.dump().find("abcdefghijkl"), std::string::npos) << "never the key";

  // Saving it again with an empty key, or with the masked one, keeps the key.
  for (const std::string key : {"", "sk-••••••••1234"}) {
    // The mask is what a caller gets to see of the key, so it may well come back in a save. The
    // name and the base URL do change, which shows that the save itself took place.
    auto again = parsed(h.ok("save_model_provider", R"({"provider":{"id":")" + a +
                                                        R"(","name":"A2","baseUrl":"https://a",)"
                                                        R"("apiKey":")" +
                                                        key + R"("}})"));
    EXPECT_EQ(again["providers"][0]["apiKeyMasked"], "sk-••••••••1234") << key;
    EXPECT_EQ(again["providers"][0]["hasKey"], true);
    EXPECT_EQ(again["providers"][0]["name"], "A2");
  }

  // An id the store does not know is kept and adds a provider, where the save of `a` above
  // replaced one. The current provider stays `a`, since only the first one is made current by
  // itself.
  auto second =
      parsed(h.ok("save_model_provider",
                  R"({"provider":{"id":"b","agentId":"codex","name":"B","baseUrl":"http://b"}})"));
  ASSERT_EQ(second["providers"].size(), 2u);
  EXPECT_EQ(second["currentId"], a);

  // Switching: no agent sets the global choice; an agent its own entry, unless the provider
  // belongs to another agent (then nothing is recorded and the call still succeeds).
  for (const char* args :
       {R"({"id":"b"})", R"({"id":"b","agentId":null})", R"({"id":"b","agentId":""})"}) {
    // Goes back to `a` before each form, so each of the three has to move the choice to "b" on its
    // own.
    h.ok("switch_model_provider", R"({"id":")" + a + R"("})");
    EXPECT_EQ(parsed(h.ok("switch_model_provider", args))["currentId"], "b") << args;
  }
  auto per_agent =
      parsed(h.ok("switch_model_provider", R"({"id":")" + a + R"(","agentId":"codex"})"));
  // Provider `a` is bound to no agent, so codex may choose it. The global choice is still "b" from
  // the loop above.
  EXPECT_EQ(per_agent["currentId"], "b");
  EXPECT_EQ(per_agent["currentByAgent"], json::Value({{"codex", a}}));
  // "b" belongs to codex, so no entry for claude-code appears and the one for codex is untouched.
  auto foreign = parsed(h.ok("switch_model_provider", R"({"id":"b","agentId":"claude-code"})"));
  EXPECT_EQ(foreign["currentByAgent"], json::Value({{"codex", a}}));

  // Ids are compared exactly: "b " with a space is another id than "b", and the error repeats it
  // with the space.
  EXPECT_EQ(h.err("switch_model_provider", R"({"id":"b "})"), "unknown provider id: b ");
  EXPECT_EQ(h.err("delete_model_provider", R"({"id":"b "})"), "unknown provider id: b ");

  // Deleting what the choices name clears them.
  h.ok("switch_model_provider", R"({"id":")" + a + R"("})");
  // At this point both the global choice and the codex entry name `a`, so one deletion has to
  // clear both. The global choice becomes null and does not move on to the remaining "b".
  auto deleted = parsed(h.ok("delete_model_provider", R"({"id":")" + a + R"("})"));
  EXPECT_EQ(deleted["currentId"], nullptr);
  EXPECT_EQ(deleted["currentByAgent"], json::Value::object());
  ASSERT_EQ(deleted["providers"].size(), 1u);
  EXPECT_EQ(deleted["providers"][0]["id"], "b");

  // A running proxy shows in the snapshot.
  ASSERT_TRUE(h.f.core.model_proxy->start_model_proxy(true, 0).running);
  // The proxy was started on the core and not by a command, so the snapshot must read its state
  // when asked.
  auto running = parsed(h.ok("get_model_providers"));
  EXPECT_EQ(running["proxyRunning"], true);
  EXPECT_EQ(running["proxyError"], nullptr);
  (void)h.f.core.model_proxy->start_model_proxy(false, 0);

  // Argument errors come before the store.
  EXPECT_TRUE(h.err("save_model_provider", "{}")
                  .starts_with("invalid args `provider` for command `save_model_provider`"));
  // Null, empty or absent is fine for agentId, as the switches above show, but a number is an
  // error and not treated as "no agent".
  EXPECT_TRUE(h.err("switch_model_provider", R"({"id":"b","agentId":5})")
                  .starts_with("invalid args `agentId` for command `switch_model_provider`"));
  EXPECT_TRUE(h.err("delete_model_provider", "{}")
                  .starts_with("invalid args `id` for command `delete_model_provider`"));
}

TEST(ModelProviderCommands, TheCatalogueListsTheSixPresets) {
  CommandHarness h;
  const std::string text = h.ok("get_provider_catalog");
  auto catalog = parsed(text);
  ASSERT_TRUE(catalog.is_array());
  std::vector<std::string> ids;
  for (const auto& entry : catalog) {
    ids.push_back(entry["id"].get<std::string>());
  }
  // The order matters as well: harness_for changes entry 0 and counts on it being kimi.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"kimi", "deepseek", "zhipu", "xiaomi", "minimax", "custom"}));
  // The raw string needs its own delimiter, because the text holds `)"` after "Moonshot", which
  // would end a plain one. Comparing the text and not the parsed value also checks the member
  // order and that the Chinese names are written unescaped.
  EXPECT_TRUE(text.starts_with(
      R"j([{"id":"kimi","name":"Kimi (Moonshot)","displayName":"Kimi (月之暗面)","baseUrl":"https://)j"))
      << text;
  // The custom entry has an empty modelsUrl, which is why a fetch for it is refused with "no
  // models endpoint for this provider".
  EXPECT_TRUE(text.ends_with(R"({"id":"custom","name":"自定义 / 中转站","displayName":)"
                             R"("自定义 / 中转站","baseUrl":"","apiFormat":"anthropic",)"
                             R"("authStyle":"auto","endpoints":[],"models":[],"modelsUrl":"",)"
                             R"("consoleUrl":"","websiteUrl":"","category":"custom"}])"))
      << text;
}

// A harness whose presets send the kimi preset's model list to `url`, with short limits.
std::unique_ptr<CommandHarness> harness_for(const std::string& url) {
  // A copy of the built-in catalogue, so changing the URL here does not reach other tests. The
  // base URLs stay the real ones, which the key lookup depends on.
  auto catalog = std::make_shared<std::vector<records::ProviderCatalogEntry>>(
      providers::provider_presets::provider_catalog());
  (*catalog)[0].models_url = url;
  // The limits are small so that the failure cases end quickly: half a second for the deadline and
  // 128 bytes for the body.
  return std::make_unique<CommandHarness>(command_table(), [catalog](Core& core) {
    core.model_lists.presets = catalog;
    core.model_lists.deadline = std::chrono::milliseconds(500);
    core.model_lists.max_body = 128;
  });
}

std::string models_url(const ScriptedUpstream& upstream) {
  return "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1/models";
}

// Content-Length is worked out from the body, so these replies are complete. The cases that need a
// wrong length build their head themselves.
UpstreamReply answer(unsigned status, const std::string& body) {
  return {{testing_support::raw_response_head(status,
                                              {{"Content-Length", std::to_string(body.size())}}) +
           body}};
}

constexpr const char* kKey = "sk-typed-0123456789";

// Every case gets its own upstream and harness and makes the same call. A success is compared in
// full, an error by its start only, because what follows "read body failed: " or "request failed:
// " can be the client's own wording.
TEST(ModelProviderCommands, FetchJudgesTheUpstreamsAnswer) {
  struct Case {
    const char* name;
    UpstreamReply reply;
    std::string want;  // an ok text, or the start of the error
    bool ok;
  };
  // 16 bytes before the id, 200 in it and 4 after make 220, above the cap of 128. It is valid and
  // names a model, so only the size can be the reason to refuse it.
  const std::string big = R"({"data":[{"id":")" + std::string(200, 'x') + R"("}]})";
  // In the first case " b " is trimmed and merges with "b", the empty id and the entries without
  // one are skipped, and the rest is sorted to "a", "b". "Z" before "a" shows that sorting goes by
  // character value. Where the failure happens decides the error: without a response head it is
  // "request failed", after the head it is "read body failed", as with 7 of 50 announced bytes or
  // a pause of 3000 ms against the 500 ms deadline.
  const std::vector<Case> cases = {
      {"ok",
       answer(200, R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"id":""},{"name":"n"},"s"]})"),
       R"(["a","b"])", true},
      {"ok with invalid UTF-8 beside the ids",
       answer(200, "{\"data\":[{\"id\":\"Z\"},{\"id\":\"a\",\"x\":\"\xFF\"}]}"), R"(["Z","a"])",
       true},
      {"401", answer(401, "{}"), "upstream 401: invalid api key", false},
      {"403", answer(403, ""), "upstream 403: invalid api key", false},
      {"404", answer(404, "nope"), "upstream returned 404", false},
      {"429", answer(429, ""), "upstream returned 429", false},
      {"500", answer(500, "{}"), "upstream returned 500", false},
      {"302 is not followed", answer(302, ""), "upstream returned 302", false},
      {"HTML page", answer(200, "<html>hi</html>"), "no models parsed from upstream response",
       false},
      {"top-level array", answer(200, R"([{"id":"a"}])"), "no models parsed from upstream response",
       false},
      {"empty data", answer(200, R"({"data":[]})"), "no models parsed from upstream response",
       false},
      {"body over the cap", answer(200, big), "read body failed: body larger than 128 bytes",
       false},
      {"body cut short",
       {{testing_support::raw_response_head(200, {{"Content-Length", "50"}}) + "{\"data\""},
        {},
        UpstreamReply::After::kClose},
       "read body failed: ",
       false},
      {"body slower than the deadline",
       {{testing_support::raw_response_head(200, {{"Content-Length", "20"}}) + "{\"data\":", "[]}"},
        std::chrono::milliseconds(3000)},
       "read body failed: ",
       false},
      {"no answer before the deadline",
       {{}, {}, UpstreamReply::After::kHoldOpen},
       "request failed: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness, so the harness and its client are destroyed while the upstream
    // still exists.
    ScriptedUpstream upstream([&](const std::string&) { return c.reply; });
    auto h = harness_for(models_url(upstream));
    const auto reply = h->call("fetch_provider_models",
                               R"({"providerId":"kimi","apiKey":")" + std::string(kKey) + "\"}");
    EXPECT_EQ(reply.ok, c.ok) << reply.text;
    if (c.ok) {
      EXPECT_EQ(reply.text, c.want);
    } else {
      EXPECT_TRUE(reply.text.starts_with(c.want)) << reply.text;
      EXPECT_EQ(reply.text.find(kKey), std::string::npos) << "no key in an error";
    }
    // Exactly one GET of the URL as stored, the key as a bearer token, nothing else of ours.
    const auto requests = upstream.requests();
    // Holds for the failures too: a 429 or 500 is not tried again, and the 302 leads to no second
    // request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /v1/models HTTP/1.1\r\n")) << requests[0];
    // The line breaks on both sides make this match the whole header line, not just a part of it.
    EXPECT_NE(requests[0].find(std::string("\r\nAuthorization: Bearer ") + kKey + "\r\n"),
              std::string::npos)
        << requests[0];
    for (const char* absent : {"Accept:", "Content-Type:", "Content-Length:", "User-Agent:"}) {
      EXPECT_EQ(requests[0].find(absent), std::string::npos) << absent;
    }
  }

  // Nothing listens: the client's own text.
  auto h = harness_for("http://127.0.0.1:1/v1/models");
  // Nothing answers on this port, so the connection fails before any request is sent.
  const auto refused = h->call("fetch_provider_models",
                               R"({"providerId":"kimi","apiKey":")" + std::string(kKey) + "\"}");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("request failed: ")) << refused.text;
  // Some reason has to follow the prefix; its wording differs between systems and is left open.
  EXPECT_GT(refused.text.size(), std::string("request failed: ").size());
  EXPECT_EQ(refused.text.find(kKey), std::string::npos);
}

TEST(ModelProviderCommands, FetchChecksPresetAndKeyBeforeAnyRequest) {
  int requests = 0;
  // The upstream would give a good answer, so a check that came too late would show both as a
  // success and in the counter.
  ScriptedUpstream upstream([&](const std::string&) {
    ++requests;
    return answer(200, R"({"data":[{"id":"m"}]})");
  });
  auto h = harness_for(models_url(upstream));
  struct Case {
    const char* args;
    std::string error;
  };
  // Preset ids are matched exactly, so "Kimi" and "kimi " are unknown. The custom preset gives the
  // same error with and without a key, so the endpoint is checked before the key. A masked key
  // counts as none, and nothing is stored to take its place. In the last case JSON decoding yields
  // a real line break, which would end the Authorization header and begin another one.
  const Case cases[] = {
      {R"({"providerId":"Kimi","apiKey":"k"})", "unknown provider: Kimi"},
      {R"({"providerId":"kimi "})", "unknown provider: kimi "},
      {R"({"providerId":"custom","apiKey":"k"})", "no models endpoint for this provider"},
      {R"({"providerId":"custom"})", "no models endpoint for this provider"},
      {R"({"providerId":"kimi"})", "missing api key: fill it in the form first"},
      {R"({"providerId":"kimi","apiKey":"sk-••••••••1234"})",
       "missing api key: fill it in the form first"},
      {R"({"providerId":"kimi","apiKey":"a\r\nX-Evil: 1"})",
       "request failed: the api key holds characters that cannot be sent in a header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h->err("fetch_provider_models", c.args), c.error) << c.args;
  }
  // Decoding comes before the preset lookup, so a key of the wrong type is an argument error even
  // for a known preset.
  EXPECT_TRUE(h->err("fetch_provider_models", R"({"providerId":"kimi","apiKey":5})")
                  .starts_with("invalid args `apiKey` for command `fetch_provider_models`"));
  EXPECT_TRUE(h->err("fetch_provider_models", "{}")
                  .starts_with("invalid args `providerId` for command `fetch_provider_models`"));
  EXPECT_EQ(requests, 0);
}

// Which key goes out: the typed one (trimmed) unless it is blank or masked; then the first
// stored key for the preset's endpoint, from the model providers in the proxy's order, then from
// the agents' own files.
TEST(ModelProviderCommands, FetchChoosesTheKeyToSend) {
  // Both URLs are read from the built-in presets, so the cases follow the catalogue if its
  // addresses change. Entry 2 of the endpoints is the one the Pi case uses.
  const std::string base = providers::provider_presets::provider_preset("kimi")->base_url;
  const std::string openai =
      providers::provider_presets::provider_preset("kimi")->endpoints[2].base_url;
  struct Stored {
    std::string id;
    std::string agent;
    std::string base_url;
    std::string key;
  };
  // api_key_json is raw JSON with its own quotes, so a case can tell apart a member left out, a
  // null and an empty string.
  struct Case {
    const char* name;
    std::vector<Stored> stored;  // in order of addition; the first becomes current
    std::string current;         // "" keeps the first
    bool failover;
    std::vector<std::pair<std::string, std::string>> files;  // home-relative path, text
    std::string api_key_json;                                // the apiKey member, or ""
    std::optional<std::string> sent;                         // none: no key found
  };
  // With failover off only the current provider is looked at: "other" is current and points
  // elsewhere, so the matching key of "p" is not found. With failover on, "bound" was added first
  // and is current, yet "unbound" wins because providers without an agent come first, and "empty"
  // is passed over for lack of a key. An agent's file counts only for the endpoint that agent
  // uses: the same Claude settings match on the Anthropic base and not on the OpenAI one.
  const std::vector<Case> cases = {
      {"typed key trimmed",
       {{"p", "", base, "sk-stored"}},
       "",
       false,
       {},
       R"(" sk-typed ")",
       "sk-typed"},
      {"masked key ignored",
       {{"p", "", base, "sk-stored"}},
       "",
       false,
       {},
       R"("xx•yy")",
       "sk-stored"},
      {"blank key ignored",
       {{"p", "", base, "sk-stored"}},
       "",
       false,
       {},
       R"(" \t ")",
       "sk-stored"},
      {"null key, trailing slashes on either side",
       {{"p", "", base + "/", "sk-stored"}},
       "",
       false,
       {},
       "null",
       "sk-stored"},
      {"failover off: only the current provider counts",
       {{"other", "", "https://elsewhere", "sk-other"}, {"p", "", base, "sk-stored"}},
       "other",
       false,
       {},
       "",
       std::nullopt},
      {"failover on: unbound before bound, empty keys passed over",
       {{"bound", "codex", base, "sk-bound"},
        {"empty", "", base, ""},
        {"unbound", "", base, "sk-unbound"}},
       "",
       true,
       {},
       "",
       "sk-unbound"},
      {"letter case of the base URL counts",
       {{"p", "", "https://API.moonshot.cn/anthropic", "sk-stored"}},
       "",
       false,
       {},
       "",
       std::nullopt},
      {"Claude Code's settings",
       {},
       "",
       false,
       {{".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" + base +
                                      R"(/","ANTHROPIC_AUTH_TOKEN":"sk-claude"}})"}},
       "",
       "sk-claude"},
      {"a Pi provider on the preset's OpenAI base",
       {},
       "",
       false,
       {{".pi/agent/models.json",
         R"({"providers":{"k":{"baseUrl":")" + openai + R"(","apiKey":"sk-pi"}}})"}},
       R"("")",
       "sk-pi"},
      {"the store before the agents' files",
       {{"p", "", base, "sk-stored"}},
       "",
       false,
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_AUTH_TOKEN":"sk-claude"}})"}},
       "",
       "sk-stored"},
      {"an agent's file on another agent's endpoint does not count",
       {},
       "",
       false,
       {{".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" + openai +
                                      R"(","ANTHROPIC_AUTH_TOKEN":"sk-claude"}})"}},
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is the same whatever key arrives, so only the recorded request tells which one
    // was chosen.
    ScriptedUpstream upstream(
        [](const std::string&) { return answer(200, R"({"data":[{"id":"m"}]})"); });
    auto h = harness_for(models_url(upstream));
    auto& store = *h->f.core.model_providers;
    for (const Stored& s : c.stored) {
      // The id doubles as the name, because the store refuses a provider without one.
      records::ModelProviderConfig p;
      p.id = s.id;
      p.agent_id = s.agent;
      p.name = s.id;
      p.base_url = s.base_url;
      p.api_key = s.key;
      ASSERT_TRUE(store.upsert_model_provider(p).ok());
    }
    // An empty agent id means the global choice, as in the switch command.
    if (!c.current.empty()) {
      ASSERT_TRUE(store.set_current_provider("", c.current).ok());
    }
    EXPECT_TRUE(store.set_failover_enabled(c.failover));
    // The files go under the harness's own home folder, so the settings of the person running the
    // tests are neither read nor changed.
    for (const auto& [relative, text] : c.files) {
      write_text(h->home / relative, text);
    }
    // An empty api_key_json leaves the member out altogether, while the Pi case sends `""` as a
    // blank key. Both must fall back to a stored key.
    const std::string args = c.api_key_json.empty()
                                 ? R"({"providerId":"kimi"})"
                                 : R"({"providerId":"kimi","apiKey":)" + c.api_key_json + "}";
    const auto reply = h->call("fetch_provider_models", args);
    // With no key found the call has to fail before the network, so an error from the upstream
    // would not do here.
    if (!c.sent) {
      EXPECT_EQ(reply, (Reply{false, "missing api key: fill it in the form first"}));
      EXPECT_TRUE(upstream.requests().empty());
      continue;
    }
    EXPECT_EQ(reply, (Reply{true, R"(["m"])"}));
    ASSERT_EQ(upstream.requests().size(), 1u);
    // Matching up to the line break catches a key sent with its surrounding blanks, such as
    // "sk-typed " in the first case.
    EXPECT_NE(upstream.requests()[0].find("\r\nAuthorization: Bearer " + *c.sent + "\r\n"),
              std::string::npos)
        << upstream.requests()[0];
  }
}

}  // namespace
}  // namespace quilltap::commands
