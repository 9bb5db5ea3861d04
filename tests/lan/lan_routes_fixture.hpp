/*
 * Gives route tests a running LAN API without the setup. LanRoutesTest builds the router over an
 * ApiStateFixture, serves it from a TestServer and offers helpers that send authenticated
 * requests. The router and the helpers share one pairing store, so the token and clock time put
 * into the headers are those the server checks against. Tests can reach the state directly through
 * f and compare it with what the replies say.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/api_state_fixture.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lan/approval_routes.hpp"
#include "lan/message_routes.hpp"
#include "lan/session_routes.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

// The routes a prompt takes from a paired client (message, approval and session routes) over a
// whole state, served on loopback, with authenticated requests at the fixture clock's time.
namespace quilltap::lan::route_fixture {

using testing_support::ClientResponse;

inline http_server::LanHandlers prompt_handlers(const api_state::ApiState& state) {
  http_server::LanHandlers handlers = message_routes::message_handlers(state);
  // When a name is already present, merge keeps the existing entry, so a handler name repeated
  // across the modules would silently resolve to the earlier one.
  handlers.merge(approval_routes::approval_handlers(state));
  handlers.merge(session_routes::session_handlers(state));
  return handlers;
}

inline json::Value parsed(const std::string& text) {
  // Text that does not parse fails the test but returns a null value, so the caller can go on.
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// The LAN API router over a whole state with the prompt, approval and session handlers.
class LanRoutesTest : public ::testing::Test {
 protected:
  LanRoutesTest() {
    auto lan = std::make_shared<http_server::LanApiState>();
    // The same store as in the state, which is why its token is accepted by the router.
    lan->pairing = f.state.pairing;
    lan->device_id = f.state.device.device_id;
    lan->events = f.recorded.sink();
    lan->device_name = [] { return std::string("desk"); };
    auto router = std::make_shared<const http::Router>(
        http_server::api_router(lan, prompt_handlers(f.state)));
    server = std::make_unique<testing_support::TestServer>(http::router_handler(router));
  }

  // Bearer token, the fixture clock's time and a fresh nonce.
  std::vector<std::pair<std::string, std::string>> full_auth(
      const std::string& content_type = "application/json") {
    // The cast cuts the clock's time to whole seconds, the unit of the timestamp header.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(f.clock.now().time_since_epoch());
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + f.state.pairing->token()},
        {"X-QuillTap-Timestamp", std::to_string(seconds.count())},
        {"X-QuillTap-Nonce", "nonce-" + std::to_string(++nonces)}};
    if (!content_type.empty()) {
      headers.emplace_back("Content-Type", content_type);
    }
    return headers;
  }

  ClientResponse post(const std::string& target, const std::string& body,
                      const std::string& content_type = "application/json") {
    auto reply = testing_support::http_request(
        server->port(),
        testing_support::raw_request("POST", target, full_auth(content_type), body));
    EXPECT_TRUE(reply) << "POST " << target;
    // A missing reply has already failed the test; the empty response lets it run to its end.
    return reply ? *reply : ClientResponse{};
  }
  // Reads need the bearer token only, so no nonce is spent here.
  ClientResponse get(const std::string& target) {
    auto reply = testing_support::http_request(
        server->port(),
        testing_support::raw_request("GET", target,
                                     {{"Authorization", "Bearer " + f.state.pairing->token()}}));
    EXPECT_TRUE(reply) << "GET " << target;
    return reply ? *reply : ClientResponse{};
  }

  std::string status_of(const std::string& command_id) {
    return parsed(get("/api/message/" + command_id).body).value("status", std::string("?"));
  }

  // Holds a prompt under askAll and returns the approval's id.
  std::string hold(const std::string& text, const std::optional<std::string>& conversation) {
    // The approval mode stays at askAll afterwards, so later prompts of the same test are held too
    // unless it is changed back.
    json::Value body = {{"text", text}};
    if (conversation) {
      body["conversationId"] = *conversation;
    }
    EXPECT_TRUE(f.state.approvals->change_approval_mode(
        conversations::approval_gate::ApprovalMode::kAskAll));
    const auto reply = parsed(post("/api/message", json::write_compact(body)).body);
    EXPECT_EQ(reply.value("status", std::string()), "pending_approval");
    return reply.contains("approval") ? reply["approval"].value("id", std::string()) : "";
  }

  // Declared before the server, so the state outlives the handlers that work on it.
  fakes::ApiStateFixture f;
  std::unique_ptr<testing_support::TestServer> server;
  // Raised before use: the first request carries "nonce-1", and no two requests of a fixture share
  // one.
  int nonces = 0;
};

}  // namespace quilltap::lan::route_fixture
