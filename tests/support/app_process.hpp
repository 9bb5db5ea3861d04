#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/netns.hpp"

// The built binary as a user starts it, and a LAN client that drives it with curl from inside a
// network namespace.
namespace quilltap::testing_support {

// The built quilltap binary.
std::string quilltap_binary();
// The built presence_tool (the mDNS side of the program alone).
std::string presence_tool_binary();

// The argument vector that starts the binary headless inside `ns` with exactly `environment`
// ("NAME=value" texts) and no display; `wrapper` (a program with its arguments, such as
// nsenter into a mount namespace or setpriv) runs first inside the namespace and execs the rest.
std::vector<std::string> headless_app_args(const NetnsLab& lab, const std::string& ns,
                                           const std::vector<std::string>& environment,
                                           const std::vector<std::string>& wrapper = {});

// The bearer token that pairing stored under `home` ("" when there is none yet).
std::string stored_token(const std::filesystem::path& home);

struct LanReply {
  int status = 0;
  std::string body;
};

// A LAN client in the namespace `ns`: curl with a 10 s limit; the bearer token once set, and a
// timestamp and fresh nonce on every request that is not a GET.
class NetnsLanClient {
 public:
  NetnsLanClient(NetnsLab& lab, std::string ns, const std::string& host, std::uint16_t port);

  void set_token(std::string token) { token_ = std::move(token); }

  // A curl failure is added to the test and answers status 0.
  LanReply send(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  NetnsLab& lab_;
  std::string ns_;
  std::string base_;
  std::string token_;
};

// The token the process-level tests give the test bridge.
inline constexpr const char* kBridgeToken = "e2e-bridge-token-0123456789abcdef0123";

struct BridgeReply {
  int status = 0;
  std::string body;
};

// A client of the test bridge on 127.0.0.1:`port` inside `ns`: curl with a 10 s limit.
class BridgeClient {
 public:
  BridgeClient(NetnsLab& lab, std::string ns, std::string port)
      : lab_(lab), ns_(std::move(ns)), port_(std::move(port)) {}

  // `extra` replaces the token header; a curl failure is added to the test and answers 0.
  BridgeReply send(const std::string& method, const std::string& path, const std::string& body,
                   std::vector<std::string> extra = {
                       "-H", std::string("Authorization: Bearer ") + kBridgeToken});
  // POST /invoke/<command>: the reply object ({"ok":...} or {"err":...}); a status other than
  // 200 or a body that is not JSON is a test failure.
  json::Value invoke(const std::string& command, const std::string& args = "");

  const std::string& port() const { return port_; }

 private:
  NetnsLab& lab_;
  std::string ns_;
  std::string port_;
};

// The built binary started headless inside `ns` with exactly `environment` plus the bridge's
// token and port 0, logging at info; ready() waits for the bridge's announcement on standard
// error. The process is killed with the object.
class BridgedApp {
 public:
  BridgedApp(NetnsLab& lab, const std::string& ns, const std::vector<std::string>& environment,
             const std::vector<std::string>& wrapper = {});

  // Waits up to 30 s for "test bridge listening on 127.0.0.1:<port>"; false (with the log) when
  // it does not come.
  ::testing::AssertionResult ready();
  // Valid after ready().
  BridgeClient& bridge() { return *bridge_; }
  std::string errors() const { return process_.errors(); }
  BackgroundCommand& process() { return process_; }

 private:
  NetnsLab& lab_;
  std::string ns_;
  BackgroundCommand process_;
  std::unique_ptr<BridgeClient> bridge_;
};

}  // namespace quilltap::testing_support
