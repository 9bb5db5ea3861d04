#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "lan/nonce_memory.hpp"
#include "platform/files.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"

namespace quilltap::lan::pairing_store {

using TimePoint = std::chrono::system_clock::time_point;

// Wrong codes overall before the current code is invalidated (the user reveals a new one): a
// guess then succeeds with a chance of at most 1 in 20 000.
inline constexpr int kMaxFailedRedemptions = 50;
// Wrong codes one peer may send within the window; beyond them it is refused until the oldest
// of them is a window old, and its tries reach neither the code nor the overall count.
inline constexpr int kMaxPeerFailures = 5;
inline constexpr std::chrono::seconds kPeerFailureWindow{600};
// Peers remembered at most; beyond it those whose failures are all outside the window go first.
inline constexpr std::size_t kMaxTrackedPeers = 4096;
inline constexpr std::int64_t kCodeLifeSeconds = 600;
inline constexpr double kNonceWindowSeconds = 120;

// A trouble of the data folder that the desktop shows in a banner. `unreadable`: a file of it
// (device.json, pairing.json) exists but cannot be read, and the LAN answers pairing and every
// authenticated route with 503 until a restart can read it; otherwise a file could not be
// written at start (a token or identity that will not outlive this run).
struct DataFolderProblem {
  std::string folder;
  std::string reason;
  bool unreadable = false;
  bool operator==(const DataFolderProblem&) const = default;
};

// What the store's mutex guards.
struct PairingState {
  std::optional<std::string> code;
  std::optional<TimePoint> code_created_at;  // set and cleared together with `code`
  nonce_memory::NonceMemory nonces;
  int failed_redemptions = 0;  // wrong codes against the current code
  // Per peer (pairing_peer), when its recent wrong codes came, oldest first.
  std::map<std::string, std::deque<TimePoint>, std::less<>> peer_failures;
  // The first unreadable file's, else the first failed write's.
  std::optional<DataFolderProblem> data_folder_problem;
};

// The bearer token (fixed for the process life, read without a lock) and, under one mutex, the
// pairing code and the nonce memory. Shared by one handle among the desktop side and every LAN
// API request. Any thread.
class PairingStore {
 public:
  PairingStore(std::string token, util::Clock& clock, nonce_memory::NonceMemory nonces = {})
      : token_(std::move(token)), clock_(clock), state_("pairing store poisoned") {
    state_.with([&](PairingState& s) { s.nonces = std::move(nonces); });
  }

  const std::string& token() const { return token_; }
  util::Clock& clock() const { return clock_; }

  // Runs one step under the mutex; an exception escaping it poisons the store (every later step
  // throws util::PoisonedLock "pairing store poisoned").
  template <typename F>
  decltype(auto) with_state(F&& step) {
    return state_.with(std::forward<F>(step));
  }

 private:
  const std::string token_;
  util::Clock& clock_;
  util::Locked<PairingState> state_;
};

using PairingStoreHandle = std::shared_ptr<PairingStore>;

// Opens the store: keeps a stored token of at least 32 bytes (restricting the file to the owner,
// without rewriting it); otherwise makes a new token and writes pairing.json 0600 through an
// atomic replace (an unparsable file, or anything that is no regular file, is renamed aside
// first). A pairing.json that exists but cannot be read is left as it is: nothing is written,
// the store reports the folder unreadable (error log). A failed write is logged at error level
// and reported as a data folder problem; the new token serves this run. The spent request
// nonces are kept beside it, in kNonceFileName. Never fails.
PairingStoreHandle load_pairing_store_at(const std::filesystem::path& path, util::Clock& clock,
                                         platform::FileOps& ops = platform::real_file_ops());

inline constexpr std::string_view kNonceFileName = "request_nonces.txt";

// The exact four-line text of pairing.json.
std::string stored_pairing_text(std::string_view token, std::string_view created_at);

// 64 lower-case hex characters: two random UUIDv4 without hyphens.
std::string new_token();
// Six digits: the first four bytes of a random UUIDv4, big-endian, modulo 1 000 000.
std::string new_code_text();

// Keeps `problem` unless an unreadable one is already kept (an unreadable one replaces a
// failed write). Any thread.
void report_data_folder_problem(PairingStore& store, DataFolderProblem problem);
std::optional<DataFolderProblem> data_folder_problem(PairingStore& store);
// The reason when the data folder is unreadable: pairing and the authenticated routes answer
// 503 {"error":"data folder unreadable: <reason>","success":false}.
std::optional<std::string> data_folder_unreadable(PairingStore& store);

std::string current_or_new_pairing_code(PairingStore& store);
std::string new_pairing_code(PairingStore& store);
std::optional<std::string> valid_pairing_code(PairingStore& store);
std::optional<TimePoint> pairing_code_expiry(PairingStore& store);
// The valid code with its expiry, both read under one hold of the lock, so they always belong
// to the same code. Nothing when no code is valid.
struct ValidPairingCode {
  std::string code;
  TimePoint expires_at;
};
std::optional<ValidPairingCode> valid_pairing_code_with_expiry(PairingStore& store);
// The token on a match (the code is then used up); nothing otherwise. A peer that sent
// kMaxPeerFailures wrong codes within kPeerFailureWindow gets nothing without its code being
// compared or counted, until the oldest of them leaves the window. After kMaxFailedRedemptions
// wrong codes overall the current code is invalidated. `peer` is a pairing_peer key.
std::optional<std::string> redeem_pairing_code(PairingStore& store, std::string_view submitted,
                                               std::string_view peer);

// The key guesses are counted under for a client at `peer` ("1.2.3.4:5", "[2001:db8::1]:5", or
// an address without a port): an IPv4 address as is (also when mapped into IPv6), an IPv6
// address as its /64 ("2001:db8:1:2::/64"), since one host holds a whole /64. Text that is no
// address is its own key.
std::string pairing_peer(std::string_view peer);

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

struct PairingInfo {
  std::optional<std::string> code;
  std::optional<std::string> expires_at;  // RFC 3339, whole seconds, "Z"
  std::optional<std::string> url;
  std::string device_id;
  std::string device_name;
  std::string host;
  std::uint16_t port = 0;
};
// Compact JSON, keys code, expiresAt, url, deviceId, deviceName, host, port; absent is null.
std::string serialize_pairing_info(const PairingInfo& info);

// Authentication failure: status (401, or 429 while the nonce memory is full) and the message.
struct AuthFailure {
  unsigned status = 401;
  std::string message;
  bool operator==(const AuthFailure&) const = default;
};

// Parses a request timestamp: optional sign, digits with optional fraction, optional exponent,
// or inf / infinity / nan in any case. Nothing when it does not parse.
std::optional<double> parse_timestamp(std::string_view text);

// The check behind every authenticated LAN route: bearer token (any letter case of the scheme,
// constant-time compare); for methods other than GET also the timestamp window and a nonce that
// is refused again until its timestamp is out of the window ("replayed nonce"), or 429 "too many
// requests" while kMaxNonces are live. Success changes nothing but the nonce memory. Any thread.
std::optional<AuthFailure> request_auth(PairingStore& store, std::string_view method,
                                        std::span<const http::Header> headers);

}  // namespace quilltap::lan::pairing_store
