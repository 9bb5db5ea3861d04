/*
 * Defines what LAN clients may send: one record per JSON body, one per query string, and the
 * parsers for query values. Each body lists its keys in json_fields, where kRequired marks a key
 * that must be present and kDefault lets a missing key keep the member's initial value. Query
 * records hold raw texts only; parse_limit, parse_flag and include_archived_flag turn these into
 * values afterwards. Modes and actions also stay plain text, so reading a body does not prove that
 * its words are known ones.
 */
#pragma once

// The LAN API's request bodies and queries. Input only: the system never writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "util/result.hpp"

namespace quilltap::records {

// `mode` is text rather than the ApprovalMode enumeration, so an unknown word gets through reading
// and must be handled by whoever uses the record.
struct ApprovalModeBody {
  std::string mode;
  static constexpr std::string_view kJsonName = "ApprovalModeBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("mode", &ApprovalModeBody::mode, json::kRequired)};
  }
};

// The decision on a held prompt. Any text is accepted as `action`; its meaning is settled by the
// code that uses it.
struct ApprovalDecisionBody {
  std::string action;
  static constexpr std::string_view kJsonName = "ApprovalDecisionBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("action", &ApprovalDecisionBody::action, json::kRequired)};
  }
};

// A body without `agent` fails to read, but whether such an agent exists is not checked at this
// level.
struct SetAgentBody {
  std::string agent;
  static constexpr std::string_view kJsonName = "SetAgentBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("agent", &SetAgentBody::agent, json::kRequired)};
  }
};

// Only the agent is required. Model and provider are separate optionals, so a body may carry one
// without the other and the user of the record must cope with each combination.
struct SetModelBody {
  std::string agent_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  static constexpr std::string_view kJsonName = "SetModelBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("agentId", &SetModelBody::agent_id, json::kRequired),
                      json::field("modelId", &SetModelBody::model_id, json::kDefault),
                      json::field("providerId", &SetModelBody::provider_id, json::kDefault)};
  }
};

struct SetWorkdirBody {
  std::string agent_id;
  // Stays empty as an optional when the key is missing, which differs from a path given as an
  // empty text.
  std::optional<std::string> path;
  static constexpr std::string_view kJsonName = "SetWorkdirBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("agentId", &SetWorkdirBody::agent_id, json::kRequired),
                      json::field("path", &SetWorkdirBody::path, json::kDefault)};
  }
};

// `code` is the empty text when the key is missing; null is refused like any non-text.
struct PairBody {
  // Not an optional, so a missing code and an empty one look the same to the code that uses the
  // record.
  std::string code;
  std::optional<std::string> device_name;
  static constexpr std::string_view kJsonName = "PairBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &PairBody::code, json::kDefault),
                      json::field("deviceName", &PairBody::device_name, json::kDefault)};
  }
};

// A prompt with an optional target. `text` must be present, though an empty text still reads;
// without the other two keys the receiver has to choose the conversation and agent.
struct MessageBody {
  std::string text;
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent_id;
  static constexpr std::string_view kJsonName = "MessageBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &MessageBody::text, json::kRequired),
                      json::field("conversationId", &MessageBody::conversation_id, json::kDefault),
                      json::field("agentId", &MessageBody::agent_id, json::kDefault)};
  }
};

// Every key is defaulted, so {} is a valid body and each choice left open falls to the code that
// creates the conversation.
struct CreateConversationBody {
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  std::optional<std::string> first_message;
  std::optional<std::string> workdir;
  std::optional<std::string> approval_mode;
  static constexpr std::string_view kJsonName = "CreateConversationBody";
  static constexpr auto json_fields() {
    using B = CreateConversationBody;
    return std::tuple{json::field("agentId", &B::agent_id, json::kDefault),
                      json::field("title", &B::title, json::kDefault),
                      json::field("firstMessage", &B::first_message, json::kDefault),
                      json::field("workdir", &B::workdir, json::kDefault),
                      json::field("approvalMode", &B::approval_mode, json::kDefault)};
  }
};

// A partial change: an absent key leaves its optional empty, so the receiver can tell "not
// mentioned" from a new value.
struct PatchConversationBody {
  std::optional<std::string> title;
  // Optional because false is a real request: {"archived":false} holds false, while {} holds
  // nothing. A plain bool would merge the two.
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<std::string> workdir;
  std::optional<std::string> agent_id;
  std::optional<std::string> approval_mode;
  std::optional<std::string> model_id;
  std::optional<std::string> model_provider_id;
  static constexpr std::string_view kJsonName = "PatchConversationBody";
  static constexpr auto json_fields() {
    using B = PatchConversationBody;
    return std::tuple{json::field("title", &B::title, json::kDefault),
                      json::field("archived", &B::archived, json::kDefault),
                      json::field("pinned", &B::pinned, json::kDefault),
                      json::field("workdir", &B::workdir, json::kDefault),
                      json::field("agentId", &B::agent_id, json::kDefault),
                      json::field("approvalMode", &B::approval_mode, json::kDefault),
                      json::field("modelId", &B::model_id, json::kDefault),
                      json::field("modelProviderId", &B::model_provider_id, json::kDefault)};
  }
};

// Query of GET /api/folders: each key an optional text.
struct FolderQuery {
  std::optional<std::string> path;
  // Raw text for parse_limit. That function gives nothing both for a missing and for a malformed
  // limit, so keep this text if the two must be told apart.
  std::optional<std::string> limit;
  std::optional<std::string> cursor;
  // Raw text for parse_flag, where a missing key counts as false.
  std::optional<std::string> hidden;
};

// Query of GET /api/conversations.
struct ListConversationsQuery {
  // Meant for include_archived_flag, not parse_flag: the two accept different spellings, so
  // swapping them changes which queries count as true.
  std::optional<std::string> include_archived;
};

// Read a query string (the text after "?", nothing without one). A declared key given twice
// fails with "Failed to deserialize query string: duplicate field `<key>`" (answer 400).
Result<FolderQuery> parse_folder_query(std::optional<std::string_view> query);
Result<ListConversationsQuery> parse_list_conversations_query(
    std::optional<std::string_view> query);

// `limit`: trimmed, then an unsigned 64-bit decimal with one optional leading "+"; anything else
// is nothing.
std::optional<std::uint64_t> parse_limit(std::optional<std::string_view> text);
// `hidden`: the trimmed text "1", "yes", "true", "TRUE" or "True".
bool parse_flag(std::optional<std::string_view> text);
// `includeArchived`: exactly "1", "yes" or "true", untrimmed.
bool include_archived_flag(std::optional<std::string_view> text);

}  // namespace quilltap::records
