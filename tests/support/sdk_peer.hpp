#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

// The official Anthropic SDK from the pinned peers, run by the machine's node.
namespace quilltap::testing_support {

struct SdkPeer {
  std::string node;
  std::string sdk;  // the package folder, handed to scripts as ANTHROPIC_SDK
};

// Installs the peers when needed and finds node.
Result<SdkPeer> find_sdk_peer();

// Runs `script args...` under node with HOME at `home`, the SDK and `environment`, and returns
// what it printed as JSON. A script that does not finish within a minute or prints no JSON
// fails the test and gives a null value.
json::Value run_sdk_script(const SdkPeer& peer, const std::filesystem::path& script,
                           const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::map<std::string, std::string>& environment = {});

// Checks what a script printed against an expected message: the run succeeded and the parts the
// translation decides (content, stop_reason, usage) are the expected ones.
void expect_sdk_message(const json::Value& result, const json::Value& expected);

// Checks that the script reports a failure whose text starts with `prefix`.
void expect_sdk_error(const json::Value& result, const std::string& prefix);

}  // namespace quilltap::testing_support
