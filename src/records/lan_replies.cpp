#include "records/lan_replies.hpp"

#include "util/times.hpp"

namespace quilltap::records {

PendingApprovalForm pending_approval_form(const services::approval_gate::PendingApproval& a) {
  return {a.id, a.text, a.reasons, util::rfc3339_seconds(a.created_at)};
}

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
