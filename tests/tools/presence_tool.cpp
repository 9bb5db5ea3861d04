// A small program that tests start as a process (inside network namespaces, in races):
//   presence_tool lan-ip                 prints the detected LAN IPv4 address or "none"
//   presence_tool host-name              prints the device display name
//   presence_tool identity [GO_FILE]     waits (up to 60 s) until GO_FILE exists, so that many
//                                        processes start the race together, then loads or
//                                        creates the device identity and prints its device id
//   presence_tool mdns --name N --port P --addr A --agent X --control FILE [--interface IF]
//       announces the service, prints "ready" (or the error and exits 1), then follows FILE:
//       "rebroadcast <port>" announces anew on another port, "stop" shuts down and exits.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "platform/files.hpp"
#include "presence/device_identity.hpp"
#include "presence/lan_ip.hpp"
#include "presence/mdns_broadcast.hpp"

namespace {

using namespace quilltap;

int usage() {
  std::fprintf(stderr, "usage: presence_tool lan-ip|host-name|identity|mdns ...\n");
  return 2;
}

int run_mdns(const std::map<std::string, std::string>& options) {
  for (const char* key : {"--name", "--port", "--addr", "--agent", "--control"}) {
    if (options.count(key) == 0) {
      return usage();
    }
  }
  platform::MulticastOptions transport;
  if (auto it = options.find("--interface"); it != options.end()) {
    transport.interface_name = it->second;
  }
  const std::string device_id = options.count("--id") ? options.at("--id") : "qt_win_0123abcd";
  presence::mdns_broadcast::MdnsSlot slot;
  auto announce = [&](int port) {
    auto result = presence::mdns_broadcast::broadcast_mdns(
        slot, static_cast<std::uint16_t>(port), device_id, options.at("--name"),
        options.at("--addr"), options.at("--agent"), transport);
    if (!result) {
      std::printf("%s\n", result.error().message.c_str());
    } else {
      std::printf("ready\n");
    }
    std::fflush(stdout);
    return result.ok();
  };
  if (!announce(std::stoi(options.at("--port")))) {
    return 1;
  }
  std::string applied;
  while (true) {
    // Polling keeps the tool free of any channel besides the file the test writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto text = platform::read_file(options.at("--control"));
    if (!text || !text->has_value() || **text == applied) {
      continue;
    }
    applied = **text;
    if (applied.rfind("stop", 0) == 0) {
      if (slot.responder) {
        (void)slot.responder->shutdown();
      }
      std::printf("stopped\n");
      return 0;
    }
    if (applied.rfind("rebroadcast ", 0) == 0 && !announce(std::stoi(applied.substr(12)))) {
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  quilltap::log::init_from_env();
  if (argc < 2) {
    return usage();
  }
  const std::string command = argv[1];
  if (command == "lan-ip") {
    const auto address = quilltap::presence::detect_lan_ip();
    std::printf("%s\n", address ? address->text().c_str() : "none");
    return 0;
  }
  if (command == "host-name") {
    std::printf("%s\n", quilltap::presence::device_identity::device_display_name().c_str());
    return 0;
  }
  if (command == "identity") {
    if (argc > 2) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(argv[2])) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "no start signal %s\n", argv[2]);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto identity = quilltap::presence::device_identity::load_or_create_device_identity();
    std::printf("%s\n", identity.device_id.c_str());
    return 0;
  }
  if (command == "mdns") {
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
      options[argv[i]] = argv[i + 1];
    }
    return run_mdns(options);
  }
  return usage();
}
