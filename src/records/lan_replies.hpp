/*
 * Defines the records that the LAN API answers with and the functions that turn them into body
 * text. A caller fills a record and passes it to its write function; the JSON layer then walks the
 * tuple from json_fields, which ties each key to a member and says whether an absent value is
 * omitted. Member defaults already hold the fixed parts of a reply, so a caller sets only what
 * differs. SessionInfo and PendingApprovalForm are not sent alone here but nested in StatusReply
 * and PendingApprovalReply.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/desktop_replies.hpp"

// The typed success replies of the LAN API: written directly, compact, declaration order, with
// the content type application/json. Keys marked "left out" are omitted when absent.
namespace quilltap::records {

inline constexpr std::string_view kJsonContentType = "application/json";

// The active conversation as StatusReply shows it. All four keys are written each time, so a
// client need not test for them.
struct SessionInfo {
  std::string id;
  std::string agent;
  std::string agent_name;  // the agent id itself when the agent list has no such agent
  std::string status = "running";

  bool operator==(const SessionInfo&) const = default;
  static constexpr std::string_view kJsonName = "SessionInfo";
  static constexpr auto json_fields() {
    using T = SessionInfo;
    // The tuple order is the key order in the text. Clients see the quoted keys, not the member
    // names, so renaming a member is harmless while renaming a key changes the API.
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("agent", &T::agent, json::kRequired),
                      json::field("agentName", &T::agent_name, json::kRequired),
                      json::field("status", &T::status, json::kRequired)};
  }
};

// The answer about the service itself. Only `session` may be absent; the other members are plain
// texts and are written even when empty.
struct StatusReply {
  std::string status = "online";
  std::string host;
  std::string default_agent;
  std::optional<SessionInfo> session;  // null when no conversation is active

  static constexpr std::string_view kJsonName = "StatusReply";
  static constexpr auto json_fields() {
    using T = StatusReply;
    // `session` lacks kOmitWhenAbsent, unlike the optional keys of ApiReply, so without a
    // conversation the key stays and its value is null.
    return std::tuple{json::field("status", &T::status, json::kRequired),
                      json::field("host", &T::host, json::kRequired),
                      json::field("defaultAgent", &T::default_agent, json::kRequired),
                      json::field("session", &T::session, json::kDefault)};
  }
};

// The agent list together with the default agent's id. Nothing here checks that default_agent
// occurs in the list; the code that fills the record must see to it.
struct AgentsReply {
  std::vector<AgentEntryApi> agents;
  std::string default_agent;

  static constexpr std::string_view kJsonName = "AgentsReply";
  static constexpr auto json_fields() {
    return std::tuple{json::field("agents", &AgentsReply::agents, json::kRequired),
                      json::field("defaultAgent", &AgentsReply::default_agent, json::kRequired)};
  }
};

// One shape shared by several actions, each setting just the keys it has. Untouched, it writes
// {"success":true}; with status "queued" and command_id "cmd_1a2b3c4d" it writes
// {"success":true,"status":"queued","commandId":"cmd_1a2b3c4d"}.
struct ApiReply {
  bool success = true;
  std::optional<std::string> default_agent;  // left out
  std::optional<std::string> session_id;     // left out
  std::optional<std::string> status;         // left out: "running", "stopped", "queued"
  std::optional<std::string> command_id;     // left out

  static constexpr std::string_view kJsonName = "ApiReply";
  static constexpr auto json_fields() {
    using T = ApiReply;
    return std::tuple{
        json::field("success", &T::success, json::kRequired),
        json::field("defaultAgent", &T::default_agent, json::kDefault, json::kOmitWhenAbsent),
        json::field("sessionId", &T::session_id, json::kDefault, json::kOmitWhenAbsent),
        json::field("status", &T::status, json::kDefault, json::kOmitWhenAbsent),
        json::field("commandId", &T::command_id, json::kDefault, json::kOmitWhenAbsent)};
  }
};

// The form of a held prompt: id, text, reasons, createdAt (UTC, whole seconds, "Z").
struct PendingApprovalForm {
  std::string id;
  std::string text;
  std::vector<DangerHit> reasons;
  // Held as finished text; the writer does not format or check it, so the caller must supply the
  // stated form.
  std::string created_at;

  static constexpr std::string_view kJsonName = "PendingApproval";
  static constexpr auto json_fields() {
    using T = PendingApprovalForm;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("text", &T::text, json::kRequired),
                      json::field("reasons", &T::reasons, json::kRequired),
                      json::field("createdAt", &T::created_at, json::kRequired)};
  }
};

// Answer for a prompt that is held for approval. `success` is true here as well, so a client must
// look at `status` or the `approval` object to tell it from an ApiReply.
struct PendingApprovalReply {
  bool success = true;
  std::string status = "pending_approval";
  PendingApprovalForm approval;

  static constexpr std::string_view kJsonName = "PendingApprovalReply";
  static constexpr auto json_fields() {
    using T = PendingApprovalReply;
    return std::tuple{json::field("success", &T::success, json::kRequired),
                      json::field("status", &T::status, json::kRequired),
                      json::field("approval", &T::approval, json::kRequired)};
  }
};

// Progress or outcome of one command. The first three keys are always written and the rest only
// once set, so a fresh queued command shows just commandId, sessionId and status.
struct CommandStatusReply {
  std::string command_id;
  // A plain text rather than an optional: when no session is set, the client gets the word
  // "unknown", not null or a missing key.
  std::string session_id = "unknown";
  // Has no default state, so the caller must set it; the writer takes whatever text it finds.
  std::string status;                         // "queued", "working", "completed", "failed"
  std::optional<std::string> response;        // left out
  std::optional<std::string> error;           // left out
  std::optional<std::string> failure_reason;  // left out
  std::optional<std::string> model_id;        // left out
  std::optional<double> duration;             // left out; seconds, always with a fraction

  static constexpr std::string_view kJsonName = "CommandStatusReply";
  static constexpr auto json_fields() {
    using T = CommandStatusReply;
    return std::tuple{
        json::field("commandId", &T::command_id, json::kRequired),
        json::field("sessionId", &T::session_id, json::kRequired),
        json::field("status", &T::status, json::kRequired),
        json::field("response", &T::response, json::kDefault, json::kOmitWhenAbsent),
        json::field("error", &T::error, json::kDefault, json::kOmitWhenAbsent),
        json::field("failureReason", &T::failure_reason, json::kDefault, json::kOmitWhenAbsent),
        json::field("modelId", &T::model_id, json::kDefault, json::kOmitWhenAbsent),
        json::field("duration", &T::duration, json::kDefault, json::kOmitWhenAbsent)};
  }
};

// The reply bodies. Writing cannot fail.
std::string write_status_reply(const StatusReply& reply);
std::string write_agents_reply(const AgentsReply& reply);
std::string write_api_reply(const ApiReply& reply);
std::string write_pending_approval_reply(const PendingApprovalReply& reply);
std::string write_command_status_reply(const CommandStatusReply& reply);

}  // namespace quilltap::records
