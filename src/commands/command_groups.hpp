#pragma once

#include "commands/dispatcher.hpp"

// The command groups, each adding its commands to the table. One file per group.
namespace quilltap::commands {

// get_status, get_lan_ip, get_port, get_pairing_info, reveal_pairing_code,
// regenerate_pairing_code.
void add_status_commands(CommandTable& table);
// get_approval_mode, set_approval_mode.
void add_approval_commands(CommandTable& table);
// send_command.
void add_message_commands(CommandTable& table);
// get_terminal_state, clear_terminal.
void add_terminal_commands(CommandTable& table);
// list_conversations, get_conversation, activate_conversation.
void add_conversation_read_commands(CommandTable& table);
// rename_conversation, set_conversation_archived, delete_conversation, toggle_pin_conversation,
// set_conversation_workdir, set_conversation_approval_mode, set_conversation_model.
void add_conversation_edit_commands(CommandTable& table);
// get_agents, set_default_agent, get_active_agent_id, switch_active_agent.
void add_agent_commands(CommandTable& table);
// get_agent_models, set_default_model, get_agent_workdir, set_agent_workdir.
void add_agent_model_commands(CommandTable& table);
// browse_roots, browse_folder.
void add_folder_commands(CommandTable& table);
// get/save/delete_claude_provider, get_opencode_providers, save/delete_opencode_provider,
// get_codex_providers, save/delete/activate_codex_provider, get_pi_providers,
// save/delete/activate_pi_provider.
void add_provider_config_commands(CommandTable& table);
// get_model_providers, save/delete/switch_model_provider, get_provider_catalog,
// fetch_provider_models.
void add_model_provider_commands(CommandTable& table);
// set_model_proxy, set_model_failover, get_cli_takeover, set_cli_takeover.
void add_proxy_takeover_commands(CommandTable& table);
// check_environment, get_node_versions, installed_node_versions, install_nvm, install_node,
// install_agent_cli, update_agent_cli, switch_node_default.
void add_environment_commands(CommandTable& table);

}  // namespace quilltap::commands

// Decodes one argument into `name`, or ends the body with the argument error.
#define QUILLTAP_ARG(name, expr)                                       \
  auto name##_decoded = (expr);                                        \
  if (!name##_decoded) {                                               \
    return ::quilltap::commands::fail(name##_decoded.error().message); \
  }                                                                    \
  auto name = std::move(name##_decoded).value()
