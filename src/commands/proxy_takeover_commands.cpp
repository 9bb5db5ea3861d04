// set_model_proxy, set_model_failover, get_cli_takeover and set_cli_takeover: the model proxy's
// switch, port and failover, and pointing the agent CLIs' own files at the proxy.
#include "commands/command_groups.hpp"
#include "log/log.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/model_provider_store.hpp"
#include "proxy/model_provider_directory.hpp"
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

// Why Codex cannot be served through the proxy by the provider current for it; nothing when it
// can (or when it has no provider, which the proxy answers itself).
std::optional<std::string> codex_provider_problem(const Core& core) {
  const auto resolved = core.model_providers->resolve_agent_providers("codex");
  if (!resolved.chosen_id) {
    return std::nullopt;
  }
  for (const auto& config : resolved.providers) {
    if (config.id != *resolved.chosen_id) {
      continue;
    }
    const proxy::ProxyProvider provider = proxy::to_proxy_provider(config);
    if (proxy::serves_agent("codex", provider.api_format)) {
      return std::nullopt;
    }
    const auto texts = records::json_enum_texts(config.api_format);
    return "Codex cannot use the provider \"" + config.name + "\" (format " +
           std::string(texts[static_cast<std::size_t>(config.api_format)]) +
           ") through the proxy: Codex sends the OpenAI Responses API, which only providers of "
           "the format openai_responses serve";
  }
  return std::nullopt;
}

// The status of every CLI, each taken-over one that is not served as it should be with the
// reason: the proxy not running on the port it names, or (Codex) a provider that cannot answer.
Reply takeover_reply(const Core& core, const takeover::TakeoverFiles& files, std::uint16_t port) {
  records::TakeoverStatus status = takeover::takeover_status(files, port);
  const proxy::ProxyStatus proxy_status = core.proxy_control.proxy->model_proxy_status();
  std::optional<std::string> not_served;
  if (!proxy_status.running || proxy_status.port != port) {
    not_served = "not served: the model proxy is not running on 127.0.0.1:" + std::to_string(port);
    if (proxy_status.error) {
      *not_served += " (" + *proxy_status.error + ")";
    }
  }
  for (auto& item : status.items) {
    if (!item.active) {
      continue;
    }
    std::vector<std::string> problems;
    if (not_served) {
      problems.push_back(*not_served);
    }
    if (item.id == takeover::takeover_cli_id(takeover::TakeoverCli::kCodex)) {
      if (auto codex = codex_provider_problem(core)) {
        problems.push_back(std::move(*codex));
      }
    }
    if (!problems.empty()) {
      std::string text = problems.front();
      for (std::size_t i = 1; i < problems.size(); ++i) {
        text += "; " + problems[i];
      }
      item.problem = std::move(text);
    }
  }
  return ok_json(records::write_takeover_status(status));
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
  const auto listing = c.core.model_providers->list_model_providers();
  const std::uint16_t from = proxy::effective_proxy_port(listing.proxy_port);
  const std::uint16_t to = proxy::effective_proxy_port(port);
  if (enabled && from != to) {
    // All or nothing: the new port is bound first; only then do the CLIs taken over follow it
    // and is it stored, and only then does the old server stop. A port that cannot be bound,
    // or a CLI that cannot follow, or a port that cannot be stored, leaves the proxy, the files
    // and the settings as they were.
    auto moved =
        c.core.proxy_control.proxy->move_model_proxy(to, [&](std::uint16_t) -> Result<void> {
          if (auto files = takeover::move_cli_takeover(takeover_files(c), from, to); !files) {
            return files.error();
          }
          if (auto stored = c.core.model_providers->set_proxy_settings(true, to); !stored) {
            if (auto back = takeover::move_cli_takeover(takeover_files(c), to, from); !back) {
              kLog.error("taken-over CLIs not moved back to port {}: {}", from,
                         back.error().message);
            }
            return stored.error();
          }
          return {};
        });
    if (!moved.ok()) {
      return fail(moved.error().message);
    }
    return provider_snapshot(c);
  }
  // Without a proxy to bind, the CLIs that are taken over follow the port before it is stored;
  // one that cannot be moved fails the change and leaves everything on the old port.
  if (auto moved = takeover::move_cli_takeover(takeover_files(c), from, to); !moved) {
    return fail(moved.error().message);
  }
  const auto stored = c.core.model_providers->set_proxy_settings(enabled, port);
  if (!stored) {
    // The CLIs go back to the port that is still stored.
    if (auto back = takeover::move_cli_takeover(takeover_files(c), to, from); !back) {
      kLog.error("taken-over CLIs not moved back to port {}: {}", from, back.error().message);
    }
    return fail(stored.error().message);
  }
  // A failed start on the stored port shows in the snapshot's proxyRunning and proxyError.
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
  return takeover_reply(c.core, takeover_files(c), proxy::effective_proxy_port(listing.proxy_port));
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
    // Codex sends nothing but the Responses API: pointing it at a provider that cannot answer
    // that would fail every run.
    if (*cli == takeover::TakeoverCli::kCodex) {
      if (auto problem = codex_provider_problem(c.core)) {
        return fail(*problem);
      }
    }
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
  return takeover_reply(c.core, files, port);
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
