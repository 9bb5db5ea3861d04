#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "app/core_state.hpp"
#include "lan/api_state.hpp"
#include "lan/lan_api.hpp"
#include "platform/multicast_socket.hpp"
#include "presence/mdns_broadcast.hpp"
#include "shell/shell.hpp"

// The slow parts of start-up, each run once in the background: agent discovery, the model
// proxy's auto-start and the LAN API start. Their results reach the UI by events and the status
// report.
namespace quilltap::app {

using DetectAgents = std::function<std::vector<agents::agent_discovery::AgentEntry>()>;

// "12.345ms" below a second, else "1.234s".
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);

// The installed opencode, else the first installed agent, else "opencode". Pure.
std::string choose_default_agent(const std::vector<agents::agent_discovery::AgentEntry>& agents);

// Adds an idle, empty terminal for every agent (installed or not) that has none. Any thread.
void ensure_agent_terminals(conversations::terminal_state::Terminals& terminals,
                            const std::vector<agents::agent_discovery::AgentEntry>& agents);

struct DiscoveryTask {
  DetectAgents detect;
  boost::asio::thread_pool::executor_type blocking_pool;
  lan::api_state::AgentList agents;
  SharedValue<std::string> default_agent;
  std::shared_ptr<conversations::terminal_state::Terminals> terminals;
  shell::EventSink events;
  // Marked once the list and the default agent are stored.
  std::shared_ptr<lan::api_state::DiscoveryDone> done;
};

// Runs `detect` on the blocking pool (a failed job gives no agents), logs "Discovered N
// installed agent(s) in T", stores the list, then the default agent, marks `done` (the runs
// waiting for it go on), adds the terminals and emits "refresh-agents" null.
boost::asio::awaitable<void> discover_agents_task(DiscoveryTask task);

// The slot of the mDNS announcement, registered with the shell so that it lives as long as the
// process.
struct MdnsAnnouncement {
  presence::mdns_broadcast::MdnsSlot slot;
};

// How often the LAN address is detected again while the LAN API serves.
inline constexpr std::chrono::milliseconds kLanAddressPoll{2000};

struct LanStartTask {
  lan::api_state::ApiState api;
  std::string lan_ip;  // as setup found it; "0.0.0.0" when none
  std::string device_id;
  std::string device_name;
  std::string default_agent;  // as it stood at setup
  SharedValue<std::uint16_t> port;
  SharedValue<std::optional<ServerTask>> server_task;
  SharedValue<bool> mdns_running;
  SharedValue<records::RuntimeState> runtime_state;
  std::vector<std::uint16_t> ports;
  platform::MulticastOptions mdns_transport;
  std::shared_ptr<const lan::lan_api::LanRouterContext> router_context;
  // The LAN address now (blocking, run on the router context's blocking pool), asked again
  // every `address_poll`; `lan_ip_store` is CoreState's, which follows it.
  std::function<std::optional<platform::Ipv4>()> detect_address;
  SharedValue<std::string> lan_ip_store;
  std::chrono::milliseconds address_poll = kLanAddressPoll;
};

// Binds the LAN API on 0.0.0.0 at the first free port, serves it, announces it by mDNS once a
// LAN address exists, sets the runtime state and the tray's status lines and emits
// "runtime-state-changed". When no port binds: "offline", the tray says "启动失败" and the port
// stays as it was. Then, for as long as the process lives, follows the LAN address: when it
// changes, the announcement moves to it (the old record said goodbye), the stored address and
// the tray follow; without an address nothing is announced. Runs on the runtime.
boost::asio::awaitable<void> start_http_server_task(shell::Shell& shell, LanStartTask task);

}  // namespace quilltap::app
