#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "environment/setup_host.hpp"
#include "platform/environment.hpp"
#include "platform/utf8_path.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

// A machine for the environment jobs in a temporary folder: PATH holds only its bin/ folder
// (so only the fake programs a test writes there are found), HOME is its home/, the temporary
// folder is its tmp/, and the system Node.js is looked for at system/node. The NVM jobs take
// their Windows course there, against the fake nvm, winget and installer a test writes. On
// Windows the fake programs are batch scripts (<name>.CMD) and the system Node.js is
// system/node.CMD.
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

  // The program `name` in bin/ in this platform's form: the /bin/sh `sh_body`, or on Windows the
  // batch script `cmd_lines` as <name>.CMD. Returns its path.
  std::filesystem::path program(const std::string& name, const std::string& sh_body,
                                const std::vector<std::string>& cmd_lines) const {
    return testing_support::write_program(bin / name, sh_body, cmd_lines);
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
#ifdef _WIN32
    // Where write_program puts a fake system node.
    host.system_node = platform::path_to_utf8(dir / "system" / "node.CMD");
#else
    host.system_node = (dir / "system" / "node").string();
#endif
    host.nvm_for_windows = true;
    return host;
  }
};

}  // namespace quilltap::fakes
