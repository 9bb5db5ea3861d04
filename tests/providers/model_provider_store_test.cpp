/*
 * Checks the store that keeps model providers, the current choice per agent and the proxy settings
 * in one JSON file. Tests open a store on a temporary path, change it through its methods and then
 * look at the returned record, the listing or the file text. Opening a second store on the same
 * path shows what really reached the disk. API keys get special care: a key that comes back masked
 * must resolve to the stored key or be refused. The fake clock fixes the times that end up in
 * records and file names.
 */
#include "providers/model_provider_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::providers::model_provider_store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Sets just the fields the tests vary and leaves the rest at their defaults. An empty id asks the
// store to generate one; an empty agent leaves the provider unbound.
ModelProviderConfig provider(std::string id, std::string name, std::string url,
                             std::string key = "", std::string agent = "") {
  ModelProviderConfig p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.base_url = std::move(url);
  p.api_key = std::move(key);
  p.agent_id = std::move(agent);
  return p;
}

// Gives each test its own folder and clock, so stores opened in different tests share nothing.
class ProviderStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / ".quilltap" / "model_providers.json"; }
  // Each call gives a separate store over the same file and clock, which is how a test reads back
  // what another store saved.
  ModelProviderStore open() { return ModelProviderStore(path(), clock_); }
  // Keeps the list order, so that the failover tests can compare order as well as membership.
  static std::vector<std::string> ids(const std::vector<ModelProviderConfig>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
      out.push_back(p.id);
    }
    return out;
  }

  TempDir dir_;
  // In milliseconds. The same number is expected as createdAtMs and in the name of a file set
  // aside.
  fakes::FakeClock clock_{1'767'605'400'900};
};

// The key is trimmed first. Up to 11 characters the result is eight glyphs alone; from 12 on, the
// first three and last four show around them. Characters count, not bytes: the Chinese key has 12
// characters in 36 bytes and is cut between whole characters. The number of glyphs stays at eight
// whatever the key length.
TEST(MaskApiKey, Table) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"12345678901", "••••••••"},
      {"123456789012", "123••••••••9012"},
      {"  sk-abcdefghijklmnop  ", "sk-••••••••mnop"},
      {"密钥密钥密钥密钥密钥密钥", "密钥密••••••••密钥密钥"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
  }
}

TEST_F(ProviderStoreTest, EmptyOrUnreadableStoreUsesTheDefaultPort) {
  // The first text stands for a missing file, as nothing is written for it. The others are an
  // empty object, cut-off JSON, an array where an object is expected, and a port above the 16-bit
  // limit of 65535.
  for (const char* text : {"", "{}", "{\"proxyPort\":", "[1]", R"({"proxyPort":70000})"}) {
    if (*text != 0) {
      write_text(path(), text);
    }
    ModelProviderStore store = open();
    // Listing does not report an error for a bad file; it falls back to an empty store with
    // default settings.
    const ProviderListing listing = store.list_model_providers();
    EXPECT_TRUE(listing.providers.empty()) << text;
    EXPECT_EQ(listing.proxy_port, 15721) << text;
    EXPECT_FALSE(listing.proxy_enabled) << text;
    EXPECT_FALSE(listing.failover_enabled) << text;
    EXPECT_EQ(listing.current_id, std::nullopt) << text;
  }
}

TEST_F(ProviderStoreTest, UpsertValidatesAndNormalises) {
  ModelProviderStore store = open();
  struct Case {
    // The name and URL are given untidy on purpose, to compare with what is stored.
    ModelProviderConfig given;
    std::string error;  // empty: stored
    std::string stored_url;
  };
  const Case cases[] = {
      {provider("", "  A  ", "  HTTPS://Api.Example.com/v1/  "), "", "HTTPS://Api.Example.com/v1"},
      {provider("", "B", "http://x//"), "", "http://x/"},
      {provider("", "C", "ftp://x"), "base_url must start with http:// or https://", ""},
      {provider("", "   ", "http://x"), "name is required", ""},
      {provider("", "", "ftp://x"), "name is required", ""},
  };
  for (const auto& c : cases) {
    auto r = store.upsert_model_provider(c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->base_url, c.stored_url);
      // An empty id is replaced by a generated one of 36 characters.
      EXPECT_EQ(r->id.size(), 36u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  const ProviderListing listing = store.list_model_providers();
  // The three refused entries leave nothing behind, so two of five remain.
  ASSERT_EQ(listing.providers.size(), 2u);
  EXPECT_EQ(listing.providers[0].name, "A");
  // A new provider is placed after those already stored: the first gets 0, this one 1.
  EXPECT_EQ(listing.providers[1].sort_index, 1u);
  EXPECT_EQ(listing.current_id, listing.providers[0].id);  // the first one saved
}

TEST_F(ProviderStoreTest, EditKeepsKeyBindingAndPlace) {
  ModelProviderStore store = open();
  ASSERT_TRUE(
      store.upsert_model_provider(provider("p1", "One", "http://a", "sk-secret-key-1234", "codex"))
          .ok());
  // Moves time on by 5000 ms, so an edit that wrongly renewed the creation time would give
  // 1767605405900 below.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(store.upsert_model_provider(provider(" p2 ", "Two", "http://b")).ok());
  struct Case {
    std::string given_key;
    std::string kept_key;
  };
  // An empty key, a blank key and the mask of the stored key all mean "keep it". The real new key
  // comes last because it replaces the stored one that the earlier cases rely on. It is stored
  // with its spaces: the blank test does not trim what is saved.
  const Case cases[] = {
      {"", "sk-secret-key-1234"},
      {"   ", "sk-secret-key-1234"},
      {mask_api_key("sk-secret-key-1234"), "sk-secret-key-1234"},
      {" new-key-with-spaces ", " new-key-with-spaces "},
  };
  for (const auto& c : cases) {
    // Passes "pi" for a provider bound to "codex", to show that an edit ignores the agent given.
    auto edited =
        store.upsert_model_provider(provider("p1", "Renamed", "http://c", c.given_key, "pi"));
    ASSERT_TRUE(edited.ok());
    EXPECT_EQ(edited->api_key, c.kept_key) << c.given_key;
    EXPECT_EQ(edited->agent_id, "codex");  // the binding cannot change
    EXPECT_EQ(edited->created_at_ms, 1'767'605'400'900);
    EXPECT_EQ(edited->sort_index, 0u);
    // p1 is current because it was saved first, and this call returns its full key where the
    // listing response would mask it.
    EXPECT_EQ(store.current_model_provider()->api_key, c.kept_key);
  }
  const ProviderListing listing = store.list_model_providers();
  EXPECT_EQ(listing.providers[0].name, "Renamed");
  EXPECT_EQ(listing.providers[1].id, " p2 ");  // a new id is kept untrimmed
  EXPECT_EQ(listing.current_id, "p1");
  // An untrimmed id is compared exactly, so "p2" is another provider.
  ASSERT_TRUE(store.upsert_model_provider(provider("p2", "Three", "http://d")).ok());
  // "p1", " p2 " and "p2" are three different ids.
  EXPECT_EQ(store.list_model_providers().providers.size(), 3u);
}

// A key holding the mask glyph comes from a listing: it keeps the key stored under the same id,
// and with none to keep the save fails and changes nothing.
TEST_F(ProviderStoreTest, AMaskedKeyIsNeverStored) {
  ModelProviderStore store = open();
  ASSERT_TRUE(
      store.upsert_model_provider(provider("p1", "One", "http://a", "sk-secret-key-1234")).ok());
  ASSERT_TRUE(store.upsert_model_provider(provider("p2", "Two", "http://b")).ok());
  struct Case {
    const char* name;
    std::string id;
    std::string given;
    std::optional<std::string> kept;  // nothing: refused
  };
  // The glyph alone decides, wherever it stands and whether or not the mask fits:
  // "sk-••••••••0000" does not match the stored key, yet keeps it. The three refusals have no
  // stored key to fall back on, since the id is empty, unknown, or belongs to a provider saved
  // without a key.
  const Case cases[] = {
      {"another key's mask under the same id", "p1", "sk-••••••••0000", "sk-secret-key-1234"},
      {"a glyph typed into a key", "p1", "sk-new•key", "sk-secret-key-1234"},
      {"a mask for a new provider (a copy)", "", mask_api_key("sk-secret-key-1234"), std::nullopt},
      {"a mask for a new id", "p3", "sk-••••••••1234", std::nullopt},
      {"a mask for a provider without a key", "p2", "••••••••", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the save so that a refusal can be checked in memory and on disk; one could
    // change without the other.
    const ProviderListing before = store.list_model_providers();
    const std::string file_before = read_text(path());
    auto saved = store.upsert_model_provider(provider(c.id, "Edited", "http://e", c.given));
    if (c.kept) {
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      EXPECT_EQ(saved->api_key, *c.kept);
      // Index 0 is p1, the provider both accepted cases edit. Its other fields are saved even
      // though the key is kept.
      EXPECT_EQ(store.list_model_providers().providers[0].name, "Edited");
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message, "the API key is shown masked; type the key again");
      EXPECT_EQ(store.list_model_providers(), before);
      EXPECT_EQ(read_text(path()), file_before);
    }
    // Holds after accepted and refused saves alike.
    EXPECT_EQ(read_text(path()).find("•"), std::string::npos);
  }
}

// An empty agent id addresses the global choice; any other addresses that agent's entry.
TEST_F(ProviderStoreTest, RemoveAndSwitch) {
  ModelProviderStore store = open();
  ASSERT_TRUE(store.upsert_model_provider(provider("a", "A", "http://a")).ok());
  ASSERT_TRUE(store.upsert_model_provider(provider("b", "B", "http://b", "", "codex")).ok());
  ASSERT_TRUE(store.upsert_model_provider(provider("c", "C", "http://c")).ok());

  EXPECT_TRUE(store.set_current_provider("pi", "a").ok());
  // Reports success but changes nothing: the map checked below still has "a" for pi.
  EXPECT_TRUE(store.set_current_provider("pi", "b").ok());  // bound to codex: not recorded
  EXPECT_TRUE(store.set_current_provider("codex", "b").ok());
  EXPECT_TRUE(store.set_current_provider("", "c").ok());
  auto unknown = store.set_current_provider("", "zz");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown provider id: zz");
  ProviderListing listing = store.list_model_providers();
  EXPECT_EQ(listing.current_id, "c");
  EXPECT_EQ(listing.current_by_agent,
            (std::map<std::string, std::string>{{"codex", "b"}, {"pi", "a"}}));

  // Gives c a second reference, so that the removal has both a global choice and an agent entry to
  // clear.
  ASSERT_TRUE(store.set_current_provider("opencode", "c").ok());
  ASSERT_TRUE(store.remove_model_provider("c").ok());
  listing = store.list_model_providers();
  // The global choice becomes empty; no other provider is promoted in its place.
  EXPECT_EQ(listing.current_id, std::nullopt);
  EXPECT_EQ(listing.current_by_agent,
            (std::map<std::string, std::string>{{"codex", "b"}, {"pi", "a"}}));
  EXPECT_EQ(listing.providers.size(), 2u);
  EXPECT_EQ(listing.providers[1].sort_index, 1u);  // not renumbered
  // A second removal is an error here, not a silent success.
  auto missing = store.remove_model_provider("c");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "unknown provider id: c");
}

TEST_F(ProviderStoreTest, ResolveForFailover) {
  // A bound to pi (sortIndex 5), B unbound (0), C bound to codex (1); no current provider.
  write_text(path(), R"({"providers":[
    {"id":"C","agentId":"codex","name":"C","baseUrl":"http://c","sortIndex":1},
    {"id":"B","name":"B","baseUrl":"http://b","sortIndex":0},
    {"id":"A","agentId":"pi","name":"A","baseUrl":"http://a","sortIndex":5}],
    "failoverEnabled":true})");
  ModelProviderStore store = open();
  ResolvedProviders r = store.resolve_agent_providers("pi");
  // A provider bound to the asking agent comes first, so A leads despite its sortIndex of 5. The
  // others follow by sortIndex: B with 0, then C with 1.
  EXPECT_THAT(ids(r.providers), ElementsAre("A", "B", "C"));
  EXPECT_EQ(r.chosen_id, std::nullopt);
  // With no agent there is no binding to prefer, so sortIndex alone decides: 0, 1, 5.
  EXPECT_THAT(ids(store.resolve_agent_providers("").providers), ElementsAre("B", "C", "A"));

  // The chosen provider keeps its place in the order, wherever it stands.
  ASSERT_TRUE(store.set_current_provider("pi", "B").ok());
  r = store.resolve_agent_providers("pi");
  EXPECT_THAT(ids(r.providers), ElementsAre("A", "B", "C"));
  EXPECT_EQ(r.chosen_id, "B");

  // Without failover the list holds the chosen provider or nothing.
  EXPECT_TRUE(store.set_failover_enabled(false));
  EXPECT_THAT(ids(store.resolve_agent_providers("pi").providers), ElementsAre("B"));
  // C is bound to codex, but a binding does not make it the choice.
  EXPECT_TRUE(store.resolve_agent_providers("codex").providers.empty());  // no current at all
  ASSERT_TRUE(store.set_current_provider("", "C").ok());
  // codex has no entry of its own, so the global choice applies.
  EXPECT_THAT(ids(store.resolve_agent_providers("codex").providers), ElementsAre("C"));

  // The global current provider keeps its place too.
  EXPECT_TRUE(store.set_failover_enabled(true));
  r = store.resolve_agent_providers("");
  EXPECT_THAT(ids(r.providers), ElementsAre("B", "C", "A"));
  // chosen_id tells which provider was picked, since its position in the list does not: C stands
  // second.
  EXPECT_EQ(r.chosen_id, "C");
}

// An agent entry that names a missing provider still counts as that agent's choice. The result is
// empty, although the global choice B exists and could be resolved.
TEST_F(ProviderStoreTest, DanglingAgentEntryIsNotReplacedByTheGlobalOne) {
  write_text(path(), R"({"providers":[{"id":"B","name":"B","baseUrl":"http://b"}],
    "currentId":"B","currentByAgent":{"pi":"gone"}})");
  ModelProviderStore store = open();
  const ResolvedProviders r = store.resolve_agent_providers("pi");
  EXPECT_TRUE(r.providers.empty());
  EXPECT_EQ(r.chosen_id, std::nullopt);
}

TEST_F(ProviderStoreTest, ProxySettingsAndFileForm) {
  ModelProviderStore store = open();
  // Port 0 asks for the default.
  EXPECT_EQ(store.set_proxy_settings(true, 0)->proxy_port, 15721);
  EXPECT_EQ(store.set_proxy_settings(true, 18000)->proxy_port, 18000);
  EXPECT_TRUE(store.set_failover_enabled(true)->failover_enabled);
  // The quote inside the key forces an escape in the file, which the reread below must undo.
  ModelProviderConfig p = provider("p", "P", "http://p", "k\"ey");
  p.model = "m";
  ASSERT_TRUE(store.upsert_model_provider(p).ok());
  // Fixes key order, two-space indentation, null for unset notes and the absence of a final
  // newline. It also shows the defaults that the helper leaves in place, such as "anthropic" and
  // "auto".
  EXPECT_EQ(
      read_text(path()),
      "{\n  \"providers\": [\n    {\n      \"id\": \"p\",\n      \"agentId\": \"\",\n"
      "      \"name\": \"P\",\n      \"baseUrl\": \"http://p\",\n      \"apiKey\": \"k\\\"ey\",\n"
      "      \"apiFormat\": \"anthropic\",\n      \"authStyle\": \"auto\",\n"
      "      \"isFullUrl\": false,\n      \"model\": \"m\",\n      \"notes\": null,\n"
      "      \"createdAtMs\": 1767605400900,\n      \"sortIndex\": 0\n    }\n  ],\n"
      "  \"currentId\": \"p\",\n  \"currentByAgent\": {},\n  \"proxyEnabled\": true,\n"
      "  \"proxyPort\": 18000,\n  \"failoverEnabled\": true\n}");
  // Everything written reads back.
  ModelProviderStore reread = open();
  // Compares a store built from the file with the one that wrote it, so a field that is written
  // but not read back shows up.
  EXPECT_EQ(reread.list_model_providers(), store.list_model_providers());
  EXPECT_EQ(reread.current_model_provider()->api_key, "k\"ey");
  // Last: on Windows the test ends here.
#ifdef _WIN32
  GTEST_SKIP()
      << "file modes are POSIX; Win32Paths.PrivateFolderAndOwnerOnlyFileAreTheUserAndSystemAlone "
         "checks the owner-only access list";
#else
  // Owner read and write is the exact set expected; the mask drops bits outside the permission
  // range before comparing.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ProviderStoreTest, UnreadableFileIsRenamedAsideOnTheFirstChange) {
  // Valid JSON, but with an entry the store does not accept. That makes the whole file count as
  // unreadable, and the listing is empty.
  write_text(path(), "{\"providers\":[{\"apiFormat\":\"gemini\"}]}");
  ModelProviderStore store = open();
  EXPECT_TRUE(store.list_model_providers().providers.empty());
  EXPECT_TRUE(store.set_failover_enabled(true));
  // The suffix is the clock's time in milliseconds, predictable here because the clock is fake.
  const fs::path aside = path().string() + ".corrupt-1767605400900";
  EXPECT_EQ(read_text(aside), "{\"providers\":[{\"apiFormat\":\"gemini\"}]}");
  // A new store finds the change under the original name, so the old content was moved aside and a
  // fresh file written.
  EXPECT_TRUE(ModelProviderStore(path(), clock_).list_model_providers().failover_enabled);
}

TEST_F(ProviderStoreTest, StateResponseForm) {
  ModelProviderStore store = open();
  ASSERT_TRUE(
      store.upsert_model_provider(provider("p", "P", "http://p", "sk-1234567890abcd")).ok());
  // The last two arguments are not part of the stored data: false becomes proxyRunning and nullopt
  // becomes a null proxyError.
  const auto response = provider_state_response(store.list_model_providers(), false, std::nullopt);
  // Unlike the file, the response has no apiKey: it carries apiKeyMasked and hasKey in its place,
  // and is written on one line without spaces.
  EXPECT_EQ(
      write_provider_state_response(response),
      R"({"providers":[{"id":"p","agentId":"","name":"P","baseUrl":"http://p",)"
      R"("apiKeyMasked":"sk-••••••••abcd","hasKey":true,"apiFormat":"anthropic",)"
      R"("authStyle":"auto","isFullUrl":false,"model":null,"notes":null,)"
      R"("createdAtMs":1767605400900,"sortIndex":0}],"currentId":"p","currentByAgent":{},)"
      R"("proxyEnabled":false,"proxyPort":15721,"proxyRunning":false,"failoverEnabled":false,)"
      R"("proxyError":null})");
}

}  // namespace
}  // namespace quilltap::providers::model_provider_store
