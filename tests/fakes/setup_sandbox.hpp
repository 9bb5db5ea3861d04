#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "agents/agent_discovery.hpp"
#include "environment/setup_host.hpp"
#include "platform/environment.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

// A machine for the environment jobs in a temporary folder: PATH holds only its bin/ folder
// (so only the fake programs a test writes there are found), HOME is its home/, the temporary
// folder is its tmp/, and the system Node.js is looked for at system/node. The NVM jobs take
// their Windows course there, against the fake nvm, winget and installer a test writes.
namespace quilltap::fakes {

struct SetupSandbox {
  testing_support::TempDir dir;
  platform::MapEnvironment environment;
  std::filesystem::path bin = dir / "bin";

  SetupSandbox() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    environment.set("PATH", bin.string());
    environment.set("HOME", (dir / "home").string());
  }

  // A /bin/sh program named `name` in bin/.
  void program(const std::string& name, const std::string& body) const {
    testing_support::write_script(bin / name, body);
  }

  environment::SetupHost host() const {
    auto machine = agents::agent_discovery::this_machine();
    machine.environment = &environment;
    machine.home = [home = (dir / "home").string()]() -> std::optional<std::string> {
      return home;
    };
    machine.child_time_limit = std::chrono::seconds(10);
    auto host = environment::make_setup_host(agents::agent_discovery::AgentDiscovery(machine));
    host.temp_folder = [tmp = dir / "tmp"] { return tmp; };
    host.system_node = (dir / "system" / "node").string();
    host.nvm_for_windows = true;
    return host;
  }
};

}  // namespace quilltap::fakes
