// The LAN API router on 127.0.0.1 for bench/lan_api.sh: prints its port, then serves until
// standard input closes. GET /api/status and GET /api/agents answer fixed bodies here (their
// real handlers need the whole application state); routing, authentication and the connection
// loop are the production ones.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "http/replies.hpp"
#include "http/runtime.hpp"
#include "lan/http_server.hpp"

namespace asio = boost::asio;
using namespace quilltap;

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  const std::string token = argc > 2 ? argv[2] : std::string(64, 'a');
  const std::string body = argc > 3 ? argv[3] : R"({"status":"online"})";
  http::Runtime runtime(threads, 1);
  auto state = std::make_shared<lan::http_server::LanApiState>();
  state->pairing = std::make_shared<lan::pairing_store::PairingStore>(token, util::system_clock());
  state->device_id = "qt_win_bench000";
  auto handlers = lan::http_server::own_handlers(state);
  auto fixed = [body](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_text_reply(200, body);
  };
  handlers["handle_get_status"] = fixed;
  handlers["handle_list_agents"] = fixed;
  auto router = std::make_shared<const http::Router>(
      lan::http_server::api_router(state, std::move(handlers)));
  const std::uint16_t any[] = {0};
  auto listener = lan::http_server::bind_lan_api(runtime.executor(), any, "127.0.0.1");
  if (!listener.ok()) {
    std::cerr << listener.error().message << "\n";
    return 1;
  }
  std::cout << listener->local_endpoint().port() << std::endl;
  asio::co_spawn(runtime.executor(), lan::http_server::serve_lan_api(std::move(*listener), router),
                 asio::detached);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  runtime.stop();
  return 0;
}
