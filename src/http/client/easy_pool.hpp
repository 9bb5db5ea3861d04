#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quilltap::http::client_detail {

// Easy handles of finished transfers, reset and kept for the next ones: a handle keeps its
// receive buffer and the rest of its allocations across a reset, which a fresh one would make
// again for every request.
class EasyPool {
 public:
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  // A handle with no option set, or nullptr when curl cannot make one. Any thread.
  CURL* take();

  // Takes back a handle that is in no multi. Any thread.
  void give(CURL* easy);

 private:
  static constexpr std::size_t kMaxSpare = 32;
  std::mutex mutex_;
  std::vector<CURL*> spare_;  // guarded by mutex_
};

}  // namespace quilltap::http::client_detail
