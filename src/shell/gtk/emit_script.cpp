#include "shell/gtk/emit_script.hpp"

#include "json/writer.hpp"

namespace quilltap::shell::gtk {

std::string emit_script(std::string_view name, const json::Value& payload) {
  std::string script = "window.__qtEmit&&window.__qtEmit(";
  json::append_quoted(script, name);
  script += ",";
  json::append_quoted(script, json::write_compact(payload));
  script += ")";
  // Line and paragraph separators end a line in older script parsers: always escaped.
  for (const std::string_view separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    for (auto at = script.find(separator); at != std::string::npos; at = script.find(separator)) {
      script.replace(at, separator.size(), separator == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029");
    }
  }
  return script;
}

}  // namespace quilltap::shell::gtk
