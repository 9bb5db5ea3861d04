/*
 * Runs Node.js scripts against an SDK installed with the test peers and checks the JSON they
 * print. The peer that find_sdk_peer returns supplies the node program and package folder for
 * run_sdk_script, and the value parsed from the script's output then goes to one of the two expect
 * functions. Those read the fields ok, message and error, which a script has to print in one JSON
 * document on standard output.
 */
#include "support/sdk_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "json/writer.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"

namespace quilltap::testing_support {

namespace {
// Used both to look up node and as the PATH of the scripts, so the caller's own PATH decides
// neither.
constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
}  // namespace

Result<SdkPeer> find_sdk_peer() {
  auto cache = install_peers();
  if (!cache.ok()) {
    return cache.error();
  }
  const auto node = platform::find_on_path("node", kPath);
  if (!node.has_value()) {
    return make_error("peers", "node is not installed");
  }
  return SdkPeer{*node, (cache.value() / "agents/lib/node_modules/@anthropic-ai/sdk").string()};
}

json::Value run_sdk_script(const SdkPeer& peer, const std::filesystem::path& script,
                           const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::map<std::string, std::string>& environment) {
  platform::ProcessSpec spec;
  spec.program = peer.node;
  spec.args = {script.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The copy comes first and the three variables below are written over it, so a PATH, HOME or
  // ANTHROPIC_SDK passed by the caller is replaced.
  std::map<std::string, std::string> env = environment;
  env["PATH"] = kPath;
  env["HOME"] = home.string();
  env["ANTHROPIC_SDK"] = peer.sdk;
  spec.environment = std::move(env);
  auto out =
      platform::run_and_capture(platform::real_process_launcher(), spec, std::chrono::seconds(60));
  EXPECT_TRUE(out.ok());
  // EXPECT_TRUE records the failure but goes on, so this return is what keeps the missing output
  // from being read below.
  if (!out.ok()) {
    return json::Value();
  }
  EXPECT_FALSE(out->timed_out);
  auto result = json::parse_value(out->standard_output);
  EXPECT_TRUE(result.ok()) << "stdout: " << out->standard_output
                           << "\nstderr: " << out->standard_error;
  return result.ok() ? result.value() : json::Value();
}

void expect_sdk_message(const json::Value& result, const json::Value& expected) {
  // A missing ok counts as false here and as true in expect_sdk_error, so output without the flag
  // fails both checks.
  ASSERT_EQ(result.value("ok", false), true) << json::write_compact(result);
  const json::Value& message = result["message"];
  // A field the message lacks becomes null, so it matches an expected null. Other fields, such as
  // an id, are left out of the comparison.
  const json::Value decided{{"content", message.value("content", json::Value())},
                            {"stop_reason", message.value("stop_reason", json::Value())},
                            {"usage", message.value("usage", json::Value())}};
  EXPECT_EQ(json::write_compact(decided), json::write_compact(expected));
}

void expect_sdk_error(const json::Value& result, const std::string& prefix) {
  ASSERT_EQ(result.value("ok", true), false) << json::write_compact(result);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with(prefix)) << result["error"];
}

}  // namespace quilltap::testing_support
