/*
 * Checks the stored settings records in both directions. check_golden ties the pretty form of a
 * record to a file and reads it back, while check runs a table of small texts through the reader
 * and returns the accepted records in case order for closer inspection. Between them the tables
 * show which fields are required, how array forms are filled, how duplicates are treated and where
 * an error is reported. The last test covers the enum texts that such records rely on.
 */
#include "records/stored_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quilltap::records {
namespace {

using testing_support::fixture;
using testing_support::read_text;

// Written pretty, the record is byte-equal to its golden file, which reads back to it.
template <class T>
void check_golden(const T& record, const std::string& file) {
  SCOPED_TRACE(file);
  const std::string golden = read_text(fixture("records/" + file));
  // A failed ASSERT leaves this helper but not the test that called it, so the remaining golden
  // files are still checked.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(json::write_pretty(record), golden);
  const auto back = json::read_text<T>(golden);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, record);
}

TEST(StoredSettings, GoldenPrettyFilesAndRoundTrip) {
  // The time is held as text, so the nine fraction digits and the offset come back unchanged.
  check_golden(DeviceIdentity{"qt_win_ab12cd34", "2026-12-15T20:41:07.123456789+08:00"},
               "device_identity.json");
  check_golden(approval_gate::Stored{ApprovalMode::kAskAll, {"rm_rf", "git_reset_hard"}},
               "approval_gate.json");
  check_golden(approval_gate::Stored{ApprovalMode::kSafe, {}}, "approval_gate_empty.json");
  check_golden(
      pairing_store::Stored{"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
                            "2026-12-15T20:41:07Z"},
      "pairing_store.json");
  check_golden(model_prefs::Stored{{{"codex", "gpt-5"}, {"claude-code", "deepseek-chat"}}, {}},
               "model_prefs.json");
  // In memory each path separator is a single backslash, which JSON doubles; the second path adds
  // non-ASCII bytes.
  check_golden(workdir_prefs::Stored{{{"codex", "C:\\Users\\me\\proj"},
                                      {"opencode", "/home/me/\xe4\xbb\xa3\xe7\xa0\x81"}}},
               "workdir_prefs.json");
}

struct Case {
  const char* name;
  std::string input;
  std::string error;  // empty: reads
};

// Uses EXPECT throughout because the fatal ASSERT macros need a function that returns void. T must
// have a default value for the placeholder below. Refusals are compared by message alone, not by
// error code.
template <class T>
std::vector<T> check(const std::vector<Case>& cases) {
  std::vector<T> read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = json::read_text<T>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message;
      // A refused input that should have been read still adds a default record, so later results
      // keep their index and the caller's size check still holds.
      read.push_back(got.ok() ? *got : T{});
    } else {
      EXPECT_FALSE(got.ok());
      // EXPECT does not leave the function, so the message is looked at only when there is an
      // error.
      if (!got.ok()) {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
  }
  return read;
}

TEST(DeviceIdentityRecord, Reading) {
  // Keys may come in either order and unknown ones are skipped. A missing field is noticed at the
  // closing brace: {"device_id":"d"} is 17 characters long, hence column 17. The array form needs
  // both elements.
  const auto read = check<DeviceIdentity>({
      {"array form", R"(["qt_win_1","t"])", ""},
      {"extra key", R"({"created_at":"t","device_id":"d","x":1})", ""},
      {"both missing names the first", "{}", "missing field `device_id` at line 1 column 2"},
      {"second missing", R"({"device_id":"d"})", "missing field `created_at` at line 1 column 17"},
      {"short array", R"(["d"])",
       "invalid length 1, expected struct DeviceIdentity with 2 elements at line 1 column 5"},
      {"number id", R"({"device_id":1,"created_at":"t"})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
  });
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], (DeviceIdentity{"qt_win_1", "t"}));
  EXPECT_EQ(read[1], (DeviceIdentity{"d", "t"}));
}

TEST(ApprovalStoredRecord, Reading) {
  // Both fields are required, and key names are matched by case: Mode is skipped as unknown, so
  // mode is then reported missing at the final brace. An object in place of the mode text must
  // hold null, hence the refusal of 1.
  const auto read = check<approval_gate::Stored>({
      {"repeated code collapses", R"({"mode":"auto","alwaysAllowCodes":["a","a"]})", ""},
      {"one-key object mode", R"({"mode":{"auto":null},"alwaysAllowCodes":[]})", ""},
      {"comment key", R"({"//":"mine","mode":"safe","alwaysAllowCodes":[]})", ""},
      {"array form", R"(["askAll",["b"]])", ""},
      {"capital Auto", R"({"mode":"Auto","alwaysAllowCodes":[]})",
       "unknown variant `Auto`, expected one of `safe`, `askAll`, `auto` at line 1 column 14"},
      {"codes required", R"({"mode":"safe"})",
       "missing field `alwaysAllowCodes` at line 1 column 15"},
      {"Mode is not mode", R"({"Mode":"safe","alwaysAllowCodes":[]})",
       "missing field `mode` at line 1 column 37"},
      {"array with the mode only", R"(["safe"])",
       "invalid length 1, expected struct Stored with 2 elements at line 1 column 8"},
      {"mode object with 1", R"({"mode":{"askAll":1},"alwaysAllowCodes":[]})",
       "invalid type: integer `1`, expected null at line 1 column 19"},
  });
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0], (approval_gate::Stored{ApprovalMode::kAuto, {"a"}}));
  EXPECT_EQ(json::write_compact(read[0]), R"({"mode":"auto","alwaysAllowCodes":["a"]})");
  EXPECT_EQ(read[1].mode, ApprovalMode::kAuto);
  EXPECT_EQ(read[2], (approval_gate::Stored{ApprovalMode::kSafe, {}}));
  // The comment key is tolerated on reading but not kept, so writing the record back loses it.
  EXPECT_EQ(json::write_compact(read[2]), R"({"mode":"safe","alwaysAllowCodes":[]})");
  EXPECT_EQ(read[3], (approval_gate::Stored{ApprovalMode::kAskAll, {"b"}}));
}

TEST(PairingStoredRecord, Reading) {
  const std::string token(64, 'a');
  // The object without createdAt has 76 characters: 64 for the token and 12 for the braces, key,
  // colon and quotes. The error therefore points at its closing brace.
  const auto read = check<pairing_store::Stored>({
      {"both", R"({"token":")" + token + R"(","createdAt":"2026-01-01T00:00:00Z"})", ""},
      {"token without createdAt", R"({"token":")" + token + R"("})",
       "missing field `createdAt` at line 1 column 76"},
      {"token of another type", R"({"token":5,"createdAt":"t"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"short array", R"(["t"])",
       "invalid length 1, expected struct Stored with 2 elements at line 1 column 5"},
  });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].token, token);
}

TEST(ModelPrefsStoredRecord, Reading) {
  // Both maps may be absent, but null does not stand for an empty map, nor for a missing text
  // inside one. The record has two fields, so the third element, at column 8, is trailing text.
  const auto read = check<model_prefs::Stored>({
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"later model wins", R"({"defaultModels":{"codex":"a","codex":"b"}})", ""},
      {"null map", R"({"defaultModels":null})",
       "invalid type: null, expected a map at line 1 column 21"},
      {"null inside", R"({"defaultProviders":{"codex":null}})",
       "invalid type: null, expected a string at line 1 column 33"},
      {"three elements", R"([{},{},{}])", "trailing characters at line 1 column 8"},
  });
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], model_prefs::Stored{});
  EXPECT_EQ(read[1], model_prefs::Stored{});
  EXPECT_EQ(read[2].default_models.at("codex"), "b");
}

TEST(WorkdirPrefsStoredRecord, Reading) {
  const auto read = check<workdir_prefs::Stored>({
      {"windows path", R"({"workdirs":{"codex":"C:\\Users\\me"}})", ""},
      {"empty array", "[]", ""},
      {"two elements", R"([{},{}])", "trailing characters at line 1 column 5"},
  });
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].workdirs.at("codex"), "C:\\Users\\me");
  // The raw literal shows the JSON escape, so its doubled backslashes stand for the single ones in
  // the map.
  EXPECT_EQ(json::write_compact(read[0]), R"({"workdirs":{"codex":"C:\\Users\\me"}})");
}

TEST(DistEntryRecord, ReleaseIndex) {
  // The lts field keeps whatever JSON value it finds: a text, false or even an object. When it is
  // missing it becomes null, in the one-element array form as well. The extra date key is ignored.
  const auto index = json::read_text<std::vector<DistEntry>>(
      R"([{"version":"v22.1.0","lts":"Jod","date":"x"},{"version":"v23.0.0","lts":false},)"
      R"({"version":"v21.0.0"},["v20.0.0"],["v19.0.0",{"a":[1]}]])");
  ASSERT_TRUE(index.ok()) << index.error().message;
  ASSERT_EQ(index->size(), 5u);
  EXPECT_EQ((*index)[0].lts, "Jod");
  EXPECT_EQ((*index)[1].lts, false);
  EXPECT_TRUE((*index)[2].lts.is_null());
  EXPECT_TRUE((*index)[3].lts.is_null());
  EXPECT_EQ((*index)[4].lts, json::Value::parse(R"({"a":[1]})"));
  // The result is dropped because none of the three inputs should be read. One bad entry fails the
  // entire index, and an empty entry array fails because version has no default.
  check<std::vector<DistEntry>>({
      {"entry without version fails the index", R"([{"version":"v1"},{"lts":"x"}])",
       "missing field `version` at line 1 column 29"},
      {"not an array", R"({"version":"v1"})",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"empty entry array", "[[]]",
       "invalid length 0, expected struct DistEntry with 2 elements at line 1 column 3"},
  });
}

TEST(Enumerations, TextsBothWays) {
  EXPECT_EQ(json::enum_text(ApiFormat::kOpenaiResponses), "openai_responses");
  EXPECT_EQ(json::enum_text(AuthStyle::kXApiKey), "x-api-key");
  EXPECT_EQ(json::enum_text(ApprovalMode::kAskAll), "askAll");
  EXPECT_EQ(json::enum_text(RuntimeState::kOffline), "offline");
  EXPECT_EQ(json::enum_text(ProviderCategory::kThirdParty), "third_party");
  EXPECT_EQ(json::enum_from_text<ApprovalMode>("askAll"), ApprovalMode::kAskAll);
  // Matching is exact in case, and a text that is not known gives no value instead of a fallback.
  EXPECT_EQ(json::enum_from_text<ApprovalMode>("askall"), std::nullopt);
  EXPECT_EQ(json::enum_from_text<ProviderCategory>("cn_official"), ProviderCategory::kCnOfficial);
  EXPECT_EQ(json::write_compact(json::to_value(RuntimeState::kStarting)), "\"starting\"");
}

}  // namespace
}  // namespace quilltap::records
