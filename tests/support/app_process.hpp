#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netns.hpp"

// The built binary as a user starts it, and a LAN client that drives it with curl from inside a
// network namespace.
namespace quilltap::testing_support {

// The built quilltap binary.
std::string quilltap_binary();

// The argument vector that starts the binary headless inside `ns` with exactly `environment`
// ("NAME=value" texts) and no display.
std::vector<std::string> headless_app_args(const NetnsLab& lab, const std::string& ns,
                                           const std::vector<std::string>& environment);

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

}  // namespace quilltap::testing_support
