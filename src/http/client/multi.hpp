#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "http/client/context_waits.hpp"
#include "http/client/transfer.hpp"
#include "platform/lent_socket.hpp"

namespace quilltap::http::client_detail {

// One curl multi handle (and with it one pool of connections), driven by the socket and timer
// callbacks of curl on the execution context whose coroutines use it, so a transfer never
// changes threads. It is bound to one context at a time, through a strand there (a context may
// be run by several threads), and lets go of it once it has no transfer left, so that a context
// that has nothing else to do runs out of work; the next context that sends takes it over, pool
// included.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(long max_connects);

  ~Multi();

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Takes this multi for one more transfer from `context` when it is driven there (or, with
  // `idle_ok`, driven nowhere) and returns the strand to start it on. Any thread.
  std::optional<Strand> take(asio::execution_context& context, const asio::any_io_executor& ex,
                             const std::shared_ptr<ContextWaitState>& waits, bool idle_ok);

  // On the strand.
  void start(const std::shared_ptr<Transfer>& t);

  // On the strand.
  void drop(const std::shared_ptr<Transfer>& t);

  // On the strand.
  void resume(const std::shared_ptr<Transfer>& t);

  // The context is shutting down (its threads have stopped): every transfer still driven on it
  // ends, and the multi lets go of it.
  void abandon(const asio::execution_context& context);

  // A socket curl has just made for a connection of this multi (the transfer is the opener).
  static int on_new_socket(void* user, curl_socket_t fd, curlsocktype);

  // Every connection's socket is closed here (the multi that made it is the closer).
  static int on_close_socket(void* user, curl_socket_t fd);

  // Called each time curl is about to send the request on a connection. A second call means
  // curl is retrying: the reused connection of the first attempt died before any byte of the
  // answer came. Left alone, curl would go through the pooled connections one after another,
  // each likely as stale as the first. Instead the pool is dropped and the request sent once
  // more on a fresh connection (a retry that already got one goes on).
  static int on_prereq(void* user, char*, char*, int, int);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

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

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);

  static int on_timer(CURLM*, long timeout_ms, void* user);

  // Sets the wait for curl's next timeout. "Now" is a deferred call on the strand, not a timer; a
  // timer already set for an earlier time is left alone (it fires early and on_timeout asks curl
  // again), so the timeouts every transfer sets cost no timer change (and no system call).
  void plan_timeout(long timeout_ms);

  void on_timeout();

  static void release(Watch& w);

  void arm(const std::shared_ptr<Watch>& w);

  void on_ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int wanted,
                int select);

  void collect_done();

  // Ends every pooled connection at once: curl finds each one closed when it next looks at it
  // and drops it without sending anything. Only while the transfer that found the pool stale is
  // the only one here: the sockets of other transfers are not told apart from idle ones.
  void drop_idle_connections();

  // Puts a transfer whose stale connection was given up back in, on a fresh connection. False
  // when it cannot go again (cancelled meanwhile, or something of the answer already came).
  bool resend(const std::shared_ptr<Transfer>& t);

  void finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error);

  // Lets go of the context once no transfer is left. Last thing each handler on the strand does:
  // from the moment the lock is released another context may take the multi.
  void settle();

  void drop_binding();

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

}  // namespace quilltap::http::client_detail
