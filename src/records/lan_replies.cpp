/*
 * Turns the LAN reply records into compact JSON text. Keys, their order and omissions come from
 * each record's json_fields, so a change to the reply form belongs there, not here.
 */
#include "records/lan_replies.hpp"

namespace quilltap::records {

std::string write_status_reply(const StatusReply& reply) { return json::write_compact(reply); }
std::string write_agents_reply(const AgentsReply& reply) { return json::write_compact(reply); }
std::string write_api_reply(const ApiReply& reply) { return json::write_compact(reply); }
std::string write_pending_approval_reply(const PendingApprovalReply& reply) {
  return json::write_compact(reply);
}
std::string write_command_status_reply(const CommandStatusReply& reply) {
  return json::write_compact(reply);
}

}  // namespace quilltap::records
