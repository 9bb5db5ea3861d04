#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/argument_limits.hpp"

// How long a prompt may be: the prompt is one argument of the agent's command line, so it must
// fit what the system lets one program start carry. Pure; any thread.
namespace quilltap::agents::prompt_room {

// Room kept for a program that is a script: the system starts its interpreter with the
// interpreter line (at most 256 bytes) and the script's path in front of the arguments.
inline constexpr std::size_t kScriptReserve = 256 + 4096 + 3 * sizeof(void*);
// Taken for the program's path while discovery has not found it yet.
inline constexpr std::size_t kUnknownProgramBytes = 4096;

// The model the agent is run with: `model`, as "<provider>/<model>" for opencode when a
// provider is set and the model names none.
std::optional<std::string> run_model(std::string_view agent_id,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider);

// The most bytes a prompt may have for `agent_id` started as `program` (nothing: not known
// yet) with `model` and `environment`: at most one argument's limit, and everything the start
// carries within the total (see platform::ArgumentLimits), kScriptReserve kept free.
std::size_t max_prompt_bytes(const platform::ArgumentLimits& limits,
                             const std::optional<std::string>& program, std::string_view agent_id,
                             const std::optional<std::string>& model,
                             const std::map<std::string, std::string>& environment);

// "prompt too long: at most N bytes"
std::string prompt_too_long_text(std::size_t max_bytes);

}  // namespace quilltap::agents::prompt_room
