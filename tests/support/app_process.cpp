#include "support/app_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "json/value.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"
#include "util/times.hpp"

namespace quilltap::testing_support {

std::string quilltap_binary() { return std::string(QUILLTAP_BINARY_DIR) + "/quilltap"; }

std::vector<std::string> headless_app_args(const NetnsLab& lab, const std::string& ns,
                                           const std::vector<std::string>& environment) {
  std::vector<std::string> args = {"/usr/bin/env", "-i"};
  args.insert(args.end(), environment.begin(), environment.end());
  args.insert(args.end(), {"DISPLAY=", "WAYLAND_DISPLAY=", quilltap_binary(), "--headless"});
  return lab.exec_args(ns, args);
}

std::string stored_token(const std::filesystem::path& home) {
  const auto stored = json::parse_value(read_text(home / ".quilltap" / "pairing.json"));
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
  std::vector<std::string> args = {"curl",          "-s", "-S", "-m", "10", "-X", method, "-w",
                                   "\n%{http_code}"};
  if (!token_.empty()) {
    args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
  }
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
  const auto cut = ran.out.rfind('\n');
  if (cut == std::string::npos) {
    ADD_FAILURE() << method << " " << path << ": " << ran.err;
    return reply;
  }
  reply.body = ran.out.substr(0, cut);
  reply.status = std::atoi(ran.out.c_str() + cut + 1);
  return reply;
}

}  // namespace quilltap::testing_support
