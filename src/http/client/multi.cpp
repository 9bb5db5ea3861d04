/*
 * Runs curl's socket-action interface on an Asio strand of one execution context at a time. take
 * reserves the multi for a transfer, start hands its easy handle to curl, and curl then asks
 * through on_socket and on_timer for socket waits and timeouts, whose handlers feed events back
 * into curl. Headers and body pieces go into the transfer under its own mutex and wake its reader;
 * collect_done picks up ended transfers and finish releases them. The strand guards the curl
 * state, mutex_ the context, strand and user count. Each entry from the strand ends in settle,
 * which unbinds the multi once no user is left.
 */
#include "http/client/multi.hpp"

#include <boost/asio/defer.hpp>
#include <utility>
#include <vector>

#include "platform/network.hpp"

namespace quilltap::http::client_detail {

Multi::Multi(long max_connects) : multi_(curl_multi_init()) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Only reached once no transfer is left (the client's contract); nothing may call back now.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
  }
  drop_binding();
  curl_multi_cleanup(multi_);
}

// Counts the caller as a user before its start has even been dispatched, so settle cannot unbind
// the multi in between. Each successful take is balanced by one finish.
std::optional<Strand> Multi::take(asio::execution_context& context, const asio::any_io_executor& ex,
                                  const std::shared_ptr<ContextWaitState>& waits, bool idle_ok) {
  std::lock_guard lock(mutex_);
  if (context_ == &context) {
    ++users_;
    return strand_;
  }
  if (context_ != nullptr || !idle_ok) {
    return std::nullopt;
  }
  // Idle: nothing of the previous binding is left (it was dropped on its strand when the last
  // transfer went), so it is set up afresh for this context before any handler runs there.
  context_ = &context;
  strand_.emplace(asio::make_strand(ex));
  binding_ = std::make_shared<Binding>(*strand_);
  ++users_;
  {
    // Locks nest here as mutex_, then the waits' mutex; finish must let go of the waits' mutex
    // before it takes mutex_.
    std::lock_guard w(waits->mutex);
    waits->add_multi_locked(weak_from_this());
  }
  return strand_;
}

void Multi::start(const std::shared_ptr<Transfer>& t) {
  bool cancelled = false;
  {
    std::lock_guard lock(t->mutex);
    cancelled = t->cancelled;
  }
  if (cancelled) {
    // The handle never reached curl, but finish must still return it to the pool, wake the reader
    // and give back the count from take.
    finish(t, "transfer cancelled");
  } else {
    curl_easy_setopt(t->easy, CURLOPT_SOCKOPTFUNCTION, &Multi::on_new_socket);
    curl_easy_setopt(t->easy, CURLOPT_SOCKOPTDATA, t.get());
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, &Multi::on_prereq);
    curl_easy_setopt(t->easy, CURLOPT_PREREQDATA, t.get());
    active_.emplace(t->easy, t);
    t->in_multi = true;
    curl_multi_add_handle(multi_, t->easy);
  }
  settle();
}

void Multi::drop(const std::shared_ptr<Transfer>& t) {
  // A transfer outside the multi is either finished or not yet started; finishing it here would
  // return its handle and lower users_ twice.
  if (t->in_multi) {
    finish(t, "transfer cancelled");
  }
  settle();
}

void Multi::resume(const std::shared_ptr<Transfer>& t) {
  if (t->in_multi) {
    // Unpausing can deliver the held piece through on_body before it returns, so the transfer's
    // mutex must not be held here. The transfer may also end in that call, hence the collection
    // after it.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    collect_done();
  }
  settle();
}

void Multi::abandon(const asio::execution_context& context) {
  {
    std::lock_guard lock(mutex_);
    if (context_ != &context) {
      return;
    }
  }
  // Iterates over a copy, because finish erases from active_.
  for (auto& [easy, t] : std::unordered_map<CURL*, std::shared_ptr<Transfer>>(active_)) {
    finish(t, "client stopped");
  }
  settle();
}

int Multi::on_new_socket(void* user, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  t->opened_socket = true;
  t->multi->sockets_.insert(fd);
  return CURL_SOCKOPT_OK;
}

int Multi::on_close_socket(void* user, curl_socket_t fd) {
  static_cast<Multi*>(user)->sockets_.erase(fd);
  return platform::close_socket(fd);
}

// curl calls this once a connection is ready, just before the request goes out on it. A second
// call means curl is repeating the request by itself: it passes if a socket was opened since the
// last call, but a second pooled connection is refused. Then attempts is 2, resend_fresh becomes
// true, and resend starts over with attempts 0 on a new connection. If curl repeats again after
// that, sent_fresh is set, so the abort stands as the transfer's error.
int Multi::on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  ++t->attempts;
  const bool fresh = t->opened_socket;
  t->opened_socket = false;
  if (t->attempts == 1 || (fresh && !t->sent_fresh)) {
    return CURL_PREREQFUNC_OK;
  }
  t->multi->drop_idle_connections();
  // Aborting closes the connection curl picked; the one resend follows once curl reports it.
  t->resend_fresh = !t->sent_fresh;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t Multi::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::unique_lock lock(t->mutex);
  const bool was_done = t->head.done;
  t->head.line(std::string_view(data, size * count));
  // Only the line that completes the head wakes the reader; lines arriving after it do not.
  if (!was_done && t->head.done) {
    t->wake_locked(lock);
  }
  return size * count;
}

std::size_t Multi::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::unique_lock lock(t->mutex);
  if (t->cancelled) {
    // A count short of n makes curl end the transfer with a write error.
    return 0;
  }
  // The limit is checked before the piece is added, so the buffer can pass it by one piece: with a
  // limit of 1000 and 900 buffered, 300 more are taken, and the next piece pauses at 1200. curl
  // keeps a refused piece and delivers it again after resume. An empty queue never pauses, since
  // no read would then be there to resume it.
  if (t->buffered >= t->max_buffered && !t->chunks.empty()) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->head.done) {
    // A body without a blank line after the head (HTTP/0.9-like); take what we have.
    t->head.done = true;
  }
  t->chunks.emplace_back(data, n);
  t->buffered += n;
  t->wake_locked(lock);
  return n;
}

int Multi::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Multi*>(user);
  if (!self->binding_) {
    return 0;
  }
  const auto found = self->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watches_.end()) {
      release(*found->second);
      self->watches_.erase(found);
    }
    return 0;
  }
  std::shared_ptr<Watch> w;
  if (found != self->watches_.end()) {
    w = found->second;
  } else {
    w = std::make_shared<Watch>(self->binding_->strand, fd);
    boost::system::error_code ec;
    platform::lend_socket(w->descriptor, fd, ec);
    if (ec) {
      // Without a watch curl sees no progress here; its own timeouts end the transfer.
      return 0;
    }
    self->watches_.emplace(fd, w);
  }
  // curl reports the full set of wanted directions each time, so it replaces the old one; arm
  // starts only the waits that are missing.
  w->what = what;
  self->arm(w);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* user) {
  static_cast<Multi*>(user)->plan_timeout(timeout_ms);
  return 0;
}

void Multi::plan_timeout(long timeout_ms) {
  if (!binding_ || timeout_ms < 0) {
    return;
  }
  Binding& b = *binding_;
  // curl must not be re-entered from its own callback, so an immediate timeout is deferred to the
  // strand. kicked folds repeated requests into one pending handler.
  if (timeout_ms == 0) {
    if (!b.kicked) {
      b.kicked = true;
      asio::defer(b.strand, [self = shared_from_this(), binding = binding_] {
        if (binding->live) {
          binding->kicked = false;
          self->on_timeout();
        }
      });
    }
    return;
  }
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // An earlier wait is left alone: armed for 100 ms from now and asked for 300, it fires at 100,
  // and on_timeout then asks curl for what remains. A sooner request moves the timer, and the
  // replaced wait returns with an error.
  if (b.armed && *b.armed <= at) {
    return;
  }
  b.armed = at;
  b.timer.expires_at(at);
  b.timer.async_wait([self = shared_from_this(), binding = binding_](boost::system::error_code ec) {
    if (ec || !binding->live) {
      return;
    }
    binding->armed.reset();
    self->on_timeout();
  });
}

void Multi::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_done();
  // curl reports its next timeout only when that changes: after a wait that came early, ask.
  long next = -1;
  curl_multi_timeout(multi_, &next);
  plan_timeout(next);
  settle();
}

void Multi::release(Watch& w) {
  // A handler already queued with success can no longer be cancelled, so it checks this flag
  // before it touches curl.
  w.live = false;
  if (w.descriptor.is_open()) {
    // Ends its waits (operation_aborted) and leaves the socket to curl.
    (void)w.descriptor.release();
  }
}

// Keeps at most one wait per direction. Waits are one-shot, so on_ready calls this again after
// each event.
void Multi::arm(const std::shared_ptr<Watch>& w) {
  if ((w->what & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(platform::LentSocket::wait_read,
                             [self = shared_from_this(), w](boost::system::error_code ec) {
                               w->reading = false;
                               self->on_ready(w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                             });
  }
  if ((w->what & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(platform::LentSocket::wait_write,
                             [self = shared_from_this(), w](boost::system::error_code ec) {
                               w->writing = false;
                               self->on_ready(w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                             });
  }
}

void Multi::on_ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int wanted,
                     int select) {
  if (ec == asio::error::operation_aborted || !w->live) {
    return;
  }
  // A direction curl has since dropped uses up its wait without being reported.
  if ((w->what & wanted) != 0) {
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : select, &running);
    collect_done();
  }
  // The curl call above may have removed this socket through on_socket, so live is checked again
  // before rearming.
  if (w->live) {
    arm(w);
  }
  settle();
}

void Multi::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    const auto found = active_.find(msg->easy_handle);
    if (found == active_.end()) {
      continue;
    }
    // Both are copied out first: finish erases the map entry, and removing the handle from the
    // multi invalidates msg.
    auto t = found->second;
    const CURLcode code = msg->data.result;
    if (code == CURLE_ABORTED_BY_CALLBACK && t->resend_fresh && resend(t)) {
      continue;
    }
    finish(t, code == CURLE_OK ? std::nullopt
                               : std::optional<std::string>(describe(code, t->error_buffer)));
  }
}

void Multi::drop_idle_connections() {
  // With other transfers active, some of these sockets may be carrying them. With one, the rest
  // are idle and its own is about to be aborted. Shutting down rather than closing leaves curl to
  // close each through on_close_socket.
  if (active_.size() != 1) {
    return;
  }
  for (const curl_socket_t fd : sockets_) {
    platform::shutdown_socket(fd);
  }
}

bool Multi::resend(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    // Once any part of an answer has been parsed, a second request would mix two answers in one
    // head.
    if (t->cancelled || t->head.done || !t->head.headers.empty() || t->head.status != 0) {
      return false;
    }
  }
  t->resend_fresh = false;
  t->sent_fresh = true;
  t->attempts = 0;
  t->error_buffer[0] = '\0';
  // Removing and adding the handle restarts the request; active_ and in_multi stay as they are,
  // since the transfer has not ended.
  curl_multi_remove_handle(multi_, t->easy);
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  return curl_multi_add_handle(multi_, t->easy) == CURLM_OK;
}

void Multi::finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error) {
  // The handle must leave the multi before the pool resets it or gives it to another transfer.
  if (t->in_multi) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    t->in_multi = false;
  }
  t->easies->give(t->easy);
  t->easy = nullptr;
  std::optional<Strand> strand;
  {
    std::unique_lock lock(t->mutex);
    t->finished = true;
    // An error recorded earlier wins over this one.
    if (!t->error) {
      t->error = std::move(error);
    }
    strand = std::move(t->strand);
    t->strand.reset();
    t->wake_locked(lock);
  }
  // cancel_transfers_of checks finished with the waits' mutex held and the transfer's mutex inside
  // it, so this lock is taken only after the transfer's is released. Notifying under it keeps the
  // wake-up from falling between that check and the sleep.
  if (t->waits->closing.load(std::memory_order_acquire)) {
    std::lock_guard lock(t->waits->mutex);
    t->waits->released.notify_all();
  }
  std::lock_guard lock(mutex_);
  --users_;
}

// Kept apart from finish so that the binding survives until the curl calls and loops around it are
// done. curl's pooled connections stay open for the next context.
void Multi::settle() {
  std::lock_guard lock(mutex_);
  if (users_ != 0 || context_ == nullptr) {
    return;
  }
  drop_binding();
  context_ = nullptr;
  strand_.reset();
}

void Multi::drop_binding() {
  for (auto& [fd, w] : watches_) {
    release(*w);
  }
  watches_.clear();
  if (binding_) {
    // Queued handlers hold their own reference to the old binding and see this flag, even if the
    // multi has been bound anew by then.
    binding_->live = false;
    binding_->timer.cancel();
    binding_.reset();
  }
}

}  // namespace quilltap::http::client_detail
