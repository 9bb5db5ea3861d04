/*
 * Assembles the full command table by passing one table through each group in turn. Groups such as
 * the agent and conversation ones assign by name, so a repeated name would replace the earlier
 * entry.
 */
#include "commands/command_groups.hpp"
#include "commands/dispatcher.hpp"

namespace quilltap::commands {

CommandTable command_table() {
  CommandTable table;
  add_status_commands(table);
  add_approval_commands(table);
  add_message_commands(table);
  add_terminal_commands(table);
  add_conversation_read_commands(table);
  add_conversation_edit_commands(table);
  add_agent_commands(table);
  add_agent_model_commands(table);
  add_folder_commands(table);
  add_provider_config_commands(table);
  add_model_provider_commands(table);
  add_proxy_takeover_commands(table);
  add_environment_commands(table);
  return table;
}

}  // namespace quilltap::commands
