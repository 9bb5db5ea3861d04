#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/tray.hpp"
#include "commands/command_harness.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/http_client.hpp"

// What the page servers' tests share: the real dispatcher and a headless shell running on its own
// thread with its tray built (each click recorded), and one raw request to a loopback port.
namespace quilltap::testing_support {

class RunningShell {
 public:
  RunningShell() {
    std::promise<void> ready;
    main_thread_ = std::thread([this, &ready] {
      shell.run([this, &ready](shell::Shell& s) -> Result<void> {
        auto built = app::tray::build_tray(s, [this](std::string_view id) {
          std::lock_guard lock(mutex_);
          clicks_.emplace_back(id);
        });
        ready.set_value();
        return built;
      });
    });
    ready.get_future().wait();
  }
  ~RunningShell() { stop(); }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  // Ends the shell's loop and joins its thread; a fixture calls it before it drops a server that
  // listens to the shell. Once.
  void stop() {
    if (main_thread_.joinable()) {
      shell.exit(0);
      main_thread_.join();
    }
  }

  // The tray items clicked so far, in order.
  std::vector<std::string> clicks() const {
    std::lock_guard lock(mutex_);
    return clicks_;
  }

  CommandHarness h;
  shell::HeadlessShell shell;

 private:
  std::thread main_thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> clicks_;
};

// One request to 127.0.0.1:`port` with the given headers; the Host is the port's own unless
// `host_value` names another.
inline ClientResponse send_request(std::uint16_t port, const std::string& method,
                                   const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body = "", std::string host_value = "") {
  if (host_value.empty()) {
    host_value = "127.0.0.1:" + std::to_string(port);
  }
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host_value + "\r\n";
  for (const auto& [name, value] : headers) {
    raw += name + ": " + value + "\r\n";
  }
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto reply = http_request(port, raw);
  EXPECT_TRUE(reply.has_value()) << method << " " << target;
  return reply.value_or(ClientResponse{});
}

}  // namespace quilltap::testing_support
