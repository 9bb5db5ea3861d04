#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/http_client.hpp"

// Requests to a LAN API router on loopback, authenticated as a paired client: the bearer token,
// the timestamp of the given clock second and a fresh nonce on every request that changes state.
namespace quilltap::testing_support {

class LanClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  LanClient(std::uint16_t port, std::string token, std::string now_seconds)
      : port_(port), token_(std::move(token)), now_(std::move(now_seconds)) {}

  // GET with the bearer token.
  ClientResponse get(const std::string& target) { return send("GET", target, bearer(), ""); }
  // POST, PATCH or DELETE with token, timestamp, nonce and a JSON content type when a body is
  // given.
  ClientResponse call(const std::string& method, const std::string& target,
                      const std::string& body = {}) {
    Headers headers = full();
    if (!body.empty()) {
      headers.emplace_back("Content-Type", "application/json");
    }
    return send(method, target, std::move(headers), body);
  }
  ClientResponse send(const std::string& method, const std::string& target, Headers headers,
                      const std::string& body) {
    auto reply = http_request(port_, raw_request(method, target, headers, body));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(ClientResponse{});
  }

  Headers bearer() const { return {{"Authorization", "Bearer " + token_}}; }
  Headers full() {
    Headers headers = bearer();
    headers.emplace_back("X-QuillTap-Timestamp", now_);
    headers.emplace_back("X-QuillTap-Nonce", "nonce-" + std::to_string(++nonce_));
    return headers;
  }

 private:
  std::uint16_t port_;
  std::string token_;
  std::string now_;
  std::atomic<int> nonce_{0};
};

// The text as a JSON value; a test failure and null when it is not JSON.
inline json::Value parsed_json(const std::string& text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// The reply body as a JSON value; a test failure and null when it is not JSON.
inline json::Value body_value(const ClientResponse& reply) { return parsed_json(reply.body); }

}  // namespace quilltap::testing_support
