/*
 * Holds the code behind the provider records: the codec for header maps, the list codec of the
 * OpenCode view, the fixed option rows, and thin functions that read entries and write views. The
 * codecs come in pairs, one writing text and one building a value tree, and both must give the
 * same keys. The read and write functions leave all the work to the field lists that the records
 * declare.
 */
#include "records/agent_providers.hpp"

namespace quilltap::json {

// Reads the whole object as a generic value first, then moves its members into the map. `out` is
// cleared only after that has worked, so a failed read leaves it as it was.
bool Codec<records::HeadersMap>::read(TextIn& in, records::HeadersMap& out) {
  if (in.reader.peek() != '{') {
    return in.wrong_type("a map");
  }
  Value value;
  if (!in.reader.read_value(value)) {
    return false;
  }
  out.clear();
  // The tree is local and not const, so the values can be moved; the keys are const in the object
  // and are copied.
  for (auto& [key, v] : value.get_ref<Value::object_t&>()) {
    out.emplace(key, std::move(v));
  }
  return true;
}

// The same for a tree the caller keeps: it is const here, so each value is copied.
bool Codec<records::HeadersMap>::read(ValueIn& in, const Value& v, records::HeadersMap& out) {
  if (!v.is_object()) {
    return in.wrong_type(v, "a map");
  }
  out.clear();
  for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
    out.emplace(key, value);
  }
  return true;
}

void Codec<records::HeadersMap>::write(Writer& w, const records::HeadersMap& map) {
  w.begin_object();
  // std::map iterates in key order, which makes the output the same for equal maps.
  for (const auto& [key, value] : map) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
}

Value Codec<records::HeadersMap>::to_value(const records::HeadersMap& map) {
  Value out = Value::object();
  for (const auto& [key, value] : map) {
    out[key] = value;
  }
  return out;
}

}  // namespace quilltap::json

namespace quilltap::records {

// Writes the keys by hand because two of them are conditional. A key added to
// OpenCodeProviderEntry must be added here too, whereas to_value picks it up from the field list.
void OpenCodeViewProvidersCodec::write(json::Writer& w,
                                       const std::vector<OpenCodeProviderEntry>& providers) {
  w.begin_array();
  for (const OpenCodeProviderEntry& p : providers) {
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("name");
    w.string(p.name);
    w.key("npm");
    w.string(p.npm);
    w.key("baseURL");
    w.string(p.base_url);
    w.key("apiKey");
    w.string(p.api_key);
    if (!p.headers.empty()) {
      w.key("headers");
      json::write(w, p.headers);
    }
    // "models" is written even when the list is empty; only "headers" and a model's "name" can be
    // left out.
    w.key("models");
    w.begin_array();
    for (const OpenCodeModelEntry& m : p.models) {
      w.begin_object();
      w.key("id");
      w.string(m.id);
      if (!m.name.empty()) {
        w.key("name");
        w.string(m.name);
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

json::Value OpenCodeViewProvidersCodec::to_value(
    const std::vector<OpenCodeProviderEntry>& providers) {
  json::Value out = json::Value::array();
  for (const OpenCodeProviderEntry& p : providers) {
    // Starts from the record's full value and then removes the keys that write leaves out.
    json::Value entry = json::to_value(p);
    if (p.headers.empty()) {
      entry.erase("headers");
    }
    for (json::Value& m : entry["models"]) {
      if (m["name"] == "") {
        m.erase("name");
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid.
const std::vector<OptionItem>& codex_wire_apis() {
  // "responses" first: current Codex refuses a config.toml that names "chat".
  static const std::vector<OptionItem> rows = {{"responses", "Responses"},
                                               {"chat", "Chat Completions"}};
  return rows;
}

const std::vector<OptionItem>& opencode_npm_packages() {
  static const std::vector<OptionItem> rows = {
      {"@ai-sdk/openai-compatible", "OpenAI 兼容"}, {"@ai-sdk/openai", "OpenAI Responses"},
      {"@ai-sdk/anthropic", "Anthropic"},           {"@ai-sdk/google", "Google"},
      {"@ai-sdk/amazon-bedrock", "Amazon Bedrock"},
  };
  return rows;
}

const std::vector<OptionItem>& pi_apis() {
  static const std::vector<OptionItem> rows = {
      {"anthropic-messages", "Anthropic Messages"},
      {"openai-completions", "OpenAI Completions"},
      {"openai-responses", "OpenAI Responses"},
  };
  return rows;
}

// These four pass on the result of json::read_value unchanged, so a value that does not fit comes
// back as an error in the Result.
Result<ClaudeProviderEntry> read_claude_provider_entry(const json::Value& value) {
  return json::read_value<ClaudeProviderEntry>(value);
}
Result<CodexProviderEntry> read_codex_provider_entry(const json::Value& value) {
  return json::read_value<CodexProviderEntry>(value);
}
Result<OpenCodeProviderEntry> read_opencode_provider_entry(const json::Value& value) {
  return json::read_value<OpenCodeProviderEntry>(value);
}
Result<PiProviderEntry> read_pi_provider_entry(const json::Value& value) {
  return json::read_value<PiProviderEntry>(value);
}

// Keys come out in the order of the view's json_fields.
std::string write_claude_provider_view(const ClaudeProviderView& view) {
  return json::write_compact(view);
}
std::string write_codex_provider_view(const CodexProviderView& view) {
  return json::write_compact(view);
}
std::string write_opencode_provider_view(const OpenCodeProviderView& view) {
  return json::write_compact(view);
}
std::string write_pi_provider_view(const PiProviderView& view) { return json::write_compact(view); }

}  // namespace quilltap::records
