/*
 * Tests the pairing token file, the six-digit pairing code and the checks on an incoming request,
 * with a fake clock that puts ages and time windows exactly on their limits. The file tests load a
 * store from a temporary folder and compare it with what is on disk afterwards. The code and
 * request tests build a store straight from a fixed token and reach its state through with_state,
 * so no file takes part. Misses and spent nonces stay in the store, so the steps within a longer
 * test depend on their order.
 */
#include "lan/pairing_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "fakes/fake_clock.hpp"
#include "json/value.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::lan::pairing_store {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// As long as a generated token, so cutting it or changing its last character gives a near miss of
// realistic size.
const std::string kToken(64, 'a');
constexpr std::int64_t kNowMs = 1'738'310'709'000;  // 2025-01-31T08:05:09Z

TEST(PairingFile, FirstStartWritesFourLines0600AndTheNextKeepsIt) {
  TempDir dir;
  fakes::FakeClock clock(kNowMs);
  const auto path = dir / ".quilltap/pairing.json";
  const auto first = load_pairing_store_at(path, clock);
  // regex_match has to cover the whole string, so a 65th character or an uppercase digit fails.
  EXPECT_TRUE(std::regex_match(first->token(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(read_text(path), "{\n  \"token\": \"" + first->token() +
                                 "\",\n  \"createdAt\": \"2025-01-31T08:05:09Z\"\n}");
  testing_support::expect_owner_only_file(path);
  // Taken before the second load, so that a rewrite with identical content is noticed too. The
  // clock moves on an hour because a newly made record would then carry 09:05:09 as its creation
  // time.
  const auto before = std::filesystem::last_write_time(path);
  clock.advance(std::chrono::hours(1));
  const auto second = load_pairing_store_at(path, clock);
  EXPECT_EQ(second->token(), first->token());
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

// The limit is the token's length: 31 characters are replaced, 32 are kept, even when they are all
// '#'. A createdAt of "t" passes, so the field has to be there but need not be a time, and an
// unknown field such as "x" does no harm. A repeated token key makes the record unusable, although
// each of its two values would be long enough.
TEST(PairingFile, TokensAreKeptOrReplacedByTheStoredRecord) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"31 characters", "{\"token\":\"" + std::string(31, 'x') + "\",\"createdAt\":\"t\"}", false},
      {"32 characters of any kind",
       "{\"token\":\"" + std::string(32, '#') + "\",\"createdAt\":\"t\",\"x\":1}", true},
      {"createdAt missing", "{\"token\":\"" + std::string(40, 'x') + "\"}", false},
      {"token not a text", "{\"token\":5,\"createdAt\":\"t\"}", false},
      {"not JSON", "{\"token\":", false},
      {"token twice",
       "{\"token\":\"" + std::string(40, 'x') + "\",\"token\":\"" + std::string(40, 'y') +
           "\",\"createdAt\":\"t\"}",
       false},
      {"not UTF-8", "{\"token\":\"\xff" + std::string(40, 'x') + "\",\"createdAt\":\"t\"}", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fakes::FakeClock clock(kNowMs);
    const auto path = dir / "pairing.json";
    write_text(path, c.text);
    const auto store = load_pairing_store_at(path, clock);
    // Dereferenced only for the kept cases, since a text such as the cut-off object gives no
    // value.
    const auto stored = json::parse_value(c.text);
    if (c.kept) {
      EXPECT_EQ(store->token(), (*stored)["token"].get<std::string>()) << c.name;
      // A kept file stays as it was byte for byte, unknown fields included.
      EXPECT_EQ(read_text(path), c.text) << c.name;
    } else {
      EXPECT_EQ(store->token().size(), 64u) << c.name;
      // The expected text is built from the token the store now holds, so memory and disk must
      // agree on the replacement.
      EXPECT_EQ(read_text(path), stored_pairing_text(store->token(), "2025-01-31T08:05:09Z"))
          << c.name;
    }
  }
}

TEST(PairingFile, UnparsableFileIsRenamedAside) {
  TempDir dir;
  fakes::FakeClock clock(kNowMs);
  write_text(dir / "pairing.json", "{\"token\":");
  (void)load_pairing_store_at(dir / "pairing.json", clock);
  // The suffix is the clock's reading in milliseconds, here pairing.json.corrupt-1738310709000,
  // and the renamed file still has its old content.
  EXPECT_EQ(read_text(dir / ("pairing.json.corrupt-" + std::to_string(kNowMs))), "{\"token\":");
}

TEST(PairingFile, WriteFailureStillGivesATokenForThisRun) {
  TempDir dir;
  fakes::FakeClock clock(kNowMs);
  // A regular file in the place of the parent folder makes the write fail for root as well, which
  // permission bits would not do.
  write_text(dir / "blocker", "a file where the folder should be");
  const auto store = load_pairing_store_at(dir / "blocker" / "pairing.json", clock);
  EXPECT_EQ(store->token().size(), 64u);
  // The page is told; the LAN still serves this run's token.
  const auto problem = data_folder_problem(*store);
  ASSERT_TRUE(problem.has_value());
  // A failed write is a problem with unreadable set to false. That is why data_folder_unreadable
  // below gives nothing while data_folder_problem has a value.
  EXPECT_FALSE(problem->unreadable);
  EXPECT_EQ(problem->folder, (dir / "blocker").string());
  EXPECT_EQ(data_folder_unreadable(*store), std::nullopt);
}

TEST(PairingFile, AFileThatExistsButCannotBeReadIsNeverWrittenOver) {
  TempDir dir;
  fakes::FakeClock clock(kNowMs);
  const testing_support::UnopenableFile unopenable(dir / "pairing.json");
  // Stops the test if the file could not be set up, as the checks below would then prove nothing.
  ASSERT_TRUE(unopenable.made());
  const auto store = load_pairing_store_at(dir / "pairing.json", clock);
  EXPECT_TRUE(unopenable.intact());
  // One entry in the folder means that no renamed copy, temporary file or new token file was left
  // beside the original.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  const auto reason = data_folder_unreadable(*store);
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("pairing.json"), std::string::npos) << *reason;
  // A later failed write does not hide it.
  report_data_folder_problem(*store, {"/elsewhere", "disk full", false});
  // The folder is still the temporary one and not "/elsewhere": an unreadable file outranks a
  // write problem reported after it.
  EXPECT_EQ(data_folder_problem(*store)->folder, dir.path().string());
  EXPECT_TRUE(data_folder_problem(*store)->unreadable);
}

// On POSIX a plain open of a FIFO for reading waits until a writer appears, so the loader has to
// deal with the file type before it reads, or this test would hang.
TEST(PairingFile, AFifoIsRenamedAsideAndReplaced) {
  TempDir dir;
  fakes::FakeClock clock(kNowMs);
  ASSERT_TRUE(testing_support::make_non_regular_file(dir / "pairing.json"));
  const auto store = load_pairing_store_at(dir / "pairing.json", clock);
  EXPECT_TRUE(testing_support::is_made_non_regular_file(
      dir / ("pairing.json.corrupt-" + std::to_string(kNowMs))));
  EXPECT_NE(read_text(dir / "pairing.json").find(store->token()), std::string::npos);
  // Moving the odd file aside and writing a new one counts as a full success, so no problem is
  // left to report.
  EXPECT_EQ(data_folder_problem(*store), std::nullopt);
}

class PairingCodeTest : public ::testing::Test {
 protected:
  // Must stay above the store, which is constructed from it; members are built in the order of
  // their declaration.
  fakes::FakeClock clock{kNowMs};
  PairingStore store{kToken, clock};

  // Plants a code of a chosen age without going through new_pairing_code. It sets just the code
  // and its creation time, so misses counted earlier remain.
  void set_code(std::string code, std::int64_t created_ms) {
    store.with_state([&](PairingState& s) {
      s.code = std::move(code);
      s.code_created_at = TimePoint(std::chrono::milliseconds(created_ms));
    });
  }
};

TEST_F(PairingCodeTest, CodesAreSixDigitsAndCurrentForUnder600Seconds) {
  EXPECT_FALSE(valid_pairing_code(store));
  EXPECT_FALSE(pairing_code_expiry(store));
  const std::string code = current_or_new_pairing_code(store);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  // While a code is current, asking again returns the same one instead of replacing it.
  EXPECT_EQ(current_or_new_pairing_code(store), code);
  struct Case {
    std::int64_t age_ms;
    // The limit is exclusive: 599,900 ms is still current and 600,000 ms is not. A negative age is
    // a code created ahead of the clock, as after the clock was set back, and it counts as
    // current.
    bool current;
  } cases[] = {{599'900, true}, {600'000, false}, {-5'000'000, true}, {0, true}};
  for (const auto& c : cases) {
    set_code("001234", kNowMs - c.age_ms);
    EXPECT_EQ(valid_pairing_code(store).has_value(), c.current) << c.age_ms;
    // The expiry is the creation time plus 600 seconds, and it is reported for a code that has
    // already run out too.
    EXPECT_EQ(*pairing_code_expiry(store),
              TimePoint(std::chrono::milliseconds(kNowMs - c.age_ms + 600'000)));
  }
  set_code("001234", kNowMs - 600'000);
  // Not compared with "001234", because a random code may happen to be the same; the next check
  // shows that the new one is current.
  EXPECT_NE(current_or_new_pairing_code(store), "");
  EXPECT_TRUE(valid_pairing_code(store).has_value());
}

TEST_F(PairingCodeTest, RedemptionTrimsComparesAndIsSingleUse) {
  const std::string peer = "192.0.2.20";
  set_code("001234", kNowMs - 599'900);
  // Codes are compared as text, so the leading zeros belong to the code and "1234" is a miss.
  EXPECT_FALSE(redeem_pairing_code(store, "1234", peer));
  EXPECT_FALSE(redeem_pairing_code(store, "", peer));
  EXPECT_FALSE(redeem_pairing_code(store, "001235", peer));
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks. The misses above stay
  // below the limit of one peer, so the right code is still taken.
  EXPECT_EQ(redeem_pairing_code(store, " \t001234\u3000", peer), kToken);
  // The successful try just before used the code up.
  EXPECT_FALSE(redeem_pairing_code(store, "001234", peer));

  set_code("001234", kNowMs - 600'000);
  EXPECT_FALSE(redeem_pairing_code(store, "001234", peer));

  set_code("001234", kNowMs);
  const std::string renewed = new_pairing_code(store);
  // The new code can equal the old one by chance, and redeeming it here would then succeed and
  // spend it.
  if (renewed != "001234") {
    EXPECT_FALSE(redeem_pairing_code(store, "001234", peer));
  }
  EXPECT_EQ(redeem_pairing_code(store, renewed, peer), kToken);
}

// Guesses spread over peers that each stay under their share, as many LAN hosts would send.
std::string nth_peer(int i) { return "192.0.2." + std::to_string(1 + i / (kMaxPeerFailures - 1)); }

// With the limits in the test names, 50 overall and five per peer, the first loop sends 49 misses,
// four from each address, so no address is refused on its own account. The next miss comes from a
// new address and is the fiftieth.
TEST_F(PairingCodeTest, FiftyWrongCodesOverallInvalidateTheCurrentCode) {
  set_code("424242", kNowMs);
  for (int i = 0; i < kMaxFailedRedemptions - 1; ++i) {
    EXPECT_FALSE(redeem_pairing_code(store, "000000", nth_peer(i)));
  }
  EXPECT_TRUE(valid_pairing_code(store));
  EXPECT_FALSE(redeem_pairing_code(store, "000001", "198.51.100.1"));
  EXPECT_FALSE(valid_pairing_code(store));
  // The right code from an address without a single miss fails, because the code itself is gone.
  EXPECT_FALSE(redeem_pairing_code(store, "424242", "198.51.100.2"));
  // A new code starts with a clean count.
  const std::string code = new_pairing_code(store);
  // The guess switches to "999998" if the code happens to be "999999", so it is a miss for any
  // code. These 49 misses would pass the limit if the earlier ones still counted.
  for (int i = 0; i < kMaxFailedRedemptions - 1; ++i) {
    (void)redeem_pairing_code(store, code == "999999" ? "999998" : "999999",
                              "203.0.113." + std::to_string(1 + i / (kMaxPeerFailures - 1)));
  }
  EXPECT_EQ(redeem_pairing_code(store, code, "198.51.100.3"), kToken);
}

TEST_F(PairingCodeTest, APeerWithFiveWrongCodesIsRefusedUntilTheOldestIsTenMinutesOld) {
  // Created five minutes ahead, the code lasts until kNowMs + 900,000, while the test ends at
  // 610,000. With kNowMs as its creation time it would expire at 600,000, and the refusals there
  // would have another cause.
  set_code("424242", kNowMs + 300'000);  // valid through the whole test
  const std::string guesser = "192.0.2.20";
  for (int i = 0; i < kMaxPeerFailures; ++i) {
    EXPECT_FALSE(redeem_pairing_code(store, "00000" + std::to_string(i), guesser));
    // Spaces the misses at 0, 10, 20, 30 and 40 seconds, so they leave the ten-minute window one
    // at a time.
    clock.advance(std::chrono::seconds(10));
  }
  const auto failures = [&] {
    return store.with_state([](auto& s) { return s.failed_redemptions; });
  };
  EXPECT_EQ(failures(), kMaxPeerFailures);
  // Refused even with the right code, and the tries reach neither the code nor the count.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(redeem_pairing_code(store, "424242", guesser));
  }
  EXPECT_EQ(failures(), kMaxPeerFailures);
  EXPECT_EQ(valid_pairing_code(store), "424242");
  // Still refused a moment before the first wrong code is ten minutes old.
  clock.set_ms(kNowMs + 599'999);
  EXPECT_FALSE(redeem_pairing_code(store, "424242", guesser));
  // Then one try is back; a wrong one uses it up again.
  clock.set_ms(kNowMs + 600'000);
  // At 600 seconds the miss from second 0 no longer counts, which leaves four. This one makes five
  // again, so the right code on the next line is refused.
  EXPECT_FALSE(redeem_pairing_code(store, "999999", guesser));
  EXPECT_FALSE(redeem_pairing_code(store, "424242", guesser));
  // The overall count went up by one although a miss has aged out for the peer: it does not shrink
  // with time.
  EXPECT_EQ(failures(), kMaxPeerFailures + 1);
  // Now the miss from second 10 has aged out too, which frees the try that the right code needs.
  clock.set_ms(kNowMs + 610'000);
  EXPECT_EQ(redeem_pairing_code(store, "424242", guesser), kToken);
}

TEST_F(PairingCodeTest, OnePeerIsAnIpv4AddressOrAnIpv6Slash64) {
  set_code("424242", kNowMs);
  // The five addresses differ only in their last 64 bits, so their misses add up to one peer's
  // full share.
  const std::string neighbours[] = {"2001:db8:1:2::20", "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
                                    "2001:db8:1:2::30", "2001:db8:1:2::40", "2001:db8:1:2::50"};
  for (const auto& address : neighbours) {
    EXPECT_FALSE(redeem_pairing_code(store, "000000", pairing_peer("[" + address + "]:4000")));
  }
  // A sixth address from the same /64 is refused with the right code, while the next line, from
  // the neighbouring /64, gets the token.
  EXPECT_FALSE(redeem_pairing_code(store, "424242", pairing_peer("[2001:db8:1:2::99]:4001")));
  EXPECT_EQ(redeem_pairing_code(store, "424242", pairing_peer("[2001:db8:1:3::20]:4002")), kToken);

  // The port and brackets are dropped, and an IPv4 address mapped into IPv6 becomes plain IPv4, so
  // a host has one share whichever way its address is written. Text that is not an address, such
  // as "?", is its own key.
  const std::pair<std::string, std::string> keys[] = {
      {"192.0.2.20:51234", "192.0.2.20"},
      {"192.0.2.20", "192.0.2.20"},
      {"[::ffff:192.0.2.20]:51234", "192.0.2.20"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[fe80::1]:80", "fe80::/64"},
      {"?", "?"},
  };
  for (const auto& [peer, key] : keys) {
    EXPECT_EQ(pairing_peer(peer), key) << peer;
  }
}

TEST(PairingText, PercentEncodingAndPairingInfo) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Encoding works on bytes: "é" is C3 A9 in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode("a b&c/é"), "a%20b%26c%2F%C3%A9");
  PairingInfo info;
  info.device_id = "qt_win_1";
  info.device_name = "Desk \"1\"";
  info.host = "192.168.1.2";
  info.port = 8787;
  // Without a code the output has null here, whatever the field holds.
  info.expires_at = "ignored without a code";
  EXPECT_EQ(
      serialize_pairing_info(info),
      R"({"code":null,"expiresAt":null,"url":null,"deviceId":"qt_win_1","deviceName":"Desk \"1\"","host":"192.168.1.2","port":8787})");
  info.code = "012345";
  info.expires_at = "2025-01-31T08:15:09Z";
  info.url = "quilltap://pair?code=012345";
  EXPECT_EQ(
      serialize_pairing_info(info),
      R"({"code":"012345","expiresAt":"2025-01-31T08:15:09Z","url":"quilltap://pair?code=012345","deviceId":"qt_win_1","deviceName":"Desk \"1\"","host":"192.168.1.2","port":8787})");
}

// A number out of range is not an error: 1e-400 becomes 0 and 1e400 infinity. Blanks around the
// number, hexadecimal and "nan(1)" are refused, although strtod accepts leading blanks and the
// other two forms.
TEST(PairingTimestamp, ParsesTheDecimalAndWordForms) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"5", 5.0},
      {"+5", 5.0},
      {"-5.5", -5.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_timestamp(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_timestamp("1e400")));
  EXPECT_TRUE(std::isinf(*parse_timestamp("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_timestamp("INF")));
  // NaN is not equal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(*parse_timestamp("NaN")));
}

class RequestAuthTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock{1'700'000'000'700};  // a fraction into the second
  PairingStore store{kToken, clock};

  // An empty result means that the request is accepted; otherwise it holds the status and message
  // to answer with.
  std::optional<AuthFailure> check(std::string method, std::vector<http::Header> headers) {
    return request_auth(store, method, headers);
  }
  static std::vector<http::Header> full(std::string timestamp, std::string nonce) {
    // The header names differ in case from those in other tests, so these requests also depend on
    // a lookup that ignores case.
    return {{"Authorization", "Bearer " + kToken},
            {"X-Quilltap-Timestamp", std::move(timestamp)},
            {"x-quilltap-nonce", std::move(nonce)}};
  }
  std::size_t nonce_count() {
    return store.with_state([](PairingState& s) { return s.nonces.size(); });
  }
};

TEST_F(RequestAuthTest, BearerTokenCases) {
  // Agrees with the token in 63 of 64 characters, so a comparison that stops early would let it
  // through.
  const std::string wrong_last = kToken.substr(0, 63) + "b";
  struct Case {
    std::vector<http::Header> headers;
    // "missing" also covers a header that cannot be used, such as another scheme or a byte outside
    // ASCII. "Bearer " with one space is missing, but a second space is enough to count as a
    // token, and a wrong one.
    std::optional<std::string> failure;
  } cases[] = {
      {{}, "missing bearer token"},
      {{{"authorization", ""}}, "missing bearer token"},
      {{{"authorization", "Bearer " + kToken}}, std::nullopt},
      {{{"AUTHORIZATION", "bEaReR \t" + kToken + "  "}}, std::nullopt},
      {{{"authorization", "Bearer "}}, "missing bearer token"},
      {{{"authorization", "Bearer  "}}, "invalid token"},
      {{{"authorization", "Basic " + kToken}}, "missing bearer token"},
      {{{"authorization", "Bearer " + kToken + "\x80"}}, "missing bearer token"},
      {{{"authorization", "Bearer " + wrong_last}}, "invalid token"},
      {{{"authorization", "Bearer " + kToken.substr(0, 32)}}, "invalid token"},
      // The first of repeated headers counts.
      {{{"authorization", "Bearer x"}, {"authorization", "Bearer " + kToken}}, "invalid token"},
  };
  for (const auto& c : cases) {
    const auto result = check("GET", c.headers);
    EXPECT_EQ(result ? std::optional(result->message) : std::nullopt, c.failure)
        << (c.headers.empty() ? "<none>" : c.headers[0].value);
    if (result) {
      EXPECT_EQ(result->status, 401u);
    }
  }
  // The accepted GET requests carried no nonce and left none behind. The next line shows that a
  // lowercase "get" is treated the same way.
  EXPECT_EQ(nonce_count(), 0u);
  EXPECT_FALSE(check("get", {{"authorization", "Bearer " + kToken}}));
}

// The window is 120 seconds to either side of 1700000000, ends included. 1700000120.5 is stale
// although it is just 119.8 seconds from the real reading, because the clock's fraction is dropped
// and the request's is not. The rows share one store and run in order: the first spends "a", so
// the last is a replay.
TEST_F(RequestAuthTest, TimestampAndNonceCases) {
  // The clock reads 1700000000.7: the window is centred on the whole second.
  struct Case {
    std::string timestamp;
    std::string nonce;
    std::optional<std::string> failure;
  } cases[] = {
      {"1700000120", "a", std::nullopt},
      {"1699999880", "b", std::nullopt},
      {"1700000120.5", "c", "stale request"},
      {"1699999879.5", "c", "stale request"},
      {"+1700000000", "d", std::nullopt},
      {"1e308", "e", "stale request"},
      {"1e400", "e", "stale request"},
      {"1e-400", "e", "stale request"},
      {"inf", "e", "stale request"},
      {"NaN", "e", "stale request"},
      {"nan(1)", "e", "missing timestamp/nonce"},
      {" 1700000000", "e", "missing timestamp/nonce"},
      {"abc", "e", "missing timestamp/nonce"},
      {"", "e", "missing timestamp/nonce"},
      {"1700000000", "", "missing timestamp/nonce"},
      {"1700000000", "a", "replayed nonce"},
  };
  for (const auto& c : cases) {
    const auto result = check("POST", full(c.timestamp, c.nonce));
    EXPECT_EQ(result ? std::optional(result->message) : std::nullopt, c.failure)
        << c.timestamp << " / " << c.nonce;
  }
  // Refusals did not spend "e": it is accepted now.
  EXPECT_FALSE(check("DELETE", full("1700000000", "e")));
  EXPECT_EQ(check("POST", {{"authorization", "Bearer " + kToken}})->message,
            "missing timestamp/nonce");
  EXPECT_EQ(check("PATCH",
                  {{"authorization", "Bearer " + kToken}, {"x-quilltap-timestamp", "1700000000"}})
                ->message,
            "missing timestamp/nonce");
  // "a" carried the timestamp 1700000120: it is refused up to 1700000240 and accepted after.
  clock.set_ms(1'700'000'240'900);
  // The timestamp is 40 seconds old and thus fresh, so the nonce alone causes the refusal. It is
  // remembered for 120 seconds past its own timestamp rather than past its arrival; otherwise the
  // request stamped 1700000120 could be repeated while still inside the window.
  EXPECT_EQ(check("POST", full("1700000200", "a"))->message, "replayed nonce");
  clock.set_ms(1'700'000'241'000);
  EXPECT_FALSE(check("POST", full("1700000200", "a")));
}

TEST_F(RequestAuthTest, AFullNonceMemoryAnswers429AndForgetsNothing) {
  for (std::size_t i = 0; i < nonce_memory::kMaxNonces; ++i) {
    ASSERT_FALSE(check("POST", full("1700000000", "n" + std::to_string(i))));
  }
  // A new nonce is turned away instead of pushing out an old one, since a forgotten nonce could be
  // replayed while its timestamp is still fresh. "n0" below, the oldest, is still known.
  const auto refused = check("POST", full("1700000000", "one more"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (AuthFailure{429, "too many requests"}));
  EXPECT_EQ(check("POST", full("1700000000", "n0"))->message, "replayed nonce");
  // GET needs no nonce, so reading goes on while the memory is full.
  EXPECT_FALSE(check("GET", {{"authorization", "Bearer " + kToken}}));
  // Once the first of them expire there is room again.
  clock.set_ms(1'700'000'121'000);
  // Nonces stamped 1700000000 are held through 1700000120, so one second later there is space. The
  // refused "one more" was not stored and can be used now.
  EXPECT_FALSE(check("POST", full("1700000121", "one more")));
}

}  // namespace
}  // namespace quilltap::lan::pairing_store
