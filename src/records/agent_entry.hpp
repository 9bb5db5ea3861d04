#pragma once

#include <optional>
#include <string>

namespace quilltap::records {

// One agent CLI as the LAN API and the desktop list it.
struct AgentEntryApi {
  std::string id;
  std::string name;
  bool installed = false;
  bool active = false;
  bool executable = false;
  std::optional<std::string> version;
  std::optional<std::string> workdir;

  bool operator==(const AgentEntryApi&) const = default;
};

}  // namespace quilltap::records
