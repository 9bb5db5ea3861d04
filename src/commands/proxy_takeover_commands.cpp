// set_model_proxy, set_model_failover, get_cli_takeover and set_cli_takeover: the model proxy's
// switch, port and failover, and pointing the agent CLIs' own files at the proxy.
#include "commands/command_groups.hpp"
#include "log/log.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/model_provider_store.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "records/desktop_replies.hpp"

namespace quilltap::commands {
namespace {

namespace store = providers::model_provider_store;
namespace takeover = providers::cli_takeover;

constexpr log::Target kLog("quilltap_lib");

Reply provider_snapshot(const CallContext& c) {
  return ok_json(store::write_provider_state_response(c.core.provider_state()));
}

takeover::TakeoverFiles takeover_files(const CallContext& c) {
  return takeover::user_takeover_files(c.core.config_folders.home.value_or("."),
                                       c.core.proxy_control.takeover_settings);
}

Reply takeover_reply(const takeover::TakeoverFiles& files, std::uint16_t port) {
  return ok_json(records::write_takeover_status(takeover::takeover_status(files, port)));
}

// Makes sure the proxy serves `port` before a CLI is pointed at it. A proxy that is stored as
// enabled and runs there is left alone; otherwise it is switched on, stored and started. A
// start that fails gives its error and puts back a switch that was off.
Result<void> ensure_proxy_serves(const Core& core, bool stored_enabled, std::uint16_t port) {
  proxy::ModelProxy& proxy = *core.proxy_control.proxy;
  const proxy::ProxyStatus status = proxy.model_proxy_status();
  if (status.running && stored_enabled && status.port == port) {
    return {};
  }
  if (auto stored = core.model_providers->set_proxy_settings(true, port); !stored) {
    return stored.error();
  }
  const proxy::ProxyStatus started = proxy.start_model_proxy(true, port);
  if (started.running) {
    return {};
  }
  if (!stored_enabled) {
    // A failure is logged by the store; the proxy's own error is the one to report.
    (void)core.model_providers->set_proxy_settings(false, port);
  }
  return make_error("proxy", started.error.value_or("model proxy did not start"));
}

Reply set_model_proxy(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(enabled, args.flag("enabled"));
  QUILLTAP_ARG(port, args.port("port"));
  // The CLIs that are taken over follow the proxy to its new port before it is stored; one that
  // cannot be moved fails the change and leaves everything on the old port.
  const auto listing = c.core.model_providers->list_model_providers();
  const std::uint16_t old_port = proxy::effective_proxy_port(listing.proxy_port);
  const std::uint16_t new_port = proxy::effective_proxy_port(port);
  if (auto moved = takeover::move_cli_takeover(takeover_files(c), old_port, new_port); !moved) {
    return fail(moved.error().message);
  }
  const auto stored = c.core.model_providers->set_proxy_settings(enabled, port);
  if (!stored) {
    // The CLIs go back to the port that is still stored.
    if (auto back = takeover::move_cli_takeover(takeover_files(c), new_port, old_port); !back) {
      kLog.error("taken-over CLIs not moved back to port {}: {}", old_port, back.error().message);
    }
    return fail(stored.error().message);
  }
  // A failed start shows in the snapshot's proxyRunning and proxyError.
  (void)c.core.proxy_control.proxy->start_model_proxy(enabled, stored->proxy_port);
  return provider_snapshot(c);
}

Reply set_model_failover(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(enabled, args.flag("enabled"));
  if (auto stored = c.core.model_providers->set_failover_enabled(enabled); !stored) {
    return fail(stored.error().message);
  }
  return provider_snapshot(c);
}

Reply get_cli_takeover(const CallArgs&, const CallContext& c) {
  const auto listing = c.core.model_providers->list_model_providers();
  return takeover_reply(takeover_files(c), proxy::effective_proxy_port(listing.proxy_port));
}

Reply set_cli_takeover(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(name, args.required_text("cli"));
  QUILLTAP_ARG(enable, args.flag("enable"));
  const auto cli = takeover::parse_takeover_cli(name);
  if (!cli) {
    return fail("unknown cli: " + name);
  }
  const auto listing = c.core.model_providers->list_model_providers();
  const std::uint16_t port = proxy::effective_proxy_port(listing.proxy_port);
  const auto files = takeover_files(c);
  if (enable) {
    // Nothing is started for files that enable would refuse, and no file is rewritten to point
    // at a proxy that could not bind.
    if (auto checked = takeover::check_cli_takeover(files, *cli, port); !checked) {
      return fail(checked.error().message);
    }
    if (auto serving = ensure_proxy_serves(c.core, listing.proxy_enabled, port); !serving) {
      return fail(serving.error().message);
    }
    if (auto enabled = takeover::enable_cli_takeover(files, *cli, port); !enabled) {
      return fail(enabled.error().message);
    }
  } else if (auto disabled = takeover::disable_cli_takeover(files, *cli, port); !disabled) {
    // The proxy keeps running whatever is left taken over.
    return fail(disabled.error().message);
  }
  return takeover_reply(files, port);
}

}  // namespace

void add_proxy_takeover_commands(CommandTable& table) {
  // All four write or read files; a proxy start blocks while it stops a running server.
  table["set_model_proxy"] = {Placement::kBlocking, true, set_model_proxy};
  table["set_model_failover"] = {Placement::kBlocking, true, set_model_failover};
  table["get_cli_takeover"] = {Placement::kBlocking, false, get_cli_takeover};
  table["set_cli_takeover"] = {Placement::kBlocking, true, set_cli_takeover};
}

}  // namespace quilltap::commands
