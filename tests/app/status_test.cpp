/*
 * Checks the status JSON and the model provider snapshot that are built from the core state. Each
 * test fills a fresh fixture through its stores and locked values, calls the builder, and compares
 * the result. The status tests cover a full report, a session that cannot be resolved, the
 * starting values and a poisoned lock. The snapshot test follows one proxy from stopped to running
 * and then makes a second one fail on the same port.
 */
#include "app/status.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/core_state_fixture.hpp"
#include "json/writer.hpp"
#include "records/model_provider.hpp"
#include "support/fake_agents.hpp"
#include "util/locked.hpp"

namespace quilltap::app {
namespace {

using testing_support::fake_agent;

// Compares the whole text, so an added, missing or reordered key fails the test. Keys are in
// alphabetical order. The agent made with false has a null version, and "workdir" is present just
// for the agent that has a preferred one.
TEST(StatusReport, WholeTextWithAgentsWorkdirAndSession) {
  fakes::CoreStateFixture f;
  f.core.api.agents.set(
      {fake_agent("opencode", "OpenCode", false), fake_agent("codex", "Codex CLI", true)});
  f.core.api.default_agent.set("codex");
  EXPECT_TRUE(f.core.api.workdir_prefs->set_preferred_workdir("codex", std::string("/w/c")));
  // The id is generated, so the expected text takes it from here in two places: as the active
  // conversation and inside the session.
  const auto conversation = f.core.api.conversations->create_conversation("codex", {}, {}).value();
  f.core.api.active_conversation_id.set(conversation.id);
  f.core.port.set(8788);
  f.core.mdns_running.set(true);
  f.core.runtime_state.set(records::RuntimeState::kOnline);
  f.core.lan_ip.set("192.0.2.9");

  const std::string expected =
      R"({"activeAgentId":"opencode","activeConversationId":")" + conversation.id +
      R"(","agents":[{"active":false,"executable":false,"id":"opencode","installed":false,)"
      R"("name":"OpenCode","version":null},{"active":true,"executable":true,"id":"codex",)"
      R"("installed":true,"name":"Codex CLI","version":"1.2.3","workdir":"/w/c"}],)"
      R"("defaultAgent":"codex","deviceId":"dev-1","host":"Desk","lanIp":"192.0.2.9",)"
      R"("mdnsRunning":true,"platform":"windows","port":8788,"runtimeState":"online",)"
      R"("session":{"agent":"codex","agentName":"Codex CLI","id":")" +
      conversation.id + R"(","status":"running"},"version":"0.1.0"})";
  EXPECT_EQ(json::write_compact(build_status_json(f.core, f.presence())), expected);
}

// The session is looked up in two steps: the conversation in the store, then its agent in the
// list. A failed first step gives null, while a failed second step falls back to the agent's id as
// the display name.
TEST(StatusReport, SessionTable) {
  struct Case {
    const char* what;
    bool listed;          // the conversation's agent is in the list
    bool deleted;         // the active conversation is not in the store
    const char* session;  // expected "session" text ("null" or the agentName)
  };
  const Case cases[] = {
      {"agent in the list: its display name", true, false, "pi agent"},
      {"agent missing from the list: the id", false, false, "pi"},
      {"active conversation deleted: null", true, true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row keeps an agent list or conversation of an earlier row from
    // satisfying a later one.
    fakes::CoreStateFixture f;
    if (c.listed) {
      f.core.api.agents.set({fake_agent("pi", "pi agent", true)});
    }
    // A deleted conversation: the active id names none in the store.
    const std::string id =
        c.deleted ? std::string("conv_gone0000")
                  : f.core.api.conversations->create_conversation("pi", {}, {}).value().id;
    f.core.api.active_conversation_id.set(id);
    const auto status = build_status_json(f.core, f.presence());
    // The active id is reported as stored, even when no conversation has it. Just the session
    // turns null.
    EXPECT_EQ(status["activeConversationId"], id);
    if (std::string(c.session) == "null") {
      EXPECT_TRUE(status["session"].is_null());
    } else {
      EXPECT_EQ(status["session"]["agentName"], c.session);
      EXPECT_EQ(status["session"]["agent"], "pi");
    }
  }
}

TEST(StatusReport, NoActiveConversation) {
  fakes::CoreStateFixture f;
  const auto status = build_status_json(f.core, f.presence());
  EXPECT_TRUE(status["activeConversationId"].is_null());
  EXPECT_TRUE(status["session"].is_null());
  EXPECT_EQ(status["runtimeState"], "starting");
  EXPECT_EQ(status["port"], 8787);
  EXPECT_EQ(status["lanIp"], "192.0.2.7");
}

// A runtime state whose lock was poisoned by a failed write reads as idle; the status answers.
TEST(StatusReport, PoisonedRuntimeStateReadsAsIdle) {
  fakes::CoreStateFixture f;
  EXPECT_THROW(f.core.runtime_state.update(
                   [](records::RuntimeState&) -> void { throw std::runtime_error("broken"); }),
               std::runtime_error);
  // Proves that the lock really is poisoned before the report is built. The fixture's own state
  // reads "starting", so the "idle" below cannot be a leftover of the initial value.
  EXPECT_THROW((void)f.core.runtime_state.get(), util::PoisonedLock);
  const auto status = build_status_json(f.core, f.presence());
  EXPECT_EQ(status["runtimeState"], "idle");
  EXPECT_EQ(status["port"], 8787);
}

// Follows one store through a stopped proxy, a running one and one that cannot bind. The steps
// depend on their order, because the last needs the port that the first proxy still holds.
TEST(ProviderSnapshot, MaskedKeysStoredPortAndProxyError) {
  fakes::CoreStateFixture f;
  records::ModelProviderConfig provider;
  provider.id = "p1";
  provider.name = "One";
  provider.base_url = "https://example.invalid";
  provider.api_key = "  ключ-секрет-1234  ";  // 16 characters after trimming, 28 bytes
  ASSERT_TRUE(f.core.model_providers->upsert_model_provider(provider).ok());
  // The same record is reused, so the second provider differs in id and key alone. Its key is
  // blank after trimming and counts as no key, with an empty mask.
  provider.id = "p2";
  provider.api_key = " \t ";
  ASSERT_TRUE(f.core.model_providers->upsert_model_provider(provider).ok());
  EXPECT_TRUE(f.core.model_providers->set_proxy_settings(true, 15999));

  auto snapshot = provider_state_snapshot(f.core);
  ASSERT_EQ(snapshot.providers.size(), 2u);
  // The mask shows the first 3 and last 4 characters with eight dots between, counted in
  // characters after trimming. Cutting at 3 bytes would split the second Cyrillic letter, which
  // takes two bytes in UTF-8.
  EXPECT_EQ(snapshot.providers[0].api_key_masked, "клю••••••••1234");
  EXPECT_TRUE(snapshot.providers[0].has_key);
  EXPECT_EQ(snapshot.providers[1].api_key_masked, "");
  EXPECT_FALSE(snapshot.providers[1].has_key);
  EXPECT_TRUE(snapshot.proxy_enabled);
  EXPECT_EQ(snapshot.proxy_port, 15999);
  EXPECT_FALSE(snapshot.proxy_running);
  EXPECT_FALSE(snapshot.proxy_error);

  // Running on another port than the stored one: the stored port is shown.
  auto started = f.core.model_proxy->start_model_proxy(true, 0);
  // Port 0 lets the system pick a free port, so the bound port is known only from the result. That
  // is the one reused below.
  ASSERT_TRUE(started.running);
  snapshot = provider_state_snapshot(f.core);
  EXPECT_TRUE(snapshot.proxy_running);
  EXPECT_EQ(snapshot.proxy_port, 15999);
  EXPECT_FALSE(snapshot.proxy_error);

  // A failed bind (the port is held by the first proxy): not running, the bind text.
  CoreState other = f.core;
  other.model_proxy = std::make_shared<proxy::ModelProxy>(
      std::make_shared<proxy::StoreProviderDirectory>(f.core.model_providers));
  ASSERT_FALSE(other.model_proxy->start_model_proxy(true, *started.port).running);
  snapshot = provider_state_snapshot(other);
  EXPECT_FALSE(snapshot.proxy_running);
  ASSERT_TRUE(snapshot.proxy_error);
  // Only the start is compared, because the rest is the system's own error text and differs by
  // platform.
  EXPECT_TRUE(snapshot.proxy_error->starts_with("bind 127.0.0.1:" + std::to_string(*started.port) +
                                                " failed: "))
      << *snapshot.proxy_error;
  (void)f.core.model_proxy->start_model_proxy(false, 0);
}

}  // namespace
}  // namespace quilltap::app
