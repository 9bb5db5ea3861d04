/*
 * Manages the pairing of devices: a lasting token kept in a file, a short-lived code that can be
 * exchanged for it once, and the check of requests against that token. Loading takes the stored
 * token or makes and saves a new one; redeem_pairing_code hands it out for the current code;
 * request_auth compares the bearer header with it and, for methods other than GET, also spends a
 * nonce. Code, failure counts, nonces and folder problem sit in PairingState and are reached
 * through with_state. Helpers ending in _locked expect to be called from inside it.
 */
#include "lan/pairing_store.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "platform/utf8_path.hpp"
#include "records/ids.hpp"
#include "util/text.hpp"
#include "util/times.hpp"

namespace quilltap::lan::pairing_store {
namespace {

constexpr log::Target kLog("quilltap_lib::lan::pairing_store");

// A UUID's 36 characters without its four dashes, which leaves 32 hex digits.
std::string uuid_simple() {
  std::string uuid = records::new_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return uuid;
}

// pairing.json: both keys required, other keys ignored, a repeated key refused.
struct Stored {
  std::string token;
  std::string created_at;
  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &Stored::token, json::kRequired),
                      json::field("createdAt", &Stored::created_at, json::kRequired)};
  }
};

// Nothing when the text does not parse as Stored; the token's length is left to the loader to
// judge.
std::optional<std::string> stored_token(const std::string& text) {
  auto stored = json::read_text<Stored>(text);
  if (!stored.ok()) {
    return std::nullopt;
  }
  return std::move(stored->token);
}

bool is_current_locked(const PairingState& s, TimePoint now) {
  if (!s.code || !s.code_created_at) {
    return false;
  }
  // The age is cut to whole seconds, so a code ends exactly at kCodeLifeSeconds, the moment
  // pairing_code_expiry reports. With a life of, say, 300 s, an age of 299.9 s counts as 299 and
  // passes, while 300 does not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *s.code_created_at);
  return age.count() <= kCodeLifeSeconds - 1;
}

// Replaces whatever code was there and starts its count of wrong tries at zero. The failures kept
// for each peer are left alone, so a new code gives a stopped peer no new tries.
std::string new_code_locked(PairingState& s, TimePoint now) {
  s.code = new_code_text();
  s.code_created_at = now;
  s.failed_redemptions = 0;
  return *s.code;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared in the open; the bytes in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A header value as the check reads it: nothing when missing, empty, or holding a byte other
// than tab and visible ASCII / blank.
std::optional<std::string_view> usable_header(std::span<const http::Header> headers,
                                              std::string_view name) {
  // The first header of that name decides: if its value is unusable, later ones of the same name
  // are not consulted. `name` has to be given in lower case, and the result points into `headers`,
  // which must outlive it.
  for (const auto& h : headers) {
    if (util::ascii_lower(h.name) != name) {
      continue;
    }
    if (h.value.empty()) {
      return std::nullopt;
    }
    for (const unsigned char c : h.value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) {
        return std::nullopt;
      }
    }
    return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops the failures of `peer` that left the window; when too many peers are remembered, also
// every peer whose failures all did, then (still too many) the peers met first in key order.
void forget_old_failures_locked(PairingState& s, std::string_view peer, TimePoint now) {
  const TimePoint cutoff = now - kPeerFailureWindow;
  const auto expire = [&](std::deque<TimePoint>& times) {
    // Times are added at the back as they happen, so the loop can stop at the first one inside the
    // window. A failure exactly one window old is dropped.
    while (!times.empty() && times.front() <= cutoff) {
      times.pop_front();
    }
    return times.empty();
  };
  if (auto it = s.peer_failures.find(peer); it != s.peer_failures.end() && expire(it->second)) {
    s.peer_failures.erase(it);
  }
  // Below the cap only the calling peer's entry is touched; the walk over all peers is kept for a
  // full map.
  if (s.peer_failures.size() < kMaxTrackedPeers) {
    return;
  }
  for (auto it = s.peer_failures.begin(); it != s.peer_failures.end();) {
    it = expire(it->second) ? s.peer_failures.erase(it) : std::next(it);
  }
  // The caller may add one entry afterwards, so the map has to end below the cap and not at it.
  while (s.peer_failures.size() >= kMaxTrackedPeers) {
    s.peer_failures.erase(s.peer_failures.begin());
  }
}

std::int64_t unix_seconds(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The nonces spent under this token's earlier runs, from the file beside pairing.json.
nonce_memory::NonceMemory open_nonces(const std::filesystem::path& pairing_path,
                                      util::Clock& clock) {
  // A bare file name has no parent path and means the current folder.
  const auto folder =
      pairing_path.has_parent_path() ? pairing_path.parent_path() : std::filesystem::path(".");
  const auto stale = platform::remove_stale_temp_files(folder, kNonceFileName);
  for (const auto& removed : stale.removed) {
    kLog.warn("removed the temporary file of an interrupted write: {}",
              platform::path_to_utf8(removed));
  }
  return nonce_memory::NonceMemory::open(folder / kNonceFileName, unix_seconds(clock.now()),
                                         clock.now_ms());
}

}  // namespace

// Only the two strings go through the JSON writer, which quotes and escapes them; the layout
// around them is fixed text that stored_token can read back.
std::string stored_pairing_text(std::string_view token, std::string_view created_at) {
  return "{\n  \"token\": " + json::write_compact(json::Value(std::string(token))) +
         ",\n  \"createdAt\": " + json::write_compact(json::Value(std::string(created_at))) + "\n}";
}

// Gives 64 hex digits, well above the 32 characters the loader demands of a stored token.
std::string new_token() { return uuid_simple() + uuid_simple(); }

std::string new_code_text() {
  const std::string uuid = records::new_uuid_v4();
  // Eight hex digits fill 32 bits exactly, and the remainder lies between 0 and 999999, padded to
  // six digits: 000f4241 is 1000001, which becomes "000001".
  const auto first = static_cast<std::uint32_t>(std::stoul(uuid.substr(0, 8), nullptr, 16));
  char out[8];
  std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(first % 1'000'000u));
  return out;
}

// Returns a usable store on each path. An unreadable file is left alone and a token made for this
// run; a good stored token is kept; a damaged file is renamed aside and replaced; a missing file,
// or one whose token is too short, gets a new token written in its place.
PairingStoreHandle load_pairing_store_at(const std::filesystem::path& path, util::Clock& clock,
                                         platform::FileOps& ops) {
  // Only this file's: the folder is shared with the other stores.
  const auto stale = platform::remove_stale_temp_files(
      path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
      platform::path_to_utf8(path.filename()));
  for (const auto& removed : stale.removed) {
    kLog.warn("removed the temporary file of an interrupted write: {}",
              platform::path_to_utf8(removed));
  }
  for (const auto& error : stale.errors) {
    kLog.warn("temporary file of an interrupted write not removed: {}", error.message);
  }
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto read = platform::read_file(path);
  bool unparsable = false;
  if (!read && read.error().code != platform::kNotRegularFile) {
    // Another user's folder, a permission taken away: the token in it is still the one the
    // phones hold, so nothing may replace it.
    kLog.error("pairing.json exists but cannot be read; nothing is written over it: {}",
               read.error().message);
    // This token is not saved anywhere and no nonce file is opened for it.
    auto store = std::make_shared<PairingStore>(new_token(), clock);
    report_data_folder_problem(*store,
                               {platform::path_to_utf8(folder), read.error().message, true});
    return store;
  }
  // Only the not-a-regular-file error gets this far. What has that name is moved away like a
  // damaged file, so the write below finds the name free.
  if (!read) {
    kLog.warn("{}; it is renamed aside", read.error().message);
    unparsable = true;
  } else if (read->has_value()) {
    if (auto token = stored_token(**read)) {
      // A shorter token is turned down although the file parsed; `unparsable` stays false, so the
      // file is written over and not renamed aside.
      if (token->size() >= 32) {
        (void)platform::restrict_to_owner(path);
        return std::make_shared<PairingStore>(std::move(*token), clock, open_nonces(path, clock));
      }
    } else {
      unparsable = true;
    }
  }
  std::string token = new_token();
  const std::string created_at = util::rfc3339_seconds(clock.now());
  // Has to come before the write, which would otherwise replace the damaged file and lose its
  // content.
  if (unparsable) {
    (void)platform::rename_aside_corrupt(path, clock.now_ms());
  }
  if (path.has_parent_path()) {
    (void)platform::ensure_private_folder(path.parent_path());
  }
  // Made before the write, so that pairing works for this run even when saving fails. The token
  // has moved into the store and is read from there from here on.
  auto store = std::make_shared<PairingStore>(std::move(token), clock, open_nonces(path, clock));
  if (auto written =
          platform::write_file_atomic(path, stored_pairing_text(store->token(), created_at), ops);
      !written) {
    // The message names the file and the cause, never the token.
    kLog.error(
        "pairing token not saved, paired devices will need to pair again after a "
        "restart: {}",
        written.error().message);
    report_data_folder_problem(*store,
                               {platform::path_to_utf8(folder), written.error().message, false});
  } else {
    (void)platform::restrict_to_owner(path);
  }
  return store;
}

void report_data_folder_problem(PairingStore& store, DataFolderProblem problem) {
  store.with_state([&](PairingState& s) {
    // The first problem reported stays, except that an unreadable folder takes the place of a
    // milder one, so data_folder_unreadable does not miss it.
    if (!s.data_folder_problem || (problem.unreadable && !s.data_folder_problem->unreadable)) {
      s.data_folder_problem = std::move(problem);
    }
  });
}

std::optional<DataFolderProblem> data_folder_problem(PairingStore& store) {
  return store.with_state([](PairingState& s) { return s.data_folder_problem; });
}

std::optional<std::string> data_folder_unreadable(PairingStore& store) {
  return store.with_state([](PairingState& s) -> std::optional<std::string> {
    if (s.data_folder_problem && s.data_folder_problem->unreadable) {
      return s.data_folder_problem->reason;
    }
    return std::nullopt;
  });
}

std::string current_or_new_pairing_code(PairingStore& store) {
  const TimePoint now = store.clock().now();
  // Check and creation happen in one step, so two callers at the same time get the same code and
  // do not replace each other's.
  return store.with_state([&](PairingState& s) {
    if (is_current_locked(s, now)) {
      return *s.code;
    }
    return new_code_locked(s, now);
  });
}

// Replaces the code even while the old one is still valid; the old one stops working at once.
std::string new_pairing_code(PairingStore& store) {
  const TimePoint now = store.clock().now();
  return store.with_state([&](PairingState& s) { return new_code_locked(s, now); });
}

// Only looks: when no code is current it returns nothing and creates none.
std::optional<std::string> valid_pairing_code(PairingStore& store) {
  const TimePoint now = store.clock().now();
  return store.with_state([&](PairingState& s) -> std::optional<std::string> {
    if (is_current_locked(s, now)) {
      return s.code;
    }
    return std::nullopt;
  });
}

// Does not look at the age, so the time returned may already have passed.
std::optional<TimePoint> pairing_code_expiry(PairingStore& store) {
  return store.with_state([](PairingState& s) -> std::optional<TimePoint> {
    if (!s.code_created_at) {
      return std::nullopt;
    }
    return *s.code_created_at + std::chrono::seconds(kCodeLifeSeconds);
  });
}

std::optional<ValidPairingCode> valid_pairing_code_with_expiry(PairingStore& store) {
  const TimePoint now = store.clock().now();
  // Code and expiry are read in one step, so a code replaced in between cannot be returned with
  // the other one's time.
  return store.with_state([&](PairingState& s) -> std::optional<ValidPairingCode> {
    if (!is_current_locked(s, now)) {
      return std::nullopt;
    }
    return ValidPairingCode{*s.code, *s.code_created_at + std::chrono::seconds(kCodeLifeSeconds)};
  });
}

std::optional<std::string> redeem_pairing_code(PairingStore& store, std::string_view submitted,
                                               std::string_view peer) {
  const std::string_view code = util::trim(submitted);
  const TimePoint now = store.clock().now();
  // Both flags are set inside with_state and read after it, which keeps the logging out of the
  // locked part.
  bool invalidated = false;
  bool peer_stopped = false;
  auto result = store.with_state([&](PairingState& s) -> std::optional<std::string> {
    forget_old_failures_locked(s, peer, now);
    const auto failures = s.peer_failures.find(peer);
    // A stopped peer is turned away before the code is compared, so even the right code fails. Its
    // try is not recorded, so the window runs from the earlier failures and is not renewed.
    if (failures != s.peer_failures.end() &&
        failures->second.size() >= static_cast<std::size_t>(kMaxPeerFailures)) {
      return std::nullopt;
    }
    // Neither an empty text nor a try without a current code counts as a failure. Past this point
    // `*s.code` is known to be set.
    if (!is_current_locked(s, now) || code.empty()) {
      return std::nullopt;
    }
    if (constant_time_equal(code, *s.code)) {
      // The code is cleared in the same step that hands out the token, so of two devices sending
      // it at once only one succeeds.
      s.code.reset();
      s.code_created_at.reset();
      s.failed_redemptions = 0;
      return store.token();
    }
    auto& times = s.peer_failures[std::string(peer)];
    times.push_back(now);
    // Equality holds only for the failure that reaches the limit.
    peer_stopped = times.size() == static_cast<std::size_t>(kMaxPeerFailures);
    // This count runs over all peers, so wrong tries spread over many addresses still use up the
    // code.
    if (++s.failed_redemptions >= kMaxFailedRedemptions) {
      s.code.reset();
      s.code_created_at.reset();
      s.failed_redemptions = 0;
      invalidated = true;
    }
    return std::nullopt;
  });
  // One line when a peer runs out of tries, none for the refused tries that follow.
  if (peer_stopped) {
    kLog.warn("pairing refused for {} for up to {} s after {} wrong codes", peer,
              kPeerFailureWindow.count(), kMaxPeerFailures);
  }
  if (invalidated) {
    kLog.warn("pairing code invalidated after {} wrong attempts; reveal a new code to pair",
              kMaxFailedRedemptions);
  }
  return result;
}

// Reduces a peer's address to the key its failures are counted under: the whole address for IPv4,
// the first 64 bits for IPv6, where one host can usually pick freely among the addresses of its
// /64. Text that is no address is its own key.
std::string pairing_peer(std::string_view peer) {
  std::string_view address = peer;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // The bracket opens at index 0, so close - 1 is the length of the text inside; a port after
    // the bracket is ignored.
    address = address.substr(1, close == std::string_view::npos ? address.npos : close - 1);
  } else if (const auto colon = address.rfind(':');
             colon != std::string_view::npos && address.find(':') == colon) {
    // Exactly one colon means that a port follows; an IPv6 address without brackets has at least
    // two and stays whole.
    address = address.substr(0, colon);  // IPv4 with a port
  }
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) {
    return std::string(peer);
  }
  // A socket serving both families may report an IPv4 client in mapped form. Turned back, it
  // shares a key with its plain form; left as it is, all mapped addresses would fall into the same
  // /64.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    return parsed.to_string();
  }
  auto bytes = parsed.to_v6().to_bytes();
  // Clears the last 8 of the 16 bytes. Building the address from bytes alone also leaves out a
  // scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Works byte by byte, so a blank becomes %20 and a two-byte UTF-8 letter such as é becomes %C3%A9.
// The unsigned type keeps bytes above 0x7F from becoming negative table indexes.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string serialize_pairing_info(const PairingInfo& info) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? json::write_compact(json::Value(*v)) : std::string("null");
  };
  // Without a code the expiry is written as null even when `info` holds one.
  const bool with_code = info.code.has_value();
  return "{\"code\":" + text(info.code) +
         ",\"expiresAt\":" + (with_code ? text(info.expires_at) : std::string("null")) +
         ",\"url\":" + text(info.url) + ",\"deviceId\":" + text(info.device_id) +
         ",\"deviceName\":" + text(info.device_name) + ",\"host\":" + text(info.host) +
         ",\"port\":" + std::to_string(info.port) + "}";
}

// Checks the whole text by hand before strtod sees it, because strtod alone would also accept
// leading blanks, hexadecimal numbers and trailing text. Infinity and NaN are passed through;
// request_auth refuses them.
std::optional<double> parse_timestamp(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  const std::string word = util::ascii_lower(text.substr(i));
  const bool negative = !text.empty() && text[0] == '-';
  if (word == "inf" || word == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (word == "nan") {
    return std::nan("");
  }
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++digits;
    }
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while ".", "-"
  // and an empty text do not.
  if (digits == 0) {
    return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++exponent_digits;
    }
    // Refuses "1e" and "1e+", of which strtod would read just the 1.
    if (exponent_digits == 0) {
      return std::nullopt;
    }
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  // The grammar above is a subset of what strtod reads; out-of-range values come back as
  // +-HUGE_VAL (infinity) or a value near zero, which is what we want.
  const std::string copy(text);
  errno = 0;
  return std::strtod(copy.c_str(), nullptr);
}

// The nonce is spent in the last step, so only a request with the right token and a timestamp
// inside the window can take up room in the nonce memory.
std::optional<AuthFailure> request_auth(PairingStore& store, std::string_view method,
                                        std::span<const http::Header> headers) {
  const auto authorization = usable_header(headers, "authorization");
  if (!authorization) {
    return AuthFailure{401, "missing bearer token"};
  }
  const std::string lowered = util::ascii_lower(*authorization);
  // "bearer " has seven characters, so eight is the least that leaves anything for a token. The
  // lower-case copy serves only to match the scheme; the token is cut from the original text,
  // whose case matters.
  if (lowered.size() < 8 || lowered.compare(0, 7, "bearer ") != 0) {
    return AuthFailure{401, "missing bearer token"};
  }
  const std::string_view token = util::trim(authorization->substr(7));
  const std::string& expected = store.token();
  // The comparison below reads the same number of bytes from both sides, so the lengths have to
  // match first.
  if (token.empty() || token.size() != expected.size()) {
    return AuthFailure{401, "invalid token"};
  }
  if (CRYPTO_memcmp(token.data(), expected.data(), token.size()) != 0) {
    return AuthFailure{401, "invalid token"};
  }
  // A GET needs the token only, and the method name is matched in any case.
  if (util::ascii_lower(method) == "get") {
    return std::nullopt;
  }
  const auto timestamp_text = usable_header(headers, "x-quilltap-timestamp");
  const auto nonce = usable_header(headers, "x-quilltap-nonce");
  if (!timestamp_text) {
    return AuthFailure{401, "missing timestamp/nonce"};
  }
  const auto timestamp = parse_timestamp(*timestamp_text);
  if (!timestamp || !nonce || nonce->empty()) {
    return AuthFailure{401, "missing timestamp/nonce"};
  }
  const std::int64_t now_seconds = unix_seconds(store.clock().now());
  const double now = static_cast<double>(now_seconds);
  // The window reaches both ways, so a client clock may run ahead as well as behind. The finite
  // test is needed because a comparison with NaN is false and would let it through.
  if (!std::isfinite(*timestamp) || std::fabs(*timestamp - now) > kNonceWindowSeconds) {
    return AuthFailure{401, "stale request"};
  }
  // A replay passes the window check until the whole second after timestamp + window.
  const auto until = static_cast<std::int64_t>(std::floor(*timestamp + kNonceWindowSeconds));
  // With a window of, say, 300 s and a timestamp of 1000.7, `until` is 1300: at 1300 the
  // difference is 299.3 and a repeat would still pass the window, at 1301 it is 300.3 and the
  // request is stale, so the nonce can be forgotten.
  const nonce_memory::NonceCheck check = store.with_state(
      [&](PairingState& s) { return s.nonces.remember(*nonce, until, now_seconds); });
  if (check == nonce_memory::NonceCheck::kReplayed) {
    return AuthFailure{401, "replayed nonce"};
  }
  // The nonce was not entered in this case, so the same request can succeed later if entries
  // expire while its timestamp is still in the window.
  if (check == nonce_memory::NonceCheck::kFull) {
    return AuthFailure{429, "too many requests"};
  }
  return std::nullopt;
}

}  // namespace quilltap::lan::pairing_store
