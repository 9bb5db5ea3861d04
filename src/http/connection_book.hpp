#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quilltap::http {

// How many connections a listener keeps open: in all, and from one peer address.
struct ConnectionCaps {
  std::size_t max_connections = 512;
  std::size_t max_per_peer = 512;
};

// `caps` within a process limit of `descriptor_limit` open descriptors: at most half of them
// for one listener's connections (at least one), the rest left to everything else the process
// opens; the share of one address at most the whole. A limit of 0 (unknown) changes nothing.
// Pure.
ConnectionCaps fit_to_descriptors(ConnectionCaps caps, std::uint64_t descriptor_limit);

// The listener's book of its open connections: the peer address of each and since when it has
// waited for a request head (its first, or the next one on a kept-alive connection). It decides
// who gets in, so that connections that never send a head cannot keep real clients out. Any
// thread.
class ConnectionBook {
 public:
  using Id = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Where a newcomer stands.
  struct Admission {
    std::optional<Id> id;  // nothing: refused, close it at once
    // Set when a booked connection was picked to close to make room; the caller calls it
    // (outside any lock of its own).
    std::function<void()> close_other;
  };

  explicit ConnectionBook(ConnectionCaps caps) : caps_(caps) {}

  // Books a connection from `peer` that starts waiting for its first head at `now`. When the peer
  // already holds max_per_peer connections, room is made among its own; when max_connections are
  // open, among all: the connection that has waited longest for a head is picked to close. When
  // none of them waits (all are busy with a request), the newcomer is refused.
  Admission admit(const std::string& peer, TimePoint now);

  // Picks the connection that has waited longest for a request head (the longest idle) to close,
  // when the listener has no descriptor left for a newcomer; nothing when none waits. The caller
  // calls the action (outside any lock of its own).
  std::function<void()> close_longest_idle();

  // Gives a booked connection the action that closes it. Called once by the connection before it
  // reads; false when it was already picked to close (it must close then).
  bool attach(Id id, std::function<void()> close);
  // The connection waits for a request head from `now` on (a wait already running keeps its start).
  void waiting_for_head(Id id, TimePoint now);
  // A head arrived. False when the connection was picked to close meanwhile: it must close.
  bool head_arrived(Id id);
  // Whether the connection is still booked (it has not ended).
  bool booked(Id id) const;
  // The connection ended.
  void remove(Id id);

  // Connections booked and not picked to close.
  std::size_t open() const;

  // The summary of refusals and closings since the last one, when there were some and the last
  // came at least a minute before `now` (or there was none yet): at most one line a minute.
  std::optional<std::string> report(TimePoint now);

 private:
  struct Entry {
    std::string peer;
    std::optional<TimePoint> waiting_since;
    bool closing = false;
    std::function<void()> close;
  };

  // Picks the longest waiting entry (of `peer` only when given); marks it closing.
  std::function<void()> make_room_locked(const std::string* peer);

  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<Id, Entry> entries_;
  std::map<std::string, std::size_t> per_peer_;  // entries not closing, by peer
  std::size_t open_ = 0;                         // entries not closing
  Id next_id_ = 1;
  std::size_t refused_ = 0;
  std::size_t closed_ = 0;
  std::optional<TimePoint> last_report_;
};

}  // namespace quilltap::http
