/*
 * Turns the LAN API's conversation requests into store calls and JSON replies.
 * conversation_handlers puts the state and the submit function into one shared context; each
 * serve_ coroutine reads its request, runs the matching step and writes the RouteReply that comes
 * back. The handle_ functions are synchronous and know nothing of HTTP requests, so they can be
 * called directly. Errors from the store and those the handlers find themselves both pass through
 * conversation_error_reply, which takes the status from one table. UI events are raised only after
 * the change they announce has been made.
 */
#include "lan/conversation_routes.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "agents/prompt_room.hpp"
#include "conversations/approval_gate.hpp"
#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "log/log.hpp"
#include "records/conversation.hpp"
#include "util/text.hpp"

namespace quilltap::lan::conversation_routes {
namespace {

namespace asio = boost::asio;
using conversations::conversation_store::ConversationError;
using conversations::conversation_store::ConversationErrorKind;
using conversations::conversation_store::ConversationStore;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::conversation_api");

// Answers only a request to archive; other fields can be patched while a command runs.
constexpr std::string_view kInFlightText =
    "conversation has a command in flight — wait for it to finish";

// Builds the one error body for store errors and for the handlers' own refusals (400, 409, 413),
// so a client reads them all the same way.
RouteReply failure(unsigned status, std::string_view text) {
  json::Value body = json::Value::object();
  body["error"] = std::string(text);
  body["success"] = false;
  return {status, std::move(body)};
}

// Compares ids exactly, so callers decide about blanks: the patch route trims the id first, while
// the create route passes it as sent and "codex " does not match a listed "codex".
bool agent_listed(const ApiState& state, std::string_view agent_id) {
  return state.agents.read([&](const std::vector<agents::agent_discovery::AgentEntry>& agents) {
    for (const auto& agent : agents) {
      if (agent.id == agent_id) {
        return true;
      }
    }
    return false;
  });
}

// A conversation without a latest command, or whose command is no longer found, counts as idle.
// Any status other than these two lets the archiving go ahead.
bool command_in_flight(const ApiState& state, const std::optional<std::string>& command_id) {
  if (!command_id) {
    return false;
  }
  const auto command = state.commands->find(*command_id);
  return command && (command->status == "queued" || command->status == "working");
}

// The same test the store applies to a new working folder, so a folder the guard lets through
// is one the store accepts.
bool folder_is_missing(const std::string& folder) {
  // The store's check takes a whole conversation, so this throwaway record carries the folder to
  // it and is never stored.
  records::Conversation probe;
  probe.workdir_override = folder;
  return ConversationStore::missing_conversation_workdir(probe).has_value();
}

// The payload is an object holding the id, unlike "active-conversation-changed", whose payload is
// the bare id or null.
void emit_conversations_changed(const ApiState& state, const std::string& id) {
  json::Value payload = json::Value::object();
  payload["id"] = id;
  api_state::emit_ui_event(state, "conversations-changed", payload);
}

Response write_reply(const RouteReply& reply) { return http::json_reply(reply.status, reply.body); }

const std::string& path_id(const Request& request) {
  // The router registers these handlers only on patterns with {id}.
  return *request.param("id");
}

}  // namespace

// A kind without a row in the table answers 500, so a new store error needs a row there to get a
// status of its own.
unsigned conversation_error_status(ConversationErrorKind kind) {
  for (const auto& [row_kind, status] : kConversationErrorStatus) {
    if (row_kind == kind) {
      return status;
    }
  }
  return 500;
}

// For errors the handlers find themselves, such as a failed lookup; the text is made from the kind
// and its detail.
RouteReply conversation_error_reply(const ConversationError& error) {
  return failure(conversation_error_status(error.kind),
                 conversations::conversation_store::conversation_error_text(error));
}

// Maps the store's error code back to its kind to find the status, but keeps the message the store
// wrote.
RouteReply conversation_error_reply(const Error& error) {
  if (const auto kind = conversations::conversation_store::conversation_error_kind(error.code)) {
    return failure(conversation_error_status(*kind), error.message);
  }
  return failure(500, error.message);
}

RouteReply handle_list_conversations(const ApiState& state,
                                     const records::ListConversationsQuery& query) {
  // An absent parameter stays nullopt; a present one is passed as a view into `query`, which
  // outlives the call.
  const bool include_archived = records::include_archived_flag(
      query.include_archived ? std::optional<std::string_view>(*query.include_archived)
                             : std::nullopt);
  json::Value list = json::Value::array();
  for (const auto& summary : state.conversations->list_conversation_summaries(include_archived)) {
    list.push_back(records::conversation_summary_value(summary));
  }
  json::Value body = json::Value::object();
  body["conversations"] = std::move(list);
  body["success"] = true;
  return {200, std::move(body)};
}

// The agent and length checks come first because nothing is rolled back later: once
// create_conversation has succeeded the answer is 200, whatever becomes of the first message.
RouteReply handle_create_conversation(ApiState state, const records::CreateConversationBody& body,
                                      const SubmitMessage& submit) {
  // A blank agentId such as "  " counts as absent. The default agent gets no exemption: it must be
  // in the agent list too.
  const std::string default_agent = state.default_agent.get();
  const std::string agent_id =
      body.agent_id && !util::trim(*body.agent_id).empty() ? *body.agent_id : default_agent;
  if (!agent_listed(state, agent_id)) {
    return failure(400, "unknown agent: " + agent_id);
  }
  // An absent message becomes "", so the blank tests treat absent and blank alike. Trimming serves
  // only those tests; the pipeline gets the text as sent.
  const std::string text = body.first_message.value_or("");
  if (!util::trim(text).empty()) {
    // A first message that can never start creates no conversation.
    if (const auto max = message_pipeline::prompt_too_long_for(state, text, agent_id, nullptr)) {
      return failure(413, agents::prompt_room::prompt_too_long_text(*max));
    }
  }
  // The store can still refuse here, for instance because of the folder; then no event is raised
  // and the active id stays untouched.
  auto made = state.conversations->create_conversation(agent_id, body.workdir, body.approval_mode);
  if (!made) {
    return conversation_error_reply(made.error());
  }
  const records::Conversation created = std::move(made).value();
  // Test and assignment share one update, so of two creates running at once only one can fill an
  // empty active id.
  state.active_conversation_id.update([&](std::optional<std::string>& active) {
    if (!active) {
      active = created.id;
    }
  });
  emit_conversations_changed(state, created.id);

  json::Value reply = json::Value::object();
  if (!util::trim(text).empty()) {
    // Runs only for a message that is not blank, so a reply without "submitStatus" means that
    // nothing was submitted.
    const auto outcome =
        message_pipeline::submit(state, text, created.id, std::nullopt, std::string("ios"), submit);
    // A prompt held by the approval gate counts as submitted: the client gets 200 and the pending
    // approval instead of a command id.
    if (const auto* pending =
            std::get_if<conversations::approval_gate::PendingApproval>(&outcome)) {
      reply["submitStatus"] = 200;
      reply["status"] = "pending_approval";
      reply["approval"] = conversations::approval_gate::pending_approval_value(*pending);
    } else if (const auto* accepted = std::get_if<records::ApiReply>(&outcome)) {
      reply["submitStatus"] = 200;
      // Optional parts are left out when absent, so a client must test for the key and not for
      // null.
      if (accepted->command_id) {
        reply["commandId"] = *accepted->command_id;
      }
      if (accepted->status) {
        reply["status"] = *accepted->status;
      }
    } else {
      // Only the refusal's status is passed on, both to the log and to the client.
      const unsigned status = std::get<message_pipeline::SubmitRefusal>(outcome).status;
      kLog.warn("first message submit failed (HTTP {})", status);
      reply["submitStatus"] = status;
    }
  }
  // Read again because the submit may have changed the conversation since `created` was copied. If
  // it has been removed in the meantime, the reply holds null.
  const auto found = state.conversations->find_conversation(created.id);
  reply["conversation"] = found ? records::conversation_to_value(*found) : json::Value();
  reply["success"] = true;
  return {200, std::move(reply)};
}

RouteReply handle_get_conversation(const ApiState& state, std::string_view id) {
  const auto found = state.conversations->find_conversation(id);
  if (!found) {
    return conversation_error_reply(ConversationError{ConversationErrorKind::kNotFound, {}});
  }
  json::Value body = json::Value::object();
  body["conversation"] = records::conversation_to_value(*found);
  body["success"] = true;
  return {200, std::move(body)};
}

// Does no lookup of its own: the store decides whether the conversation may go, and its error
// becomes the 404 or 409. The event follows only a successful removal.
RouteReply handle_delete_conversation(const ApiState& state, std::string_view id) {
  const auto removed = state.conversations->remove_conversation(id);
  if (!removed) {
    return conversation_error_reply(removed.error());
  }
  emit_conversations_changed(state, std::string(id));
  json::Value body = json::Value::object();
  body["success"] = true;
  return {200, std::move(body)};
}

RouteReply handle_activate_conversation(ApiState state, std::string_view id) {
  const auto found = state.conversations->find_conversation(id);
  if (!found) {
    return conversation_error_reply(ConversationError{ConversationErrorKind::kNotFound, {}});
  }
  if (found->archived) {
    return conversation_error_reply(ConversationError{ConversationErrorKind::kArchived, {}});
  }
  // The id is set before the event goes out, so a listener that reads the active id in response
  // finds the new one.
  state.active_conversation_id.set(std::string(id));
  api_state::emit_ui_event(state, "active-conversation-changed", json::Value(std::string(id)));
  // A second lookup shows the conversation as it is after the switch; it gives null if the
  // conversation was removed since the first one.
  const auto now = state.conversations->find_conversation(id);
  json::Value body = json::Value::object();
  body["conversation"] = now ? records::conversation_to_value(*now) : json::Value();
  body["success"] = true;
  return {200, std::move(body)};
}

RouteReply handle_patch_conversation(ApiState state, std::string_view id,
                                     const records::PatchConversationBody& body) {
  const auto found = state.conversations->find_conversation(id);
  if (!found) {
    return conversation_error_reply(ConversationError{ConversationErrorKind::kNotFound, {}});
  }
  // Every guard runs before the first change, so a refused request leaves the conversation as
  // it was.
  if (body.archived == true && command_in_flight(state, found->latest_command_id)) {
    return failure(409, kInFlightText);
  }
  // An absent flag equals neither true nor false and so skips both archive guards. This one tests
  // the stored folder even when the body brings a new one.
  if (body.archived == false) {
    if (auto missing = ConversationStore::missing_conversation_workdir(*found)) {
      return conversation_error_reply(
          ConversationError{ConversationErrorKind::kWorkdirMissing, *missing});
    }
  }
  // A blank folder skips this test but still counts as a change: it is handed to
  // update_conversation_workdir below.
  if (body.workdir) {
    const std::string folder(util::trim(*body.workdir));
    if (!folder.empty() && folder_is_missing(folder)) {
      return conversation_error_reply(
          ConversationError{ConversationErrorKind::kInvalidWorkdir, folder});
    }
  }
  // Stays empty when agentId is absent or blank, which leaves the agent as it is. Otherwise it
  // holds the trimmed id, so " codex " is saved as "codex".
  std::optional<std::string> new_agent;
  if (body.agent_id) {
    std::string agent(util::trim(*body.agent_id));
    if (!agent.empty()) {
      if (!agent_listed(state, agent)) {
        return failure(400, "unknown agent: " + agent);
      }
      new_agent = std::move(agent);
    }
  }

  // From here on each step is a store call of its own and nothing undoes an earlier one when a
  // later one fails. That is why the guards above must catch what they can beforehand.
  auto& store = *state.conversations;
  if (body.workdir) {
    if (auto changed = store.update_conversation_workdir(id, body.workdir); !changed) {
      return conversation_error_reply(changed.error());
    }
  }
  // Must come before the model step: changing the agent clears the model overrides, so in the
  // other order a body with both would lose its new model.
  if (new_agent) {
    if (auto changed = store.update_conversation_agent(id, *new_agent); !changed) {
      return conversation_error_reply(changed.error());
    }
  }
  if (body.approval_mode) {
    if (auto changed = store.update_conversation_approval_mode(id, body.approval_mode); !changed) {
      return conversation_error_reply(changed.error());
    }
  }
  // The provider matters only together with a model id; sent alone it is ignored. A model without
  // a provider passes "" and not an absent value.
  if (body.model_id) {
    const std::optional<std::string> provider = body.model_provider_id.value_or("");
    if (auto changed = store.update_conversation_model(id, body.model_id, provider); !changed) {
      return conversation_error_reply(changed.error());
    }
  }
  // Runs even when title, archived and pinned are all absent, because its summary is the reply.
  // Coming last, it follows every other update of the request.
  auto summary = store.update_conversation_meta(id, body.title, body.archived, body.pinned);
  if (!summary) {
    return conversation_error_reply(summary.error());
  }

  if (body.archived == true) {
    // Comparison and reset share one update, so a different conversation activated in the meantime
    // stays active.
    state.active_conversation_id.update([&](std::optional<std::string>& active) {
      if (active == id) {
        active.reset();
        // Raised under the lock, so no reader sees the cleared id before the event is out.
        api_state::emit_ui_event(state, "active-conversation-changed", json::Value());
      }
    });
  }
  emit_conversations_changed(state, std::string(id));
  json::Value reply = json::Value::object();
  reply["conversation"] = records::conversation_summary_value(*summary);
  reply["success"] = true;
  return {200, std::move(reply)};
}

namespace {

// One constant context serves all six handlers. Handlers that change the active id take ApiState
// by value and so work on a copy of this one.
struct RouteContext {
  ApiState state;
  SubmitMessage submit;
};
using SharedContext = std::shared_ptr<const RouteContext>;

// The coroutines own their context handle, so a request never refers into the router's copy.
asio::awaitable<Response> serve_list(SharedContext context, Request& request) {
  auto query = records::parse_list_conversations_query(request.query());
  if (!query) {
    // Query errors go out as plain text, unlike the JSON errors of the handle_ functions.
    co_return http::text_reply(400, query.error().message);
  }
  co_return write_reply(handle_list_conversations(context->state, *query));
}

asio::awaitable<Response> serve_create(SharedContext context, Request& request) {
  auto body =
      co_await http::read_json_body<records::CreateConversationBody>(request, http::kLanBodyLimit);
  // The reader yields either a value or a finished refusal, which is sent unchanged; serve_patch
  // does the same.
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  co_return write_reply(handle_create_conversation(context->state, *body.value, context->submit));
}

// The body is read before the conversation is looked up, so an unreadable body is refused as such
// even when the id is unknown.
asio::awaitable<Response> serve_patch(SharedContext context, Request& request) {
  auto body =
      co_await http::read_json_body<records::PatchConversationBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  co_return write_reply(handle_patch_conversation(context->state, path_id(request), *body.value));
}

// Taking the step as a template argument leaves a plain function with the signature that route()
// expects, so get, delete and activate share this one coroutine.
template <RouteReply (*Step)(const ApiState&, std::string_view)>
asio::awaitable<Response> serve_by_id(SharedContext context, Request& request) {
  co_return write_reply(Step(context->state, path_id(request)));
}

// handle_activate_conversation takes its state by value, which does not fit the Step signature;
// this adapter does and makes the copy.
RouteReply activate_step(const ApiState& state, std::string_view id) {
  return handle_activate_conversation(state, id);
}

}  // namespace

http_server::LanHandlers conversation_handlers(ApiState state, SubmitMessage submit) {
  auto context =
      std::make_shared<const RouteContext>(RouteContext{std::move(state), std::move(submit)});
  auto route = [&context](asio::awaitable<Response> (*serve)(SharedContext, Request&)) {
    // The handler must copy `context`: the outer lambda only refers to the local variable, which
    // is gone once conversation_handlers returns.
    return [context, serve](Request& request) { return serve(context, request); };
  };
  http_server::LanHandlers handlers;
  handlers.emplace("handle_list_conversations", route(serve_list));
  handlers.emplace("handle_create_conversation", route(serve_create));
  handlers.emplace("handle_get_conversation", route(serve_by_id<handle_get_conversation>));
  handlers.emplace("handle_patch_conversation", route(serve_patch));
  handlers.emplace("handle_delete_conversation", route(serve_by_id<handle_delete_conversation>));
  handlers.emplace("handle_activate_conversation", route(serve_by_id<activate_step>));
  return handlers;
}

http_server::LanHandlers conversation_handlers(ApiState state) {
  return conversation_handlers(std::move(state), message_pipeline::process_message);
}

}  // namespace quilltap::lan::conversation_routes
