#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/lent_socket.hpp"
#include "platform/network.hpp"
#include "util/text.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using Completion = asio::any_completion_handler<void(boost::system::error_code)>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error upstream_error(std::string message) { return make_error("upstream", std::move(message)); }

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (util::ascii_lower(h.name) == name) {
      return true;
    }
  }
  return false;
}

// The header list exactly as given, plus blanks that stop curl from adding its own defaults.
curl_slist* build_header_list(const ClientRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    // "Name:" would tell curl to remove the header; "Name;" sends it with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_header(request.headers, "accept")) {
    list = curl_slist_append(list, "Accept:");
  }
  if (!has_header(request.headers, "expect")) {
    list = curl_slist_append(list, "Expect:");
  }
  if (!has_header(request.headers, "content-type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  return list;
}

// Collects the head of the final (non-1xx) answer from curl's header lines.
struct HeadParser {
  unsigned status = 0;
  std::vector<Header> headers;
  bool done = false;

  void line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (text.substr(0, 5) == "HTTP/") {
      status = 0;
      headers.clear();
      const auto space = text.find(' ');
      if (space != std::string_view::npos) {
        unsigned code = 0;
        for (std::size_t i = space + 1; i < text.size() && i < space + 4; ++i) {
          if (text[i] < '0' || text[i] > '9') {
            break;
          }
          code = code * 10 + static_cast<unsigned>(text[i] - '0');
        }
        status = code;
      }
      return;
    }
    if (text.empty()) {
      // The end of a head; informational answers are followed by the real one.
      if (status >= 200 || status == 101 || status == 0) {
        done = true;
      }
      return;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    headers.push_back({std::string(text.substr(0, colon)), std::string(value)});
  }
};

void apply_common(CURL* easy, const ClientRequest& request, const ClientOptions& options,
                  curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Through an HTTP(S) proxy from the environment the proxy's own answer to CONNECT ("200
  // Connection established") would reach the head parser as the provider's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  }
  // An empty body of a method that carries one still goes out with "Content-Length: 0":
  // without a length or a chunked body a server cannot tell where the request ends.
  const std::string& body = request.payload();
  const bool sends_body = !body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || sends_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
}

std::string describe(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') {
    return buffer;
  }
  return curl_easy_strerror(code);
}

using Strand = asio::strand<asio::any_io_executor>;

// Easy handles of finished transfers, reset and kept for the next ones: a handle keeps its
// receive buffer and the rest of its allocations across a reset, which a fresh one would make
// again for every request.
class EasyPool {
 public:
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (CURL* easy : spare_) {
      curl_easy_cleanup(easy);
    }
  }

  // A handle with no option set, or nullptr when curl cannot make one. Any thread.
  CURL* take() {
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

  // Takes back a handle that is in no multi. Any thread.
  void give(CURL* easy) {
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

 private:
  static constexpr std::size_t kMaxSpare = 32;
  std::mutex mutex_;
  std::vector<CURL*> spare_;  // guarded by mutex_
};

// Completes a stored coroutine wait on its own executor.
struct Waiter {
  // Declared first, so it is released last: after the executor copy below is gone.
  std::shared_ptr<void> hold;
  Completion handler;
  asio::any_io_executor executor;
};

void complete(Waiter waiter, boost::system::error_code ec) {
  // The hold ends only after both the posted handler and this thread's executor copy are gone:
  // from then on nothing here touches the waiter's execution context.
  std::shared_ptr<void> hold = std::move(waiter.hold);
  {
    const asio::any_io_executor executor = std::move(waiter.executor);
    // Deferred: from a thread of the waiter's own context (the multi's strand runs there) it
    // goes to that thread's own queue, so the reader resumes where the data arrived instead of
    // waking another thread; from any other thread it is an ordinary post.
    asio::defer(executor, [handler = std::move(waiter.handler), ec, hold]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.clear();
      }
      std::move(handler)(ec);
      hold.reset();
    });
  }
}

}  // namespace

struct Transfer;
class Multi;

// The transfers awaited from one execution context and the waits of that context still held by
// any client: a parked wait, or a completion posted and not yet run. Shared with the holds, so a
// hold may end after its context has gone (a context that simply ran out of work).
struct ContextWaitState {
  std::mutex mutex;
  // Set together with `closed`; read without the lock by the fast paths, which then take the
  // locked path that refuses.
  std::atomic<bool> closing{false};
  // Guarded by mutex.
  bool closed = false;  // set by cancel_transfers_of: every later send or wait fails at once
  std::size_t holds = 0;
  std::vector<std::weak_ptr<Transfer>> transfers;
  std::size_t prune_at = 64;
  // The multis driven on this context; they let go of it when it shuts down.
  std::vector<std::weak_ptr<Multi>> multis;
  std::condition_variable released;

  static std::shared_ptr<void> hold_locked(const std::shared_ptr<ContextWaitState>& state) {
    ++state->holds;
    return std::shared_ptr<void>(nullptr, [state](void*) {
      std::lock_guard lock(state->mutex);
      if (--state->holds == 0) {
        state->released.notify_all();
      }
    });
  }

  void track_locked(const std::shared_ptr<Transfer>& t);

  // A multi is listed once however often it comes back to this context: the list stays as long
  // as the number of multis, not the number of transfers they drove here.
  void add_multi_locked(const std::weak_ptr<Multi>& multi) {
    std::erase_if(multis, [](const std::weak_ptr<Multi>& m) { return m.expired(); });
    const bool listed =
        std::any_of(multis.begin(), multis.end(), [&](const std::weak_ptr<Multi>& m) {
          return !m.owner_before(multi) && !multi.owner_before(m);
        });
    if (!listed) {
      multis.push_back(multi);
    }
  }
};

// One per execution context (an asio service), shared by every client.
class ContextWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ContextWaits(asio::execution_context& context) : service(context), context_(context) {}

  static std::shared_ptr<ContextWaitState> of(asio::execution_context& context) {
    return asio::use_service<ContextWaits>(context).state_;
  }

 private:
  void shutdown() override;
  asio::execution_context& context_;
  const std::shared_ptr<ContextWaitState> state_ = std::make_shared<ContextWaitState>();
};

asio::execution_context::id ContextWaits::id;

// One transfer, shared by the multi that drives it and the reader.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ClientRequest request;
  // Set up by send; from then on touched only through the multi's strand.
  CURL* easy = nullptr;
  bool in_multi = false;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::size_t max_buffered = 0;
  // Set by send before the transfer is shared; never changed.
  std::shared_ptr<EasyPool> easies;
  std::shared_ptr<Multi> multi;
  std::shared_ptr<ContextWaitState> waits;  // of the context that sent it
  const asio::execution_context* context = nullptr;

  std::mutex mutex;
  // Guarded by mutex.
  HeadParser head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool finished = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<Waiter> waiter;
  // The multi's strand while the transfer is in it; dropped when it finishes, so that nothing
  // holds on to the context afterwards.
  std::optional<Strand> strand;

  // The context state this transfer is tracked by; guarded by that one's mutex.
  const ContextWaitState* tracked_by = nullptr;

  // Touched only on the multi's strand (inside curl's callbacks or beside them).
  int attempts = 0;            // requests curl was about to send, its own retries included
  bool opened_socket = false;  // a connection was opened for the current attempt
  bool resend_fresh = false;   // a reused connection died before any byte: send again, fresh
  bool sent_fresh = false;     // that one resend has happened

  ~Transfer() {
    if (easy != nullptr) {
      easies->give(easy);
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
    }
  }

  // Whether a wait for the head (or the next piece) can complete now. Call with mutex held.
  bool head_ready_locked() const { return head.done || finished; }
  bool body_ready_locked() const { return !chunks.empty() || finished; }

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    if (waiter) {
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      complete(std::move(w), {});
      lock.lock();
    }
  }

  // Drops the transfer: its connection is closed, not reused. Any thread; idempotent.
  void cancel();
  // Lets a paused transfer go on. Any thread.
  void resume();

  // Takes the parked wait, if any, and completes it with operation_aborted.
  void abort_wait() {
    std::unique_lock lock(mutex);
    if (waiter) {
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      complete(std::move(w), asio::error::operation_aborted);
    }
  }

  template <typename Ready>
  asio::awaitable<void> wait(Ready ready) {
    asio::any_io_executor current = co_await asio::this_coro::executor;
    asio::execution_context& current_context = asio::query(current, asio::execution::context);
    if (&current_context == context && !waits->closing.load(std::memory_order_acquire)) {
      // What is already here is taken without parking: no hand-off through the queue.
      std::lock_guard lock(mutex);
      if (ready(*this)) {
        co_return;
      }
    }
    auto self = shared_from_this();
    // Tracked, so the awaiting context keeps running while only the transfer has work.
    asio::any_io_executor executor =
        asio::prefer(std::move(current), asio::execution::outstanding_work.tracked);
    std::shared_ptr<ContextWaitState> state =
        &current_context == context ? waits : ContextWaits::of(current_context);
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [self, ready, executor, state](auto handler) {
      // The context's lock is held until the wait is parked, so cancel_transfers_of sees it.
      std::unique_lock gate(state->mutex);
      std::shared_ptr<void> hold = ContextWaitState::hold_locked(state);
      if (state->closed) {
        gate.unlock();
        self->cancel();
        complete(Waiter{std::move(hold), Completion(std::move(handler)), executor},
                 asio::error::operation_aborted);
        return;
      }
      state->track_locked(self);
      std::unique_lock lock(self->mutex);
      if (ready(*self)) {
        lock.unlock();
        gate.unlock();
        complete(Waiter{std::move(hold), Completion(std::move(handler)), executor}, {});
        return;
      }
      // The type-erased handler puts its own cancellation state into the awaiting
      // coroutine's slot, so the handler that drops this wait goes into that one.
      Completion completion(std::move(handler));
      auto slot = completion.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Transfer>(self)](asio::cancellation_type) {
          if (auto t = weak.lock()) {
            t->abort_wait();
          }
        });
      }
      self->waiter.emplace(Waiter{std::move(hold), std::move(completion), executor});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  }
};

// One curl multi handle (and with it one pool of connections), driven by the socket and timer
// callbacks of curl on the execution context whose coroutines use it, so a transfer never
// changes threads. It is bound to one context at a time, through a strand there (a context may
// be run by several threads), and lets go of it once it has no transfer left, so that a context
// that has nothing else to do runs out of work; the next context that sends takes it over, pool
// included.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(long max_connects) : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Multi() {
    // Only reached once no transfer is left (the client's contract); nothing may call back now.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
    }
    drop_binding();
    curl_multi_cleanup(multi_);
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Takes this multi for one more transfer from `context` when it is driven there (or, with
  // `idle_ok`, driven nowhere) and returns the strand to start it on. Any thread.
  std::optional<Strand> take(asio::execution_context& context, const asio::any_io_executor& ex,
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
      std::lock_guard w(waits->mutex);
      waits->add_multi_locked(weak_from_this());
    }
    return strand_;
  }

  // On the strand.
  void start(const std::shared_ptr<Transfer>& t) {
    bool cancelled = false;
    {
      std::lock_guard lock(t->mutex);
      cancelled = t->cancelled;
    }
    if (cancelled) {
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

  // On the strand.
  void drop(const std::shared_ptr<Transfer>& t) {
    if (t->in_multi) {
      finish(t, "transfer cancelled");
    }
    settle();
  }

  // On the strand.
  void resume(const std::shared_ptr<Transfer>& t) {
    if (t->in_multi) {
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      collect_done();
    }
    settle();
  }

  // The context is shutting down (its threads have stopped): every transfer still driven on it
  // ends, and the multi lets go of it.
  void abandon(const asio::execution_context& context) {
    {
      std::lock_guard lock(mutex_);
      if (context_ != &context) {
        return;
      }
    }
    for (auto& [easy, t] : std::unordered_map<CURL*, std::shared_ptr<Transfer>>(active_)) {
      finish(t, "client stopped");
    }
    settle();
  }

  // A socket curl has just made for a connection of this multi (the transfer is the opener).
  static int on_new_socket(void* user, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(user);
    t->opened_socket = true;
    t->multi->sockets_.insert(fd);
    return CURL_SOCKOPT_OK;
  }

  // Every connection's socket is closed here (the multi that made it is the closer).
  static int on_close_socket(void* user, curl_socket_t fd) {
    static_cast<Multi*>(user)->sockets_.erase(fd);
    return platform::close_socket(fd);
  }

  // Called each time curl is about to send the request on a connection. A second call means
  // curl is retrying: the reused connection of the first attempt died before any byte of the
  // answer came. Left alone, curl would go through the pooled connections one after another,
  // each likely as stale as the first. Instead the pool is dropped and the request sent once
  // more on a fresh connection (a retry that already got one goes on).
  static int on_prereq(void* user, char*, char*, int, int) {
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

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::unique_lock lock(t->mutex);
    const bool was_done = t->head.done;
    t->head.line(std::string_view(data, size * count));
    if (!was_done && t->head.done) {
      t->wake_locked(lock);
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::unique_lock lock(t->mutex);
    if (t->cancelled) {
      return 0;
    }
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

 private:
  // What one binding to a context consists of; its handlers hold it and check `live`, which is
  // touched only on its own strand.
  struct Binding {
    explicit Binding(const Strand& s) : strand(s), timer(s) {}
    Strand strand;
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> armed;  // the timer's pending wait
    bool kicked = false;                                         // a post for "now" is pending
    bool live = true;
  };
  // One socket curl asked to watch. The descriptor is only lent: curl closes the socket.
  struct Watch {
    Watch(const Strand& s, curl_socket_t socket) : fd(socket), descriptor(s) {}
    curl_socket_t fd;
    platform::LentSocket descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool live = true;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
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
    w->what = what;
    self->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Multi*>(user)->plan_timeout(timeout_ms);
    return 0;
  }

  // Sets the wait for curl's next timeout. "Now" is a deferred call on the strand, not a timer; a
  // timer already set for an earlier time is left alone (it fires early and on_timeout asks curl
  // again), so the timeouts every transfer sets cost no timer change (and no system call).
  void plan_timeout(long timeout_ms) {
    if (!binding_ || timeout_ms < 0) {
      return;
    }
    Binding& b = *binding_;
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
    if (b.armed && *b.armed <= at) {
      return;
    }
    b.armed = at;
    b.timer.expires_at(at);
    b.timer.async_wait(
        [self = shared_from_this(), binding = binding_](boost::system::error_code ec) {
          if (ec || !binding->live) {
            return;
          }
          binding->armed.reset();
          self->on_timeout();
        });
  }

  void on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_done();
    // curl reports its next timeout only when that changes: after a wait that came early, ask.
    long next = -1;
    curl_multi_timeout(multi_, &next);
    plan_timeout(next);
    settle();
  }

  static void release(Watch& w) {
    w.live = false;
    if (w.descriptor.is_open()) {
      // Ends its waits (operation_aborted) and leaves the socket to curl.
      (void)w.descriptor.release();
    }
  }

  void arm(const std::shared_ptr<Watch>& w) {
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

  void on_ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int wanted,
                int select) {
    if (ec == asio::error::operation_aborted || !w->live) {
      return;
    }
    if ((w->what & wanted) != 0) {
      int running = 0;
      curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : select, &running);
      collect_done();
    }
    if (w->live) {
      arm(w);
    }
    settle();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      const auto found = active_.find(msg->easy_handle);
      if (found == active_.end()) {
        continue;
      }
      auto t = found->second;
      const CURLcode code = msg->data.result;
      if (code == CURLE_ABORTED_BY_CALLBACK && t->resend_fresh && resend(t)) {
        continue;
      }
      finish(t, code == CURLE_OK ? std::nullopt
                                 : std::optional<std::string>(describe(code, t->error_buffer)));
    }
  }

  // Ends every pooled connection at once: curl finds each one closed when it next looks at it
  // and drops it without sending anything. Only while the transfer that found the pool stale is
  // the only one here: the sockets of other transfers are not told apart from idle ones.
  void drop_idle_connections() {
    if (active_.size() != 1) {
      return;
    }
    for (const curl_socket_t fd : sockets_) {
      platform::shutdown_socket(fd);
    }
  }

  // Puts a transfer whose stale connection was given up back in, on a fresh connection. False
  // when it cannot go again (cancelled meanwhile, or something of the answer already came).
  bool resend(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(t->mutex);
      if (t->cancelled || t->head.done || !t->head.headers.empty() || t->head.status != 0) {
        return false;
      }
    }
    t->resend_fresh = false;
    t->sent_fresh = true;
    t->attempts = 0;
    t->error_buffer[0] = '\0';
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi_, t->easy) == CURLM_OK;
  }

  void finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error) {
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
      if (!t->error) {
        t->error = std::move(error);
      }
      strand = std::move(t->strand);
      t->strand.reset();
      t->wake_locked(lock);
    }
    if (t->waits->closing.load(std::memory_order_acquire)) {
      std::lock_guard lock(t->waits->mutex);
      t->waits->released.notify_all();
    }
    std::lock_guard lock(mutex_);
    --users_;
  }

  // Lets go of the context once no transfer is left. Last thing each handler on the strand does:
  // from the moment the lock is released another context may take the multi.
  void settle() {
    std::lock_guard lock(mutex_);
    if (users_ != 0 || context_ == nullptr) {
      return;
    }
    drop_binding();
    context_ = nullptr;
    strand_.reset();
  }

  void drop_binding() {
    for (auto& [fd, w] : watches_) {
      release(*w);
    }
    watches_.clear();
    if (binding_) {
      binding_->live = false;
      binding_->timer.cancel();
      binding_.reset();
    }
  }

  CURLM* const multi_;

  std::mutex mutex_;
  // Guarded by mutex_.
  const asio::execution_context* context_ = nullptr;
  std::optional<Strand> strand_;
  std::size_t users_ = 0;  // transfers taken and not finished

  // Touched only on the strand of the current binding (or, with no binding, by take()).
  std::shared_ptr<Binding> binding_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Every socket of this multi's connections, in use or pooled; also touched by curl_multi_cleanup.
  std::unordered_set<curl_socket_t> sockets_;
};

void ContextWaits::shutdown() {
  std::vector<std::shared_ptr<Multi>> live;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->multis) {
      if (auto m = weak.lock()) {
        live.push_back(std::move(m));
      }
    }
    state_->multis.clear();
  }
  for (const auto& m : live) {
    m->abandon(context_);
  }
}

struct HttpClient::Impl {
  ClientOptions options;
  const std::shared_ptr<EasyPool> easies = std::make_shared<EasyPool>();

  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::shared_ptr<Multi>> multis;

  // The multi that drives transfers of `context`, with its strand: the one driven there, else an
  // idle one, else a new one.
  std::pair<std::shared_ptr<Multi>, Strand> take(asio::execution_context& context,
                                                 const asio::any_io_executor& ex,
                                                 const std::shared_ptr<ContextWaitState>& waits) {
    std::lock_guard lock(mutex);
    for (bool idle_ok : {false, true}) {
      for (const auto& m : multis) {
        if (auto strand = m->take(context, ex, waits, idle_ok)) {
          return {m, std::move(*strand)};
        }
      }
    }
    multis.push_back(std::make_shared<Multi>(64L));
    auto strand = multis.back()->take(context, ex, waits, true);
    return {multis.back(), std::move(*strand)};
  }
};

void Transfer::cancel() {
  std::optional<Strand> s;
  {
    std::lock_guard lock(mutex);
    if (finished || cancelled) {
      return;
    }
    cancelled = true;
    s = strand;
  }
  if (s) {
    // Inline when the caller already runs on the context and the strand is free.
    asio::dispatch(*s, [t = shared_from_this()] { t->multi->drop(t); });
  }
}

void Transfer::resume() {
  std::optional<Strand> s;
  {
    std::lock_guard lock(mutex);
    s = strand;
  }
  if (s) {
    asio::dispatch(*s, [t = shared_from_this()] { t->multi->resume(t); });
  }
}

void ContextWaitState::track_locked(const std::shared_ptr<Transfer>& t) {
  if (t->tracked_by == this) {
    return;
  }
  t->tracked_by = this;
  if (transfers.size() >= prune_at) {
    std::erase_if(transfers, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
    prune_at = std::max<std::size_t>(64, transfers.size() * 2);
  }
  transfers.push_back(t);
}

namespace {

class TransferBody final : public ClientBody {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
  ~TransferBody() override { cancel(); }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    co_await t_->wait([](Transfer& t) { return t.body_ready_locked(); });
    std::unique_lock lock(t_->mutex);
    co_return take_locked(lock);
  }

  std::optional<Result<std::optional<std::string>>> take_ready() override {
    std::unique_lock lock(t_->mutex);
    if (!t_->body_ready_locked()) {
      return std::nullopt;
    }
    return take_locked(lock);
  }

  void cancel() override { t_->cancel(); }

 private:
  // With the transfer's lock held and its body ready; may let go of the lock.
  Result<std::optional<std::string>> take_locked(std::unique_lock<std::mutex>& lock) {
    if (!t_->chunks.empty()) {
      // Everything buffered goes out as one piece: one wait and one write downstream for what
      // arrived together.
      std::string piece = std::move(t_->chunks.front());
      t_->chunks.pop_front();
      if (!t_->chunks.empty()) {
        piece.reserve(t_->buffered);
        for (const auto& c : t_->chunks) {
          piece += c;
        }
        t_->chunks.clear();
      }
      t_->buffered = 0;
      if (t_->paused) {
        t_->paused = false;
        lock.unlock();
        t_->resume();
      }
      return std::optional<std::string>(std::move(piece));
    }
    if (t_->error) {
      return upstream_error(*t_->error);
    }
    return std::optional<std::string>{};
  }

  std::shared_ptr<Transfer> t_;
};

}  // namespace

asio::awaitable<Result<std::string>> ClientBody::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await next();
    if (!piece.ok()) {
      co_return piece.error();
    }
    if (!piece->has_value()) {
      co_return all;
    }
    all += **piece;
  }
}

const std::string* ClientResponse::header(std::string_view name) const {
  const std::string lower = util::ascii_lower(name);
  for (const auto& h : headers) {
    if (util::ascii_lower(h.name) == lower) {
      return &h.value;
    }
  }
  return nullptr;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  const auto waits = ContextWaits::of(context);
  auto t = std::make_shared<Transfer>();
  {
    // A context whose transfers were cancelled is going away: nothing more goes out for it.
    std::lock_guard lock(waits->mutex);
    if (waits->closed) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    waits->track_locked(t);
  }
  t->request = std::move(request);
  t->max_buffered = impl_->options.max_buffered;
  t->waits = waits;
  t->context = &context;
  t->easies = impl_->easies;
  t->easy = t->easies->take();
  if (t->easy == nullptr) {
    co_return upstream_error("curl_easy_init failed");
  }
  t->header_list = build_header_list(t->request);
  apply_common(t->easy, t->request, impl_->options, t->header_list, t->error_buffer);
  curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, &Multi::on_header);
  curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &Multi::on_body);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
  auto [multi, strand] = impl_->take(context, executor, waits);
  t->multi = std::move(multi);
  t->strand = strand;
  auto body = std::make_shared<TransferBody>(t);
  asio::dispatch(strand, [t] { t->multi->start(t); });
  try {
    co_await t->wait([](Transfer& x) { return x.head_ready_locked(); });
  } catch (const boost::system::system_error&) {
    // The caller gave up on the answer: drop the request and close its connection now.
    body->cancel();
    throw;
  }
  std::unique_lock lock(t->mutex);
  if (!t->head.done) {
    co_return upstream_error(t->error.value_or("connection closed before the answer's head"));
  }
  ClientResponse response;
  response.status = t->head.status;
  response.headers = t->head.headers;
  response.body = std::move(body);
  co_return response;
}

Result<BufferedResponse> HttpClient::fetch(ClientRequest request, std::chrono::milliseconds timeout,
                                           std::size_t max_body) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return upstream_error("curl_easy_init failed");
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = build_header_list(request);
  apply_common(easy, request, impl_->options, headers, error_buffer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  HeadParser head;
  curl_easy_setopt(
      easy, CURLOPT_HEADERFUNCTION,
      +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
        static_cast<HeadParser*>(u)->line(std::string_view(d, s * n));
        return s * n;
      });
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
  struct Sink {
    std::string body;
    std::size_t max = 0;
    bool over = false;
  } sink{{}, max_body, false};
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
        auto* out = static_cast<Sink*>(u);
        if (s * n > out->max - out->body.size()) {
          // A short count ends the transfer with a write error.
          out->over = true;
          return 0;
        }
        out->body.append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  const std::string message = describe(code, error_buffer);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (code != CURLE_OK && !head.done) {
    return upstream_error(message);
  }
  BufferedResponse response{head.status, std::move(head.headers), std::move(sink.body),
                            std::nullopt};
  if (sink.over) {
    response.body_error = fmt::format("body larger than {} bytes", max_body);
  } else if (code != CURLE_OK) {
    response.body_error = message;
  }
  return response;
}

std::size_t listed_multis_for_test(asio::execution_context& context) {
  const auto waits = ContextWaits::of(context);
  std::lock_guard lock(waits->mutex);
  return waits->multis.size();
}

void cancel_transfers_of(asio::execution_context& context) {
  const auto waits = ContextWaits::of(context);
  std::vector<std::shared_ptr<Transfer>> live;
  {
    std::lock_guard lock(waits->mutex);
    waits->closed = true;
    waits->closing.store(true, std::memory_order_release);
    for (const auto& weak : waits->transfers) {
      if (auto t = weak.lock()) {
        live.push_back(std::move(t));
      }
    }
    waits->transfers.clear();
  }
  // The wait goes first: once cancelled, the multi may finish the transfer and wake a parked
  // wait with an ordinary "transfer cancelled" error before it could be aborted.
  for (const auto& t : live) {
    t->abort_wait();
    t->cancel();
  }
  std::unique_lock lock(waits->mutex);
  waits->released.wait(lock, [&] { return waits->holds == 0; });
  // Each transfer leaves its multi on the context's own threads; once all have, nothing of a
  // client is left on the context. Bounded, should those threads have stopped against the rule.
  waits->released.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::all_of(live.begin(), live.end(), [](const std::shared_ptr<Transfer>& t) {
      std::lock_guard inner(t->mutex);
      return t->finished;
    });
  });
}

}  // namespace quilltap::http
