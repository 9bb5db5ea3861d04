/*
 * Compares the text of `emit_script` with complete expected scripts, in which the name and the
 * serialised payload are both quoted string arguments.
 */
#include "shell/gtk/emit_script.hpp"

#include <gtest/gtest.h>

namespace quilltap::shell::gtk {
namespace {

TEST(GtkShell, EmitScriptPassesTheNameAndThePayloadTextAsJsonStrings) {
  struct Case {
    std::string name;
    json::Value payload;
    std::string script;
  };
  json::Value delta = json::Value::object();
  // The payload is escaped twice, as JSON and then as a string holding that JSON: a quote becomes
  // `\"` and then `\\\"`. U+2028 gets a single backslash, so it is the outer quoting that escapes
  // it.
  delta["text"] = "a \"quote\" and </script>\u2028";
  const Case cases[] = {
      {"pairing-revealed", json::Value(nullptr),
       R"(window.__qtEmit&&window.__qtEmit("pairing-revealed","null"))"},
      {"active-agent-changed", json::Value("claude"),
       R"(window.__qtEmit&&window.__qtEmit("active-agent-changed","\"claude\""))"},
      {"conversation-delta", delta,
       "window.__qtEmit&&window.__qtEmit(\"conversation-delta\",\"{\\\"text\\\":\\\"a "
       "\\\\\\\"quote\\\\\\\" and </script>\\u2028\\\"}\")"},
      {"odd\"name", json::Value(1), R"(window.__qtEmit&&window.__qtEmit("odd\"name","1"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emit_script(c.name, c.payload), c.script) << c.name;
  }
}

}  // namespace
}  // namespace quilltap::shell::gtk
