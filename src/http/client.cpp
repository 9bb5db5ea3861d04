#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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
    asio::post(executor, [handler = std::move(waiter.handler), ec, hold]() mutable {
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

// The transfers awaited from one execution context and the waits of that context still held by
// any client: a parked wait, or a completion posted and not yet run. Shared with the holds, so a
// hold may end after its context has gone (a context that simply ran out of work).
struct ContextWaitState {
  std::mutex mutex;
  // Guarded by mutex.
  bool closed = false;  // set by cancel_transfers_of: every later send or wait fails at once
  std::size_t holds = 0;
  std::vector<std::weak_ptr<Transfer>> transfers;
  std::size_t prune_at = 64;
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
};

// One per execution context (an asio service), shared by every client.
class ContextWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ContextWaits(asio::execution_context& context) : service(context) {}

  static std::shared_ptr<ContextWaitState> of(asio::execution_context& context) {
    return asio::use_service<ContextWaits>(context).state_;
  }

 private:
  void shutdown() override {}
  const std::shared_ptr<ContextWaitState> state_ = std::make_shared<ContextWaitState>();
};

asio::execution_context::id ContextWaits::id;

// One transfer, shared by the worker thread and the reader.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ClientRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::size_t max_buffered = 0;
  HttpClient::Impl* owner = nullptr;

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

  // The context state this transfer is tracked by; guarded by that one's mutex.
  const ContextWaitState* tracked_by = nullptr;

  ~Transfer() {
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
    auto self = shared_from_this();
    // Tracked, so the awaiting context keeps running while only the worker thread has work.
    asio::any_io_executor executor =
        asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    std::shared_ptr<ContextWaitState> waits =
        ContextWaits::of(asio::query(executor, asio::execution::context));
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [self, ready, executor, waits](auto handler) {
      // The context's lock is held until the wait is parked, so cancel_transfers_of sees it.
      std::unique_lock gate(waits->mutex);
      std::shared_ptr<void> hold = ContextWaitState::hold_locked(waits);
      if (waits->closed) {
        gate.unlock();
        self->cancel();
        complete(Waiter{std::move(hold), Completion(std::move(handler)), executor},
                 asio::error::operation_aborted);
        return;
      }
      waits->track_locked(self);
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
            std::unique_lock inner(t->mutex);
            if (t->waiter) {
              Waiter h = std::move(*t->waiter);
              t->waiter.reset();
              inner.unlock();
              complete(std::move(h), asio::error::operation_aborted);
            }
          }
        });
      }
      self->waiter.emplace(Waiter{std::move(hold), std::move(completion), executor});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  }
};

struct HttpClient::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  std::thread worker;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<std::shared_ptr<Transfer>> incoming;
  std::deque<std::shared_ptr<Transfer>> resumes;
  std::deque<std::shared_ptr<Transfer>> cancels;
  bool stopping = false;

  // Owned by the worker thread.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  void poke() { curl_multi_wakeup(multi); }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(t));
    }
    poke();
  }
  void request_resume(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      resumes.push_back(std::move(t));
    }
    poke();
  }
  void request_cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      cancels.push_back(std::move(t));
    }
    poke();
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

  void finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    active.erase(t->easy);
    std::unique_lock lock(t->mutex);
    t->easy = nullptr;
    t->finished = true;
    if (!t->error) {
      t->error = std::move(error);
    }
    t->wake_locked(lock);
  }

  void start(const std::shared_ptr<Transfer>& t) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      std::unique_lock lock(t->mutex);
      t->finished = true;
      t->error = "curl_easy_init failed";
      t->wake_locked(lock);
      return;
    }
    t->easy = easy;
    t->header_list = build_header_list(t->request);
    apply_common(easy, t->request, options, t->header_list, t->error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    active.emplace(easy, t);
    curl_multi_add_handle(multi, easy);
  }

  void loop() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> new_ones, to_resume, to_cancel;
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          break;
        }
        new_ones.swap(incoming);
        to_resume.swap(resumes);
        to_cancel.swap(cancels);
      }
      for (auto& t : new_ones) {
        start(t);
      }
      for (auto& t : to_cancel) {
        if (t->easy != nullptr && active.count(t->easy) != 0) {
          finish(t, "transfer cancelled");
        }
      }
      for (auto& t : to_resume) {
        if (t->easy != nullptr && active.count(t->easy) != 0) {
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
          continue;
        }
        const auto found = active.find(msg->easy_handle);
        if (found == active.end()) {
          continue;
        }
        auto t = found->second;
        const CURLcode code = msg->data.result;
        finish(t, code == CURLE_OK ? std::nullopt
                                   : std::optional<std::string>(describe(code, t->error_buffer)));
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : std::unordered_map<CURL*, std::shared_ptr<Transfer>>(active)) {
      finish(t, "client stopped");
    }
  }
};

void Transfer::cancel() {
  {
    std::lock_guard lock(mutex);
    if (finished || cancelled) {
      return;
    }
    cancelled = true;
  }
  owner->request_cancel(shared_from_this());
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
    if (!t_->chunks.empty()) {
      std::string piece = std::move(t_->chunks.front());
      t_->chunks.pop_front();
      t_->buffered -= piece.size();
      if (t_->paused && t_->buffered < t_->max_buffered) {
        t_->paused = false;
        lock.unlock();
        t_->owner->request_resume(t_);
      }
      co_return std::optional<std::string>(std::move(piece));
    }
    if (t_->error) {
      co_return upstream_error(*t_->error);
    }
    co_return std::optional<std::string>{};
  }

  void cancel() override { t_->cancel(); }

 private:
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
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 64L);
  impl_->worker = std::thread([impl = impl_.get()] { impl->loop(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->poke();
  impl_->worker.join();
  curl_multi_cleanup(impl_->multi);
}

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request) {
  {
    // A context whose transfers were cancelled is going away: nothing more goes out for it.
    const auto waits =
        ContextWaits::of(asio::query(co_await asio::this_coro::executor, asio::execution::context));
    std::lock_guard lock(waits->mutex);
    if (waits->closed) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->max_buffered = impl_->options.max_buffered;
  t->owner = impl_.get();
  auto body = std::make_shared<TransferBody>(t);
  impl_->submit(t);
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

void cancel_transfers_of(asio::execution_context& context) {
  const auto waits = ContextWaits::of(context);
  std::vector<std::shared_ptr<Transfer>> live;
  {
    std::lock_guard lock(waits->mutex);
    waits->closed = true;
    for (const auto& weak : waits->transfers) {
      if (auto t = weak.lock()) {
        live.push_back(std::move(t));
      }
    }
    waits->transfers.clear();
  }
  // The wait goes first: once cancelled, the worker may finish the transfer and wake a parked
  // wait with an ordinary "transfer cancelled" error before it could be aborted.
  for (const auto& t : live) {
    t->abort_wait();
    t->cancel();
  }
  std::unique_lock lock(waits->mutex);
  waits->released.wait(lock, [&] { return waits->holds == 0; });
}

}  // namespace quilltap::http
