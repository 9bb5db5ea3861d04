/*
 * Starts the built program in a network namespace and talks to it with curl from the same lab.
 * `headless_app_args` builds the command line, `BridgedApp` runs it and waits in `ready()` for the
 * logged port, and only then creates the `BridgeClient` for it. Both clients have curl print the
 * status code after the body and split the output at that point.
 */
#include "support/app_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "json/value.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/times.hpp"

namespace quilltap::testing_support {

std::string quilltap_binary() { return std::string(QUILLTAP_BINARY_DIR) + "/quilltap"; }
std::string presence_tool_binary() { return std::string(QUILLTAP_BINARY_DIR) + "/presence_tool"; }

std::vector<std::string> headless_app_args(const NetnsLab& lab, const std::string& ns,
                                           const std::vector<std::string>& environment,
                                           const std::vector<std::string>& wrapper) {
  std::vector<std::string> args = wrapper;
  // `env -i` starts from an empty environment, so nothing from the test runner leaks into the
  // program.
  args.insert(args.end(), {"/usr/bin/env", "-i"});
  args.insert(args.end(), environment.begin(), environment.end());
  // These follow the caller's variables because `env` lets a later assignment win, so a display
  // passed in `environment` is still blanked.
  args.insert(args.end(), {"DISPLAY=", "WAYLAND_DISPLAY=", quilltap_binary(), "--headless"});
  return lab.exec_args(ns, args);
}

std::string stored_token(const std::filesystem::path& home) {
  const auto stored = json::parse_value(read_text(home / ".quilltap" / "pairing.json"));
  // The order matters: each test makes the next one valid, and `at` is reached only on an object
  // that has the key. A missing or malformed token therefore gives an empty string.
  if (!stored.ok() || !stored->is_object() || !stored->contains("token") ||
      !stored->at("token").is_string()) {
    return "";
  }
  return stored->at("token").get<std::string>();
}

NetnsLanClient::NetnsLanClient(NetnsLab& lab, std::string ns, const std::string& host,
                               std::uint16_t port)
    : lab_(lab), ns_(std::move(ns)), base_("http://" + host + ":" + std::to_string(port)) {}

LanReply NetnsLanClient::send(const std::string& method, const std::string& path,
                              const std::string& body) {
  // `-w` adds a newline and the status code after the body. `-s -S` hides the progress display but
  // keeps error messages, which end up in `ran.err`.
  std::vector<std::string> args = {"curl",          "-s", "-S", "-m", "10", "-X", method, "-w",
                                   "\n%{http_code}"};
  if (!token_.empty()) {
    args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
  }
  // The timestamp is in whole seconds, hence the division of the milliseconds by 1000. The nonce
  // is made anew on each call, so repeating a request never repeats its nonce.
  if (method != "GET") {
    args.insert(args.end(),
                {"-H",
                 "x-quilltap-timestamp: " +
                     std::to_string(util::unix_ms(std::chrono::system_clock::now()) / 1000),
                 "-H", "x-quilltap-nonce: " + records::new_uuid_v4()});
  }
  if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  args.push_back(base_ + path);
  const auto ran = lab_.exec(ns_, args);
  LanReply reply;
  // The body may contain newlines itself, so the last one is the divider. For `{"a":1}`, a newline
  // and `200`, `cut` is 7: the body is the first 7 characters and the status starts at index 8.
  const auto cut = ran.out.rfind('\n');
  if (cut == std::string::npos) {
    ADD_FAILURE() << method << " " << path << ": " << ran.err;
    return reply;
  }
  reply.body = ran.out.substr(0, cut);
  reply.status = std::atoi(ran.out.c_str() + cut + 1);
  return reply;
}

BridgeReply BridgeClient::send(const std::string& method, const std::string& path,
                               const std::string& body, std::vector<std::string> extra) {
  std::vector<std::string> args = {"curl",          "-s", "-S", "-m", "10", "-X", method, "-w",
                                   "\n%{http_code}"};
  // The default for `extra` is the token header, so a caller who passes an empty list sends a
  // request without a token.
  args.insert(args.end(), extra.begin(), extra.end());
  if (!body.empty()) {
    args.insert(args.end(), {"--data-binary", body});
  }
  args.push_back("http://127.0.0.1:" + port_ + path);
  const auto ran = lab_.exec(ns_, args);
  BridgeReply reply;
  // Same split as in `NetnsLanClient::send`: everything before the last newline is the body, and
  // the digits after it are the status.
  const auto cut = ran.out.rfind('\n');
  if (cut == std::string::npos) {
    ADD_FAILURE() << method << " " << path << ": " << ran.err;
    return reply;
  }
  reply.body = ran.out.substr(0, cut);
  reply.status = std::atoi(ran.out.c_str() + cut + 1);
  return reply;
}

json::Value BridgeClient::invoke(const std::string& command, const std::string& args) {
  const auto reply = send("POST", "/invoke/" + command, args);
  // `EXPECT` lets the call go on, so an error status still has its body parsed and returned. A
  // body that isn't JSON gives a default-constructed value.
  EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
  auto value = json::parse_value(reply.body);
  EXPECT_TRUE(value.ok()) << reply.body;
  return value.ok() ? *value : json::Value();
}

namespace {

std::vector<std::string> bridged_environment(std::vector<std::string> environment) {
  // Appended last so that they override the same names in the caller's list. Port 0 lets the
  // system choose a free port, which is why `ready()` has to find it in the log.
  environment.insert(environment.end(), {"QUILLTAP_LOG=info",
                                         std::string("QUILLTAP_TEST_BRIDGE_TOKEN=") + kBridgeToken,
                                         "QUILLTAP_TEST_BRIDGE_PORT=0"});
  return environment;
}

}  // namespace

BridgedApp::BridgedApp(NetnsLab& lab, const std::string& ns,
                       const std::vector<std::string>& environment,
                       const std::vector<std::string>& wrapper)
    : lab_(lab),
      ns_(ns),
      process_(headless_app_args(lab, ns, bridged_environment(environment), wrapper)) {}

::testing::AssertionResult BridgedApp::ready() {
  if (!process_.started()) {
    return ::testing::AssertionFailure() << "the binary did not start";
  }
  const std::regex listening(
      R"(INFO  quilltap_lib::test_bridge\] test bridge listening on 127\.0\.0\.1:([0-9]+))");
  // `found` holds positions inside `log`, not copies. Both are declared outside the lambda, and
  // `log` must not change between the successful search and the use of `found[1]` below.
  std::smatch found;
  std::string log;
  const bool announced = wait_until(
      [&] {
        // Reads all the error output again on each poll, so an announcement that arrives in pieces
        // is matched once it is there.
        log = process_.errors();
        return std::regex_search(log, found, listening);
      },
      "the bridge's announcement", std::chrono::seconds(30));
  if (!announced) {
    return ::testing::AssertionFailure() << log;
  }
  // Until this point `bridge_` is null, so `bridge()` may be called only after `ready()` has
  // succeeded.
  bridge_ = std::make_unique<BridgeClient>(lab_, ns_, found[1].str());
  return ::testing::AssertionSuccess();
}

}  // namespace quilltap::testing_support
