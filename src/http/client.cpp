#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

#include "http/client/context_waits.hpp"
#include "http/client/easy_pool.hpp"
#include "http/client/multi.hpp"
#include "http/client/request.hpp"
#include "http/client/transfer.hpp"
#include "util/text.hpp"

// The client over its private parts in client/: request shaping (request), the easy-handle pool
// (easy_pool), the per-context waits (context_waits), one transfer and its body (transfer), and
// the curl multi driven on Asio (multi).
namespace quilltap::http {

namespace asio = boost::asio;
using client_detail::apply_common;
using client_detail::build_header_list;
using client_detail::ContextWaits;
using client_detail::ContextWaitState;
using client_detail::describe;
using client_detail::EasyPool;
using client_detail::global_init;
using client_detail::HeadParser;
using client_detail::make_transfer_body;
using client_detail::Multi;
using client_detail::Strand;
using client_detail::Transfer;
using client_detail::upstream_error;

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
  auto body = make_transfer_body(t);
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
