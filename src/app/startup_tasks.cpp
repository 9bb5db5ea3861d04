/*
 * Runs the slow start-up work as coroutines: one detects the agents and picks a default, the other
 * binds and serves the LAN API, then loops to keep the mDNS announcement on the current address.
 * Blocking calls go through run_blocking_on to a pool, and the coroutine resumes with their
 * result. Outcomes are published through shared values first, then by UI events, so a listener
 * woken by an event can read the new state.
 */
#include "app/startup_tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

#include "app/tray.hpp"
#include "http/runtime.hpp"
#include "lan/http_server.hpp"
#include "log/log.hpp"

namespace quilltap::app {
namespace {

namespace asio = boost::asio;
using agents::agent_discovery::AgentEntry;

constexpr log::Target kLog("quilltap_lib");

}  // namespace

// The duration becomes fractional seconds first: 12345 microseconds is 0.012345 and prints
// "12.345ms", while exactly one second takes the second branch and prints "1.000s".
std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds < 1.0) {
    return fmt::format("{:.3f}ms", seconds * 1000.0);
  }
  return fmt::format("{:.3f}s", seconds);
}

// Two passes, so opencode wins wherever it stands in the list. With "a" and "opencode" both
// installed the result is "opencode"; if opencode is listed but not installed, the second pass
// returns "a".
std::string choose_default_agent(const std::vector<AgentEntry>& agents) {
  for (const auto& agent : agents) {
    if (agent.installed && agent.id == "opencode") {
      return agent.id;
    }
  }
  for (const auto& agent : agents) {
    if (agent.installed) {
      return agent.id;
    }
  }
  return "opencode";
}

void ensure_agent_terminals(conversations::terminal_state::Terminals& terminals,
                            const std::vector<AgentEntry>& agents) {
  for (const auto& agent : agents) {
    terminals.ensure_terminal(agent.id, agent.name);
  }
}

asio::awaitable<void> discover_agents_task(DiscoveryTask task) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<AgentEntry> agents;
  try {
    auto detect = task.detect;
    agents = co_await http::Runtime::run_blocking_on(task.blocking_pool, std::move(detect));
  } catch (const std::exception&) {
    // A failed detection job counts as no agents found; the user can refresh the list later.
    agents.clear();
  }
  std::size_t installed = 0;
  for (const auto& agent : agents) {
    installed += agent.installed ? 1 : 0;
  }
  kLog.info("Discovered {} installed agent(s) in {}", installed,
            elapsed_text(std::chrono::steady_clock::now() - started));
  const std::string chosen = choose_default_agent(agents);
  // The list is copied, not moved, because the posted step below still needs it. Both stores come
  // before mark_done, or a waiting run could read the old list and default.
  task.agents.set(agents);
  task.default_agent.set(chosen);
  if (task.done) {
    task.done->mark_done();
  }
  auto executor = co_await asio::this_coro::executor;
  // The handler owns the list and a share of the terminals, so it stays valid after this coroutine
  // has ended. Posting only queues it; the event below does not wait for it.
  asio::post(executor, [terminals = task.terminals, agents = std::move(agents)] {
    ensure_agent_terminals(*terminals, agents);
  });
  shell::emit(task.events, "refresh-agents", nullptr);
}

asio::awaitable<void> start_http_server_task(shell::Shell& shell, LanStartTask task) {
  namespace http_server = lan::http_server;
  auto executor = co_await asio::this_coro::executor;
  auto bound = lan::http_server::bind_lan_api(executor, task.ports);
  if (!bound.ok()) {
    kLog.error("HTTP server failed: {}", bound.error().message);
    task.runtime_state.set(records::RuntimeState::kOffline);
    app::tray::set_tray_status(shell, "启动失败", 0, task.device_name, "0.0.0.0");
    lan::api_state::emit_ui_event(task.api, "runtime-state-changed", "offline");
    co_return;
  }
  // Must be read before the bound acceptor is moved into serve_lan_api. It is the port that was
  // really taken, which need not be the first in task.ports.
  const std::uint16_t port = bound->local_endpoint().port();
  auto router = std::make_shared<const http::Router>(
      lan::lan_api::api_router(task.api, *task.router_context));
  auto serving = asio::co_spawn(
      executor, lan::http_server::serve_lan_api(std::move(*bound), router), asio::use_future);
  task.port.set(port);
  task.server_task.set(ServerTask{serving.share()});

  auto announcement = std::make_shared<MdnsAnnouncement>();
  shell.state().manage(announcement);
  const auto blocking = task.router_context->blocking_pool;
  // The address the announcement carries; empty while nothing is announced.
  std::string announced;
  bool online = false;
  for (;;) {
    // The first round skips the pause, so the announcement and the online state do not wait for a
    // poll interval.
    if (online) {
      asio::steady_timer pause(executor, task.address_poll);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
    }
    std::optional<platform::Ipv4> found;
    try {
      // Named, not a temporary of the co_await expression (GCC 12 may destroy those twice).
      auto detect = task.detect_address;
      found = co_await http::Runtime::run_blocking_on(blocking, std::move(detect));
    } catch (const std::exception&) {
      found.reset();  // a failed detection counts as no address this round
    }
    const std::string address = found ? found->text() : std::string();
    // The online test matters in the first round: without an address both strings are empty, and a
    // bare comparison would loop back without ever going online.
    if (online && address == announced) {
      continue;
    }
    if (online) {
      kLog.info("LAN address changed: {} -> {}", announced.empty() ? "none" : announced,
                address.empty() ? "none" : address);
    }
    // An empty address is not stored, so the store keeps the last known one while the tray shows
    // 0.0.0.0.
    if (!address.empty()) {
      task.lan_ip_store.set(address);
    }
    // Replacing or stopping the responder blocks while the old record says goodbye.
    auto announce = [&task, announcement, port, address]() -> Result<void> {
      // Runs on a pool thread, but the coroutine is suspended until it returns, so the reference
      // to `task` stays valid and one round at a time touches the slot.
      auto& slot = announcement->slot;
      if (address.empty()) {
        if (auto old = std::move(slot.responder)) {
          (void)old->shutdown();
          kLog.info("mDNS broadcasting stopped: no LAN address");
        }
        // Only makes the result a failure; with an empty address the code below does not log it as
        // an mDNS error.
        return make_error("mdns", "no LAN address");
      }
      return presence::mdns_broadcast::broadcast_mdns(slot, port, task.device_id, task.device_name,
                                                      address, task.default_agent,
                                                      task.mdns_transport);
    };
    auto announced_now = co_await http::Runtime::run_blocking_on(blocking, std::move(announce));
    const bool running = !address.empty() && announced_now.ok();
    task.mdns_running.set(running);
    if (running) {
      kLog.info("mDNS broadcasting started");
    } else if (!address.empty()) {
      kLog.error("mDNS start failed: {}", announced_now.error().message);
    } else if (!online) {
      kLog.info("no LAN address yet: nothing announced by mDNS until one exists");
    }
    announced = address;
    const bool failed = !address.empty() && !running;
    app::tray::set_tray_status(shell, failed ? "在线（mDNS 失败）" : "在线", port, task.device_name,
                               address.empty() ? "0.0.0.0" : address);
    // Done once, after the first announcement attempt, so the port and mdns_running are already
    // set when "online" goes out.
    if (!online) {
      online = true;
      task.runtime_state.set(records::RuntimeState::kOnline);
      lan::api_state::emit_ui_event(task.api, "runtime-state-changed", "online");
    }
  }
}

}  // namespace quilltap::app
