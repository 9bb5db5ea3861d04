/*
 * Brings the application up in one pass: the services become stores, the stores an API state, and
 * that a core state with its dispatcher. Discovery, the proxy and the LAN server then start in the
 * background while the tray is built. The order matters: the agents' files are repaired before the
 * proxy exists, unfinished work is recovered before anything can be submitted, and the state is
 * registered before the page is served. A tray, test bridge or page server that fails ends the
 * setup with its error, after background work has already been queued.
 */
#include "app/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "agents/agent_discovery.hpp"
#include "agents/command_runner.hpp"
#include "app/desktop_commands.hpp"
#include "app/tray.hpp"
#include "app/tray_menu.hpp"
#include "commands/page_calls.hpp"
#include "commands/page_server.hpp"
#include "conversations/approval_gate.hpp"
#include "conversations/conversation_store.hpp"
#include "conversations/run_journal.hpp"
#include "lan/http_server.hpp"
#include "lan/lan_api.hpp"
#include "lan/pairing_store.hpp"
#include "lan/run_recovery.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "presence/device_identity.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/model_prefs.hpp"
#include "providers/workdir_prefs.hpp"
#include "proxy/model_provider_directory.hpp"

namespace quilltap::app {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog("quilltap_lib");

}  // namespace

// The sink refers to `shell`, which must outlive every copy; the proxy, the API state and the
// command layer each get one. An event whose delivery throws is dropped.
shell::EventSink make_event_sink(shell::Shell& shell) {
  return [&shell](std::string_view name, const json::Value& payload) {
    try {
      shell.emit_all(name, payload);
    } catch (const std::exception&) {
      // A page or listener that cannot take the event must never stop the code that raised it.
    }
  };
}

// Folders and ports are settled here, while identity, presence and agent detection are callbacks
// that run when called. `runtime` is only pointed to and must outlive the services.
AppServices real_app_services(http::Runtime& runtime,
                              std::shared_ptr<const environment::SetupHost> setup_host) {
  AppServices services;
  services.runtime = &runtime;
  services.data_folder = platform::data_folder();
  services.clock = &util::system_clock();
  // The folder is captured by value, so the callback does not depend on this `services` object.
  services.load_identity = [folder = services.data_folder] {
    return presence::device_identity::load_device_identity(folder, util::system_clock());
  };
  services.presence = real_presence();
  services.detect_agents = [] { return agents::agent_discovery::AgentDiscovery().detect_agents(); };
  // The agents' own helpers live beside them (node next to a CLI in ~/.local/bin or NVM), so the
  // children search the same folders first.
  services.agent_launch.child_environment = [] {
    return agents::command_runner::agent_child_environment(
        agents::agent_discovery::AgentDiscovery());
  };
  services.lan_ports.assign(lan::http_server::kLanPorts.begin(), lan::http_server::kLanPorts.end());
  services.folders = lan::lan_api::native_folder_browser();
  services.config_folders = providers::agent_config::process_config_folders();
  services.setup_jobs = environment::real_setup_jobs(std::move(setup_host));
  return services;
}

// The tasks started here go on after the return, so they take copies or shared handles, never
// references to locals; the shell and the runtime must outlive them.
Result<void> setup_app(shell::Shell& shell, const AppServices& services) {
  const auto started = std::chrono::steady_clock::now();
  util::Clock& clock = *services.clock;
  http::Runtime& runtime = *services.runtime;

  // Loaded before any store exists, so a problem with the identity is kept in the result and
  // reported once the pairing store can take it.
  const presence::device_identity::LoadedIdentity loaded_identity = services.load_identity();
  const records::DeviceIdentity& device = loaded_identity.identity;
  const std::string device_name = services.presence.device_name();
  const auto found_ip = services.presence.lan_ip();
  // The placeholder stands for "no address found"; pairing_deep_link makes no link for it.
  const std::string lan_ip = found_ip ? found_ip->text() : "0.0.0.0";
  kLog.info("Device: {} ({}) on {}", device_name, device.device_id, lan_ip);

  // Each store makes its own file; the folder is made private first so none is ever exposed.
  (void)platform::ensure_private_folder(services.data_folder);
  const auto& data = services.data_folder;
  lan::api_state::ApiStores stores{
      lan::pairing_store::load_pairing_store_at(data / "pairing.json", clock),
      std::make_shared<conversations::approval_gate::ApprovalGate>(data / "approval.json", clock),
      std::make_shared<providers::model_prefs::ModelPrefs>(data / "models.json", clock),
      std::make_shared<providers::workdir_prefs::WorkdirPrefs>(data / "workdirs.json", clock),
      std::make_shared<conversations::conversation_store::ConversationStore>(
          data / "conversations", clock, platform::real_file_ops(),
          conversations::conversation_store::Background::kWorker),
  };
  stores.journal =
      std::make_shared<conversations::run_journal::RunJournal>(data / "run_journal.json", clock);
  // At most one problem is reported, the unreadable identity first; the final flag tells the two
  // cases apart.
  if (loaded_identity.unreadable) {
    lan::pairing_store::report_data_folder_problem(
        *stores.pairing, {platform::path_to_utf8(data), *loaded_identity.unreadable, true});
  } else if (loaded_identity.not_saved) {
    lan::pairing_store::report_data_folder_problem(
        *stores.pairing, {platform::path_to_utf8(data), *loaded_identity.not_saved, false});
  }
  // This file must sit directly in the data folder: command_core takes the path's parent to locate
  // the takeover settings, and that has to match the location restored below.
  auto providers = std::make_shared<providers::model_provider_store::ModelProviderStore>(
      data / "model_providers.json", clock);
  // Before any command sees the agents' files: a takeover change that a killed run left half
  // done is undone, and the CLIs that are taken over follow a proxy port that changed since.
  providers::cli_takeover::restore_cli_takeover(
      providers::cli_takeover::user_takeover_files(
          services.config_folders.home.value_or("."),
          providers::cli_takeover::takeover_settings_location(data)),
      proxy::effective_proxy_port(providers->list_model_providers().proxy_port));

  auto proxy = std::make_shared<proxy::ModelProxy>(
      std::make_shared<proxy::StoreProviderDirectory>(providers), services.proxy_options);
  // Set before the start is posted further down, so events of that start have somewhere to go.
  proxy->set_proxy_event_sink(make_event_sink(shell));

  // The discovery task below fills the agent list; a run started before it ends waits for it.
  auto launch = services.agent_launch;
  launch.await_discovery = true;
  auto api = lan::api_state::make_api_state(device, lan_ip, std::move(stores),
                                            make_event_sink(shell), std::move(launch));
  // Before the LAN API or the desktop can submit anything.
  lan::run_recovery::recover_unfinished_work(api);
  // `api` is copied, not moved, because the discovery, tray and LAN steps below still use it.
  auto core = std::make_shared<CoreState>(make_core_state(api, providers, proxy));
  // Registered before the steps that can fail: end_process looks the state up here to shut down
  // the run worker, also after a failed setup.
  shell.state().manage(core);
  auto dispatcher = make_dispatcher(shell, runtime, *core, services.presence, services.folders,
                                    services.config_folders, services.setup_jobs);
  shell.state().manage(dispatcher);
  // Needs the finished dispatcher, as page calls are answered through it.
  shell.serve_page(commands::page_calls::page_commands(shell, dispatcher));

  if (shell::Window* window = shell.window("main")) {
    (void)window->set_background(kWindowBackground);
  }

  // Detection may block, so the task is given the blocking pool besides its own executor. It is
  // detached: nothing here waits for it, and an exception from it would go unreported.
  asio::co_spawn(runtime.executor(),
                 discover_agents_task(DiscoveryTask{
                     services.detect_agents, runtime.blocking_pool().get_executor(), api.agents,
                     api.default_agent, api.terminals, api.events, api.discovery}),
                 asio::detached);

  const auto listing = providers->list_model_providers();
  // Starting the proxy binds and may first stop a running one: a job for the blocking pool.
  asio::post(runtime.blocking_pool(),
             [proxy, enabled = listing.proxy_enabled, port = listing.proxy_port] {
               (void)proxy::auto_start_model_proxy(*proxy, enabled, port);
             });

  auto tray_handler = services.tray_handler ? services.tray_handler
                                            : tray_menu::tray_menu_handler(
                                                  shell, runtime.blocking_pool().get_executor(),
                                                  services.detect_agents);
  // The status and pairing lines below need the built tray.
  if (auto built = tray::build_tray(shell, std::move(tray_handler)); !built) {
    return built;
  }
  // The base port is shown for now, since the LAN server has not been started yet.
  tray::set_tray_status(shell, "正在启动…", kBaseLanPort, device_name, lan_ip);
  tray::set_tray_pairing_line(shell, lan::pairing_store::valid_pairing_code(*api.pairing));

  auto router_context =
      std::make_shared<const lan::lan_api::LanRouterContext>(lan::lan_api::LanRouterContext{
          runtime.blocking_pool().get_executor(), services.folders, services.presence.device_name,
          services.detect_agents, services.config_folders});
  // The port, server, mDNS, runtime state and address values share their cells with `core`, so
  // what the task writes is seen by the commands. build_pairing_info, for one, gives a link only
  // once the runtime state is online.
  LanStartTask lan{api,
                   lan_ip,
                   device.device_id,
                   device_name,
                   api.default_agent.get(),
                   core->port,
                   core->server_task,
                   core->mdns_running,
                   core->runtime_state,
                   services.lan_ports,
                   services.mdns_transport,
                   std::move(router_context),
                   services.presence.lan_ip,
                   core->lan_ip};
  // Spawned after the starting text is set, so that text cannot replace a later status.
  asio::co_spawn(runtime.executor(), start_http_server_task(shell, std::move(lan)), asio::detached);

  if (services.test_bridge) {
    auto bridge = commands::test_bridge::TestBridge::start(*services.test_bridge, shell, dispatcher,
                                                           runtime.executor());
    if (!bridge) {
      return bridge.error();
    }
    // The shell's state takes the bridge over; otherwise it would end with this block.
    shell.state().manage(std::move(bridge).value());
  }

  // Without a window of its own, the shell shows the page in the browser: served on loopback
  // behind a token made for this start, which only the page's address carries.
  if (shell.page_in_browser()) {
    commands::page_server::PageServerOptions options;
    options.token = commands::page_server::new_token();
    options.name = "page server";
    options.page_host = commands::page_calls::PageHost::kBrowser;
    auto pages = commands::page_server::PageServer::start(std::move(options), shell, dispatcher,
                                                          runtime.executor());
    if (!pages) {
      return pages.error();
    }
    // The address is read before the next line moves the server into the shell's state.
    shell.set_page_address(pages.value()->page_address());
    shell.state().manage(std::move(pages).value());
  }

  // Counts only the work done in this call, not the tasks still running.
  kLog.info("setup completed in {} (agent discovery runs in background)",
            elapsed_text(std::chrono::steady_clock::now() - started));
  return {};
}

}  // namespace quilltap::app
