/*
 * Hands out curl easy handles last in, first out under a mutex, while curl's own init, reset and
 * cleanup run outside it; beyond the cap, a returned handle is freed.
 */
#include "http/client/easy_pool.hpp"

namespace quilltap::http::client_detail {

EasyPool::~EasyPool() {
  for (CURL* easy : spare_) {
    curl_easy_cleanup(easy);
  }
}

CURL* EasyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      CURL* easy = spare_.back();
      spare_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void EasyPool::give(CURL* easy) {
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace quilltap::http::client_detail
