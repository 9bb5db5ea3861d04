#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"

// The request nonces a paired client has spent. Each is refused again until its own request
// timestamp plus the timestamp window has passed, also after a restart: every nonce is kept as
// a fixed-size hash with that time in a file of its own, one record appended per nonce and the
// file rewritten without the expired ones now and then. Not thread-safe: the pairing store's
// mutex guards it.
namespace quilltap::lan::nonce_memory {

// Live nonces at most; at the cap new ones are refused rather than old ones forgotten.
inline constexpr std::size_t kMaxNonces = 16384;

enum class NonceCheck { kFresh, kReplayed, kFull };

class NonceMemory {
 public:
  using Key = std::array<unsigned char, 16>;

  // A memory that keeps nothing on disk.
  NonceMemory() = default;
  // Opens the memory kept in `path`: reads its records, drops those expired at `now_seconds`
  // and rewrites the file with the rest (an unreadable file is renamed aside first). A file
  // that cannot be read or written is logged; the memory then holds what it could read and
  // keeps appending. Never fails.
  static NonceMemory open(const std::filesystem::path& path, std::int64_t now_seconds,
                          std::int64_t now_ms, platform::FileOps& ops = platform::real_file_ops());

  // Spends `nonce` until `until_seconds` (inclusive, Unix seconds) when it is not live already
  // and fewer than `cap` are; the record is on disk before it returns (a failed append is
  // logged: the nonce then holds for this run only).
  NonceCheck remember(std::string_view nonce, std::int64_t until_seconds, std::int64_t now_seconds,
                      std::size_t cap = kMaxNonces);

  // Live nonces (those not yet expired at the last check).
  std::size_t size() const { return until_.size(); }
  bool contains(std::string_view nonce) const;

  // The file's text for these entries: one 46-byte line per nonce, 32 hex digits of the hash,
  // a blank, the last refused second in 12 digits, a line feed.
  static std::string record(const Key& key, std::int64_t until_seconds);
  static Key key_of(std::string_view nonce);

 private:
  void forget_expired(std::int64_t now_seconds);
  void compact();

  std::optional<std::filesystem::path> path_;
  platform::FileOps* ops_ = nullptr;
  std::map<Key, std::int64_t> until_;
  std::set<std::pair<std::int64_t, Key>> by_expiry_;
  std::size_t file_records_ = 0;  // records in the file, live or not
};

}  // namespace quilltap::lan::nonce_memory
