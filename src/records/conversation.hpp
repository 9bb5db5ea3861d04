#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

// A conversation with its messages, its summary, and every JSON form they travel in: the pretty
// conversation file and index.json, the compact desktop replies (keys in declaration order), and
// the LAN API's values (keys in byte order). Absent texts are written as null everywhere.
namespace quilltap::records {

struct TranscriptEntry {
  std::string id;    // "msg_" + 8 hex digits
  std::string role;  // "user", "assistant", "system", "error"; any text is read
  std::string text;
  std::optional<std::string> source;  // "desktop", "ios" or none
  std::optional<std::string> command_id;
  std::uint64_t created_at_ms = 0;

  bool operator==(const TranscriptEntry&) const = default;

  static constexpr std::string_view kJsonName = "TranscriptEntry";
  static constexpr auto json_fields() {
    using T = TranscriptEntry;
    return std::tuple{
        json::field("id", &T::id, json::kRequired),
        json::field("role", &T::role, json::kRequired),
        json::field("text", &T::text, json::kRequired),
        json::field("source", &T::source, json::kDefault),
        json::field("commandId", &T::command_id, json::kDefault),
        json::field("createdAtMs", &T::created_at_ms, json::kRequired),
    };
  }
};

struct Conversation {
  std::string id;        // "conv_" + 8 hex digits; the file is id + ".json"
  std::string agent_id;  // any text is read
  std::optional<std::string> title;
  std::optional<std::string> title_source;  // "auto" or "manual"
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool archived = false;
  bool is_pinned = false;
  std::optional<std::string> model_override;
  std::optional<std::string> model_provider_override;
  std::optional<std::string> workdir_override;
  std::optional<std::string> approval_mode;  // plain text, not the enumeration
  std::optional<std::string> latest_command_id;
  std::vector<TranscriptEntry> messages;

  bool operator==(const Conversation&) const = default;

  static constexpr std::string_view kJsonName = "Conversation";
  static constexpr auto json_fields() {
    using C = Conversation;
    return std::tuple{
        json::field("id", &C::id, json::kRequired),
        json::field("agentId", &C::agent_id, json::kRequired),
        json::field("title", &C::title, json::kDefault),
        json::field("titleSource", &C::title_source, json::kDefault),
        json::field("createdAtMs", &C::created_at_ms, json::kRequired),
        json::field("updatedAtMs", &C::updated_at_ms, json::kRequired),
        json::field("archived", &C::archived, json::kDefault),
        json::field("isPinned", &C::is_pinned, json::kDefault),
        json::field("modelOverride", &C::model_override, json::kDefault),
        json::field("modelProviderOverride", &C::model_provider_override, json::kDefault),
        json::field("workdirOverride", &C::workdir_override, json::kDefault),
        json::field("approvalMode", &C::approval_mode, json::kDefault),
        json::field("latestCommandId", &C::latest_command_id, json::kDefault),
        json::field("messages", &C::messages, json::kDefault),
    };
  }
};

// The first thirteen fields of a Conversation, then the number of its messages. Never read.
struct ConversationSummary {
  std::string id;
  std::string agent_id;
  std::optional<std::string> title;
  std::optional<std::string> title_source;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool archived = false;
  bool is_pinned = false;
  std::optional<std::string> model_override;
  std::optional<std::string> model_provider_override;
  std::optional<std::string> workdir_override;
  std::optional<std::string> approval_mode;
  std::optional<std::string> latest_command_id;
  std::uint64_t message_count = 0;

  bool operator==(const ConversationSummary&) const = default;

  static constexpr std::string_view kJsonName = "ConversationSummary";
  static constexpr auto json_fields() {
    using S = ConversationSummary;
    return std::tuple{
        json::field("id", &S::id, json::kRequired),
        json::field("agentId", &S::agent_id, json::kRequired),
        json::field("title", &S::title, json::kDefault),
        json::field("titleSource", &S::title_source, json::kDefault),
        json::field("createdAtMs", &S::created_at_ms, json::kRequired),
        json::field("updatedAtMs", &S::updated_at_ms, json::kRequired),
        json::field("archived", &S::archived, json::kDefault),
        json::field("isPinned", &S::is_pinned, json::kDefault),
        json::field("modelOverride", &S::model_override, json::kDefault),
        json::field("modelProviderOverride", &S::model_provider_override, json::kDefault),
        json::field("workdirOverride", &S::workdir_override, json::kDefault),
        json::field("approvalMode", &S::approval_mode, json::kDefault),
        json::field("latestCommandId", &S::latest_command_id, json::kDefault),
        json::field("messageCount", &S::message_count, json::kRequired),
    };
  }
};

ConversationSummary conversation_summary(const Conversation& conversation);

// Reads one conversation file: an object (keys in any order, undeclared keys skipped) or an array
// of 6 to 14 values in declaration order; messages likewise, as objects or arrays of exactly 6.
// Nothing but space, tab, LF and CR may follow. On failure the error's message ends with the
// position of the fault. Pure; any thread.
Result<Conversation> parse_conversation(std::string_view bytes);

// The conversation file: pretty, declaration order, no final line feed.
std::string write_conversation_file(const Conversation& conversation);
// The same text handed to `sink` in pieces of about `piece_bytes`, never held whole.
void write_conversation_file_to(const Conversation& conversation,
                                const std::function<void(std::string_view)>& sink,
                                std::size_t piece_bytes);
// index.json: pretty {"conversations":[summaries]}, no final line feed.
std::string write_conversation_index(const std::vector<ConversationSummary>& summaries);
// The reply of get_conversation: compact, declaration order.
std::string serialize_conversation_json(const Conversation& conversation);
// Appends the reply of list_conversations: a compact array, declaration order.
void write_conversation_summaries(const std::vector<ConversationSummary>& summaries,
                                  std::string& out);
// The LAN API's forms, keys in byte order once written.
json::Value conversation_to_value(const Conversation& conversation);
json::Value conversation_summary_value(const ConversationSummary& summary);

}  // namespace quilltap::records
