/*
 * Tells a first use of a request nonce from a repeat, in memory and across restarts. until_
 * answers whether a nonce is live, and by_expiry_ holds the same entries in order of time, so the
 * two must change together. open loads the file and rewrites it; after that remember drops what
 * has expired, checks the nonce, enters it and either appends one record or rewrites the whole
 * file. Records have a fixed length, so the reader steps through the file without looking for line
 * ends.
 */
#include "lan/nonce_memory.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "platform/utf8_path.hpp"

namespace quilltap::lan::nonce_memory {
namespace {

constexpr log::Target kLog("quilltap_lib::lan::pairing_store");

// The layout that record writes and read_record expects: two digits for each of the key's 16
// bytes. A change here makes existing files unreadable.
constexpr std::size_t kHashDigits = 32;
constexpr std::size_t kUntilDigits = 12;
constexpr std::size_t kRecordBytes = kHashDigits + 1 + kUntilDigits + 1;
// The file is rewritten once it holds this many records more than twice the live ones.
constexpr std::size_t kCompactSlack = 1024;

// Accepts lower case only, which is what record writes; an upper-case digit makes the whole record
// invalid.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// One record of the file, or nothing when the bytes are not one.
std::optional<std::pair<NonceMemory::Key, std::int64_t>> read_record(std::string_view bytes) {
  // The size is tested first because the fixed index and back() rely on it.
  if (bytes.size() != kRecordBytes || bytes[kHashDigits] != ' ' || bytes.back() != '\n') {
    return std::nullopt;
  }
  NonceMemory::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_value(bytes[2 * i]);
    const int low = hex_value(bytes[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // The digits "a7" give 10 * 16 + 7 = 167.
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  std::int64_t until = 0;
  for (const char c : bytes.substr(kHashDigits + 1, kUntilDigits)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    until = until * 10 + (c - '0');
  }
  return std::pair{key, until};
}

}  // namespace

NonceMemory::Key NonceMemory::key_of(std::string_view nonce) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Key key{};
  if (EVP_Digest(nonce.data(), nonce.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < key.size()) {
    // Without a digest the memory would mistake nonces for each other; that is no state to
    // answer requests in.
    kLog.error("SHA-256 unavailable");
    std::abort();
  }
  // Only the first 16 of the digest's 32 bytes are kept, which fixes the size of an entry however
  // long the nonce is.
  std::copy(digest, digest + key.size(), key.begin());
  return key;
}

std::string NonceMemory::record(const Key& key, std::int64_t until_seconds) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(kRecordBytes);
  for (const unsigned char b : key) {
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 0x0F]);
  }
  // Room for the blank, twelve digits and the closing zero byte. The clamp below keeps the number
  // within twelve digits, so the record length holds: 1700000000 is written as 001700000000.
  char until[kUntilDigits + 2];
  std::snprintf(until, sizeof until, " %012lld",
                static_cast<long long>(std::clamp<std::int64_t>(until_seconds, 0, 999999999999)));
  line += until;
  line.push_back('\n');
  return line;
}

NonceMemory NonceMemory::open(const std::filesystem::path& path, std::int64_t now_seconds,
                              std::int64_t now_ms, platform::FileOps& ops) {
  NonceMemory memory;
  memory.path_ = path;
  memory.ops_ = &ops;
  auto read = platform::read_file(path);
  if (!read.ok()) {
    kLog.warn("request nonces not read: {}", read.error().message);
  } else if (read->has_value()) {
    const std::string_view text = **read;
    bool unreadable = false;
    // At the end of the text substr returns a shorter piece, which read_record rejects by its
    // size.
    for (std::size_t at = 0; at < text.size(); at += kRecordBytes) {
      const auto bytes = text.substr(at, kRecordBytes);
      const auto entry = read_record(bytes);
      if (!entry) {
        // Only the last record can be cut short by a crash during its append.
        unreadable = unreadable || bytes.size() == kRecordBytes;
        // A bad record is skipped and the good ones after it are still loaded.
        continue;
      }
      // A key already loaded is skipped in both containers: the map would refuse it anyway, but
      // the set would accept it with a different time and the two would no longer match.
      if (entry->second >= now_seconds && !memory.until_.contains(entry->first)) {
        memory.until_.emplace(entry->first, entry->second);
        memory.by_expiry_.emplace(entry->second, entry->first);
      }
    }
    if (unreadable) {
      if (auto moved = platform::rename_aside_corrupt(path, now_ms)) {
        kLog.warn("unreadable {} renamed to {}", platform::path_to_utf8(path),
                  platform::path_to_utf8(*moved));
      }
    }
  }
  // Rewriting now sets the record count and removes a cut-off tail, so the next append starts on a
  // record boundary.
  memory.compact();
  return memory;
}

bool NonceMemory::contains(std::string_view nonce) const { return until_.contains(key_of(nonce)); }

void NonceMemory::forget_expired(std::int64_t now_seconds) {
  // An entry whose time equals now is still live. The set is ordered by time, so the loop can stop
  // at the first live entry; the map goes first because its key is read from the set's entry.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now_seconds) {
    until_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

void NonceMemory::compact() {
  if (!path_) {
    return;
  }
  std::string text;
  text.reserve(until_.size() * kRecordBytes);
  for (const auto& [until, key] : by_expiry_) {
    text += record(key, until);
  }
  if (auto written = platform::write_file_atomic(*path_, text, *ops_); !written) {
    // The record count stays as it was, so a later call to remember can reach the threshold and
    // try again.
    kLog.warn("request nonces not rewritten: {}", written.error().message);
    return;
  }
  file_records_ = until_.size();
}

NonceCheck NonceMemory::remember(std::string_view nonce, std::int64_t until_seconds,
                                 std::int64_t now_seconds, std::size_t cap) {
  forget_expired(now_seconds);
  const Key key = key_of(nonce);
  // Tested before the cap, so a repeat is reported as one even when the memory is full.
  if (until_.contains(key)) {
    return NonceCheck::kReplayed;
  }
  if (until_.size() >= cap) {
    return NonceCheck::kFull;
  }
  until_.emplace(key, until_seconds);
  by_expiry_.emplace(until_seconds, key);
  if (!path_) {
    return NonceCheck::kFresh;
  }
  // The new entry is already in both containers, so the rewrite includes it and takes the place of
  // the append. With 100 live nonces it happens from 2 * 100 + 1024 = 1224 records on.
  if (file_records_ >= 2 * until_.size() + kCompactSlack) {
    compact();
    return NonceCheck::kFresh;
  }
  if (auto appended = platform::append_to_file(*path_, record(key, until_seconds)); !appended) {
    kLog.warn("request nonce not saved: {}", appended.error().message);
    return NonceCheck::kFresh;
  }
  ++file_records_;
  return NonceCheck::kFresh;
}

}  // namespace quilltap::lan::nonce_memory
