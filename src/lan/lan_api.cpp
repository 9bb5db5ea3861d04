/*
 * Assembles the LAN router from the handlers of the separate route modules. The application state
 * and the router context are first reduced to a LanApiState; each module then adds its handlers to
 * one map keyed by name, and http_server::api_router matches that map against its route table.
 */
#include "lan/lan_api.hpp"

#include <cassert>

#include "lan/agent_model_routes.hpp"
#include "lan/agent_routes.hpp"
#include "lan/approval_routes.hpp"
#include "lan/conversation_routes.hpp"
#include "lan/folder_api.hpp"
#include "lan/message_pipeline.hpp"
#include "lan/message_routes.hpp"
#include "lan/session_routes.hpp"
#include "platform/folder_system.hpp"
#include "presence/device_identity.hpp"

namespace quilltap::lan::lan_api {
namespace {

// Adds the handlers of one module; a name given twice is a programming error.
void add_handlers(LanHandlers& into, LanHandlers handlers) {
  for (auto& [name, handler] : handlers) {
    // emplace keeps the handler already present, so where assertions are compiled out the first
    // module to supply a name wins.
    [[maybe_unused]] const bool added = into.emplace(name, std::move(handler)).second;
    assert(added && "a LAN handler is supplied by two modules");
  }
}

// Every module's handlers, the pairing route's over `lan`.
LanHandlers module_handlers(const ApiState& state, const LanRouterContext& context,
                            const std::shared_ptr<const http_server::LanApiState>& lan) {
  LanHandlers handlers;
  add_handlers(handlers, http_server::own_handlers(lan));
  add_handlers(handlers, folder_handlers(context));
  add_handlers(handlers,
               agent_routes::agent_handlers(
                   state, agent_routes::AgentRouteContext{
                              context.detect_agents, context.blocking_pool, lan->device_name}));
  add_handlers(handlers,
               agent_model_routes::agent_model_handlers(
                   state, agent_model_routes::AgentModelRouteContext{
                              context.config_folders, context.folders, context.blocking_pool}));
  add_handlers(handlers, conversation_routes::conversation_handlers(state));
  add_handlers(handlers, message_routes::message_handlers(state));
  add_handlers(handlers, approval_routes::approval_handlers(state));
  add_handlers(handlers, session_routes::session_handlers(state));
  return handlers;
}

}  // namespace

std::shared_ptr<const folder_browser::FolderBrowser> native_folder_browser() {
  struct Holder {
    // Must stay declared before the browser, which is built from *system and keeps a pointer to
    // it; members are destroyed in reverse order, so the browser goes first.
    std::unique_ptr<platform::FolderSystem> system = platform::make_native_folder_system();
    folder_browser::FolderBrowser browser{*system};
  };
  auto holder = std::make_shared<Holder>();
  // An aliasing pointer: it points at the browser but shares ownership of the whole holder, so the
  // folder system lives as long as any copy.
  return std::shared_ptr<const folder_browser::FolderBrowser>(holder, &holder->browser);
}

std::shared_ptr<const http_server::LanApiState> lan_api_state(const ApiState& state,
                                                              const LanRouterContext& context) {
  auto lan = std::make_shared<http_server::LanApiState>();
  lan->pairing = state.pairing;
  lan->device_id = state.device.device_id;
  lan->events = state.events;
  lan->device_name =
      context.device_name
          ? context.device_name
          : std::function<std::string()>(presence::device_identity::device_display_name);
  return lan;
}

LanHandlers folder_handlers(const LanRouterContext& context) {
  LanHandlers handlers;
  // Copied out of the context so that the closures own their shares and do not refer to the
  // caller's object. The browser must be set, since both handlers dereference it.
  auto folders = context.folders;
  auto pool = context.blocking_pool;
  handlers.emplace("handle_get_folder_roots", [folders](http::Request& request) {
    return folder_api::handle_get_folder_roots(*folders, request);
  });
  // Browsing also gets the pool, as a listing blocks on the file system.
  handlers.emplace("handle_browse_folder", [folders, pool](http::Request& request) {
    return folder_api::handle_browse_folder(*folders, pool, request);
  });
  return handlers;
}

LanHandlers lan_handlers(const ApiState& state, const LanRouterContext& context) {
  return module_handlers(state, context, lan_api_state(state, context));
}

http::Router api_router(const ApiState& state, const LanRouterContext& context) {
  // Built once and passed to both calls, so the pairing route and the authentication layer share a
  // single state object.
  auto lan = lan_api_state(state, context);
  return http_server::api_router(lan, module_handlers(state, context, lan));
}

}  // namespace quilltap::lan::lan_api
