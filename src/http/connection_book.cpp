/*
 * Tracks open connections and decides which new ones fit under a total cap and a per-peer cap. At
 * a cap, admission evicts the connection that has waited longest for a request head, or refuses
 * the newcomer if none is waiting. An evicted entry leaves the counts at once but stays in the
 * map, marked closing, until remove() is called. Close callbacks are handed back to the caller,
 * not run here under the mutex.
 */
#include "http/connection_book.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quilltap::http {
namespace {

constexpr std::chrono::seconds kReportInterval{60};

}  // namespace

// Lets connections use at most half the descriptors: a limit of 1024 caps them at 512, and a limit
// of 1 still allows one. Zero leaves the caps unchanged.
ConnectionCaps fit_to_descriptors(ConnectionCaps caps, std::uint64_t descriptor_limit) {
  if (descriptor_limit == 0) {
    return caps;
  }
  const auto share = static_cast<std::size_t>(std::max<std::uint64_t>(descriptor_limit / 2, 1));
  caps.max_connections = std::min(caps.max_connections, share);
  caps.max_per_peer = std::min(caps.max_per_peer, caps.max_connections);
  return caps;
}

std::function<void()> ConnectionBook::close_longest_idle() {
  std::lock_guard lock(mutex_);
  return make_room_locked(nullptr);
}

// Requires mutex_ to be held. A null peer searches all connections; an empty result means nothing
// could be evicted.
std::function<void()> ConnectionBook::make_room_locked(const std::string* peer) {
  Entry* oldest = nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.closing || !entry.waiting_since || (peer != nullptr && entry.peer != *peer)) {
      continue;
    }
    if (oldest == nullptr || *entry.waiting_since < *oldest->waiting_since) {
      oldest = &entry;
    }
  }
  if (oldest == nullptr) {
    return nullptr;
  }
  oldest->closing = true;
  --open_;
  if (--per_peer_[oldest->peer] == 0) {
    per_peer_.erase(oldest->peer);
  }
  ++closed_;
  // The no-op stands in when attach() has not yet supplied a callback, so the caller can still
  // tell success from an empty function. The later attach() then returns false.
  return oldest->close ? oldest->close : [] {};
}

ConnectionBook::Admission ConnectionBook::admit(const std::string& peer, TimePoint now) {
  std::lock_guard lock(mutex_);
  Admission admission;
  const auto held = per_peer_.find(peer);
  const bool at_share = held != per_peer_.end() && held->second >= caps_.max_per_peer;
  if (at_share || open_ >= caps_.max_connections) {
    // A peer at its share makes room among its own connections only, so it never costs another
    // peer one.
    auto close = make_room_locked(at_share ? &peer : nullptr);
    if (!close) {
      ++refused_;
      return admission;
    }
    admission.close_other = std::move(close);
  }
  const Id id = next_id_++;
  // A new connection counts as waiting from admission, so one that never sends a head can be
  // evicted.
  entries_.emplace(id, Entry{peer, now, false, nullptr});
  ++per_peer_[peer];
  ++open_;
  admission.id = id;
  return admission;
}

bool ConnectionBook::attach(Id id, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing) {
    return false;
  }
  it->second.close = std::move(close);
  return true;
}

void ConnectionBook::waiting_for_head(Id id, TimePoint now) {
  std::lock_guard lock(mutex_);
  // Repeated calls keep the earliest time, so they cannot make a connection look less idle.
  if (auto it = entries_.find(id); it != entries_.end() && !it->second.waiting_since) {
    it->second.waiting_since = now;
  }
}

// Clearing the wait shields the connection from eviction; false means eviction won the race or the
// id is gone.
bool ConnectionBook::head_arrived(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing) {
    return false;
  }
  it->second.waiting_since.reset();
  return true;
}

bool ConnectionBook::booked(Id id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

void ConnectionBook::remove(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  // Eviction already lowered the counts for a closing entry, so lowering them again would
  // undercount.
  if (!it->second.closing) {
    --open_;
    if (--per_peer_[it->second.peer] == 0) {
      per_peer_.erase(it->second.peer);
    }
  }
  entries_.erase(it);
}

std::size_t ConnectionBook::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<std::string> ConnectionBook::report(TimePoint now) {
  std::lock_guard lock(mutex_);
  // Suppressed calls keep the counters, so the next report includes them.
  if ((refused_ == 0 && closed_ == 0) || (last_report_ && now - *last_report_ < kReportInterval)) {
    return std::nullopt;
  }
  std::string busiest = "none";
  std::size_t most = 0;
  for (const auto& [peer, count] : per_peer_) {
    if (count > most) {
      most = count;
      busiest = peer;
    }
  }
  std::string line = fmt::format(
      "connection limits reached: {} refused, {} closed to make room since the last report "
      "({} open of at most {}, at most {} per address; most from {}: {})",
      refused_, closed_, open_, caps_.max_connections, caps_.max_per_peer, busiest, most);
  refused_ = 0;
  closed_ = 0;
  last_report_ = now;
  return line;
}

}  // namespace quilltap::http
