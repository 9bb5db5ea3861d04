#include "agents/prompt_room.hpp"

#include <algorithm>
#include <vector>

#include "agents/command_runner.hpp"

namespace quilltap::agents::prompt_room {

std::optional<std::string> run_model(std::string_view agent_id,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider) {
  if (model && provider && agent_id == "opencode" && model->find('/') == std::string::npos) {
    return *provider + "/" + *model;
  }
  return model;
}

std::size_t max_prompt_bytes(const platform::ArgumentLimits& limits,
                             const std::optional<std::string>& program, std::string_view agent_id,
                             const std::optional<std::string>& model,
                             const std::map<std::string, std::string>& environment) {
  const std::vector<std::string> args = command_runner::agent_prompt_args(agent_id, "", model);
  // The path twice (the start's file name and argv[0]), then every string with its NUL and a
  // pointer for each; the prompt's own NUL and pointer are among `args` already.
  const std::size_t path = program ? program->size() + 1 : kUnknownProgramBytes;
  std::size_t used = 2 * path + sizeof(void*) + kScriptReserve;
  for (const auto& arg : args) {
    used += arg.size() + 1 + sizeof(void*);
  }
  for (const auto& [name, value] : environment) {
    used += name.size() + 1 + value.size() + 1 + sizeof(void*);
  }
  const std::size_t left = limits.max_total_bytes > used ? limits.max_total_bytes - used : 0;
  return std::min(limits.max_argument_bytes, left);
}

std::string prompt_too_long_text(std::size_t max_bytes) {
  return "prompt too long: at most " + std::to_string(max_bytes) + " bytes";
}

}  // namespace quilltap::agents::prompt_room
