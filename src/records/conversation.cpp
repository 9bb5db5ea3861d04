/*
 * Converts conversations between the struct and its JSON forms. The key names and their order come
 * from the field tables in the header, so these functions only choose the layout: pretty for
 * files, compact for replies, a Value for the LAN API.
 */
#include "records/conversation.hpp"

namespace quilltap::records {

// The braces fill the summary by position, so this list must follow the struct's member order;
// swapping created_at_ms and updated_at_ms would still compile. The last value is a count, so a
// conversation with 3 messages gives message_count 3 and no message text is copied.
ConversationSummary conversation_summary(const Conversation& c) {
  return ConversationSummary{c.id,
                             c.agent_id,
                             c.title,
                             c.title_source,
                             c.created_at_ms,
                             c.updated_at_ms,
                             c.archived,
                             c.is_pinned,
                             c.model_override,
                             c.model_provider_override,
                             c.workdir_override,
                             c.approval_mode,
                             c.latest_command_id,
                             c.messages.size()};
}

Result<Conversation> parse_conversation(std::string_view bytes) {
  return json::read_text<Conversation>(bytes);
}

std::string write_conversation_file(const Conversation& conversation) {
  return json::write_pretty(conversation);
}

void write_conversation_file_to(const Conversation& conversation,
                                const std::function<void(std::string_view)>& sink,
                                std::size_t piece_bytes) {
  json::Writer w(json::Layout::kPretty);
  // The sink is set before the first write, since the pieces must start at the opening brace;
  // finish() comes last, after the whole record.
  w.stream_to(sink, piece_bytes);
  json::write(w, conversation);
  w.finish();
}

std::string write_conversation_index(const std::vector<ConversationSummary>& summaries) {
  // The outer object has no record type, so its one key is written by hand around the list.
  json::Writer w(json::Layout::kPretty);
  w.begin_object();
  w.key("conversations");
  json::write(w, summaries);
  w.end_object();
  return w.take();
}

std::string serialize_conversation_json(const Conversation& conversation) {
  return json::write_compact(conversation);
}

void write_conversation_summaries(const std::vector<ConversationSummary>& summaries,
                                  std::string& out) {
  // Appends, so what the caller already put in out stays in front of the array.
  out += json::write_compact(summaries);
}

json::Value conversation_to_value(const Conversation& conversation) {
  return json::to_value(conversation);
}

json::Value conversation_summary_value(const ConversationSummary& summary) {
  return json::to_value(summary);
}

}  // namespace quilltap::records
