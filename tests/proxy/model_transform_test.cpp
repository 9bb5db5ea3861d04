/*
 * Checks the translation of requests, answers and event streams between the Anthropic and OpenAI
 * chat formats. Requests and answers come from JSON case files and are compared as compact text or
 * by exact error message. Streams go through a StreamTranslator, which takes bytes in feed(),
 * hands out finished events from pop_event() and is closed by finish() or fail(); run_stream()
 * plays that order for a fixture. Its output is held against golden files, and then against itself
 * under different cuts of the same input. The last test covers dropping unsigned thinking blocks
 * from a request.
 */
#include "proxy/model_transform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuzz/sse_event_check.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::proxy::model_transform {
namespace {

using json::Value;
using testing_support::fixture;
using testing_support::read_text;

Value load_cases(const std::string& name) {
  const std::string text = read_text(fixture("model_transform/" + name));
  auto parsed = json::parse_value(text);
  // A bad file is reported without stopping here, because ASSERT macros only work in functions
  // returning void. The empty array returned instead trips the ASSERT that callers make on the
  // shape of their cases.
  EXPECT_TRUE(parsed.ok()) << name << ": " << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? parsed.value() : Value::array();
}

std::string name_of(const Value& item) {
  return item.contains("name") ? item["name"].get<std::string>() : json::write_compact(item);
}

// ---- Request translation ----------------------------------------------------------------------

TEST(ModelTransformRequest, CaseFile) {
  const Value cases = load_cases("request_cases.json");
  ASSERT_FALSE(cases.empty());
  for (const Value& item : cases) {
    SCOPED_TRACE(name_of(item));
    const bool echo = item.value("echo_reasoning", false);
    auto result = anthropic_to_openai_request(item["body"], echo);
    // A case holds either "error", the exact message expected, or "expected", the translated
    // value.
    if (item.contains("error")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, item["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The serialized text is what the provider sees: compare it byte for byte.
    EXPECT_EQ(json::write_compact(result.value()), json::write_compact(item["expected"]));
  }
}

// ---- Answer translation -----------------------------------------------------------------------

TEST(ModelTransformResponse, CaseFile) {
  const Value cases = load_cases("response_cases.json");
  ASSERT_FALSE(cases.empty());
  for (const Value& item : cases) {
    SCOPED_TRACE(name_of(item));
    auto result = openai_to_anthropic_response(item["completion"]);
    if (item.contains("error")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, item["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(json::write_compact(result.value()), json::write_compact(item["expected"]));
  }
}

// ---- Helpers ----------------------------------------------------------------------------------

TEST(ModelTransformHelpers, CaseFile) {
  const Value cases = load_cases("helper_cases.json");
  // This file is an object with one array per helper, named after it. The array that load_cases
  // returns for a bad file fails here.
  ASSERT_TRUE(cases.is_object());
  for (const Value& item : cases["normalize_tool_schema"]) {
    SCOPED_TRACE("normalize_tool_schema " + json::write_compact(item["schema"]));
    EXPECT_EQ(
        json::write_compact(normalize_tool_schema(item["schema"], item["top_level"].get<bool>())),
        json::write_compact(item["expected"]));
  }
  for (const Value& item : cases["strip_billing_header"]) {
    const std::string text = item["text"].get<std::string>();
    SCOPED_TRACE("strip_billing_header " + text);
    EXPECT_EQ(strip_billing_header(text), item["expected"].get<std::string>());
  }
  for (const Value& item : cases["needs_reasoning_content"]) {
    const std::string text = item["text"].get<std::string>();
    SCOPED_TRACE("needs_reasoning_content " + text);
    EXPECT_EQ(needs_reasoning_content(text), item["expected"].get<bool>());
  }
  for (const Value& item : cases["is_reasoning_model"]) {
    const std::string model = item["model"].get<std::string>();
    SCOPED_TRACE("is_reasoning_model " + model);
    EXPECT_EQ(is_reasoning_model(model), item["expected"].get<bool>());
  }
  for (const Value& item : cases["convert_usage"]) {
    SCOPED_TRACE("convert_usage " + json::write_compact(item["usage"]));
    EXPECT_EQ(json::write_compact(convert_usage(item["usage"])),
              json::write_compact(item["expected"]));
  }
  for (const Value& item : cases["is_count_tokens_path"]) {
    const std::string path = item["path"].get<std::string>();
    SCOPED_TRACE("is_count_tokens_path " + path);
    EXPECT_EQ(is_count_tokens_path(path), item["expected"].get<bool>());
  }
}

TEST(ModelTransformHelpers, CountTokensErrorIsAnAnthropicError) {
  EXPECT_EQ(json::write_compact(count_tokens_unsupported_error()),
            R"({"error":{"message":"count_tokens is not supported by openai_chat providers",)"
            R"("type":"not_found_error"},"type":"error"})");
}

// ---- Stream translation -----------------------------------------------------------------------

std::string drain(StreamTranslator& translator) {
  std::string out;
  // Pops until the queue is empty. This can run between feeds, as an incomplete event is not
  // handed out.
  while (auto event = translator.pop_event()) {
    out += *event;
  }
  return out;
}

// How a fixture's upstream ends: at its end of body, or with a read error.
struct StreamCase {
  std::string name;
  std::string read_error;  // empty: the body ends normally
};

std::string run_stream(const StreamCase& c, const std::vector<std::string>& pieces) {
  StreamTranslator translator;
  std::string out;
  for (const std::string& piece : pieces) {
    translator.feed(piece);
    out += drain(translator);
  }
  // A fixture file cannot express a broken connection by itself, so read_error chooses between the
  // two ways to close.
  if (c.read_error.empty()) {
    translator.finish();
  } else {
    translator.fail("upstream stream error: " + c.read_error);
  }
  out += drain(translator);
  EXPECT_TRUE(translator.ended());
  return out;
}

const std::vector<StreamCase>& stream_cases() {
  // Static, so the returned reference stays valid. A name picks both files, name.sse for the input
  // and name.golden for the output; a new case needs both and a row here.
  static const std::vector<StreamCase> cases = {
      {"text_usage_chunk", ""},
      {"reasoning_content", ""},
      {"reasoning_field", ""},
      {"tool_calls_parallel", ""},
      {"tool_calls_late", ""},
      {"finish_without_done", ""},
      {"no_finish", ""},
      {"done_only", ""},
      {"done_before_finish", ""},
      {"framing", ""},
      {"utf8", ""},
      {"upstream_error", "error decoding response body: connection reset by peer"},
      {"in_stream_error", ""},
      {"after_finish", ""},
      {"chunk_edges", ""},
      {"key_shapes", ""},
  };
  return cases;
}

std::string stream_input(const StreamCase& c) {
  return read_text(fixture("model_transform/streams/" + c.name + ".sse"));
}

// Golden files hold the exact event text the agent receives. QUILLTAP_UPDATE_GOLDEN=1 rewrites
// them; review the diff before committing.
TEST(StreamTranslator, GoldenStreams) {
  // Only the presence of the variable counts, so even a value of 0 turns rewriting on.
  const bool update = std::getenv("QUILLTAP_UPDATE_GOLDEN") != nullptr;
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = stream_input(c);
    ASSERT_FALSE(input.empty());
    const std::string output = run_stream(c, {input});
    const auto golden = fixture("model_transform/streams/" + c.name + ".golden");
    // After a rewrite the comparison below reads back the text just written, so in that mode only
    // the event check can still object.
    if (update) {
      testing_support::write_text(golden, output);
    }
    EXPECT_EQ(output, read_text(golden));
    // Checked apart from the golden text, so a golden file written from malformed events can still
    // fail. An empty string means no problem.
    const std::string problem = fuzz_support::check_anthropic_events(output);
    EXPECT_EQ(problem, "") << output;
  }
}

// Cuts must rise and stay within the text, as the subtraction below is unsigned. "abcdef" with
// cuts 2 and 5 gives "ab", "cde" and "f"; without cuts the text comes back whole.
std::vector<std::string> split_at(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

TEST(StreamTranslator, OutputDoesNotDependOnChunking) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = stream_input(c);
    const std::string whole = run_stream(c, {input});

    // Every single split point, inside UTF-8 characters and CRLF pairs included.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      ASSERT_EQ(run_stream(c, split_at(input, {cut})), whole) << "split at byte " << cut;
    }
    std::vector<std::string> bytes;
    for (const char b : input) {
      bytes.emplace_back(1, b);
    }
    EXPECT_EQ(run_stream(c, bytes), whole) << "byte by byte";

    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < input.size()) {
      const std::size_t end = input.find('\n', from);
      // Keeps the newline with its line, and takes the rest when there is none. The blank line
      // that ends an event therefore comes as a piece of its own, holding just the newline.
      const std::size_t stop = end == std::string::npos ? input.size() : end + 1;
      lines.push_back(input.substr(from, stop - from));
      from = stop;
    }
    EXPECT_EQ(run_stream(c, lines), whole) << "line by line";

    for (unsigned seed = 1; seed <= 8; ++seed) {
      // The seeds are fixed and the engine's output is laid down by the C++ standard, so a failing
      // seed can be repeated anywhere.
      std::mt19937 random(seed);
      std::vector<std::size_t> cuts;
      std::size_t at = 0;
      while (true) {
        // Steps of 1 to 23 bytes make the cuts rise strictly, as split_at needs; the check below
        // stops short of the end, so the last piece is not empty.
        at += 1 + random() % 23;
        if (at >= input.size()) {
          break;
        }
        cuts.push_back(at);
      }
      EXPECT_EQ(run_stream(c, split_at(input, cuts)), whole) << "seed " << seed;
    }
  }
}

TEST(StreamTranslator, CompleteEventsAreQueuedOneEntryEach) {
  StreamTranslator translator;
  // Two events in one feed. The first is whole; the second has the newline of its data line but
  // not the blank line after it.
  translator.feed(R"(data: {"id":"a","choices":[{"delta":{"content":"x"}}]})"
                  "\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n");
  EXPECT_EQ(translator.pop_event(),
            "event: message_start\ndata: "
            "{\"message\":{\"content\":[],\"id\":\"a\",\"model\":\"\",\"role\":"
            "\"assistant\",\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\""
            ":0}},\"type\":\"message_start\"}\n\n");
  EXPECT_EQ(translator.pop_event(),
            "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"}"
            ",\"index\":0,\"type\":\"content_block_start\"}\n\n");
  EXPECT_EQ(translator.pop_event(),
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"x\",\"type\":\"text_delta\"},"
            "\"index\":0,\"type\":\"content_block_delta\"}\n\n");
  // The second event is still incomplete.
  EXPECT_FALSE(translator.has_event());
  EXPECT_EQ(translator.pop_event(), std::nullopt);
  translator.feed("\n");
  EXPECT_TRUE(translator.has_event());
}

TEST(StreamTranslator, DeltaTextIsEscapedLikeTheWriter) {
  StreamTranslator translator;
  // Holds a quote, a backslash, a newline, a tab, a control character, a slash and U+2028 in
  // UTF-8, where JSON writers may differ on what to escape.
  const std::string text = "q\"b\\s\n\t\x01/\xE2\x80\xA8";
  Value chunk = {{"choices", Value::array({Value{{"delta", Value{{"content", text}}}}})}};
  translator.feed("data: " + json::write_compact(chunk) + "\n\n");
  std::string last;
  // Only the last event is kept: the first text yields message_start, content_block_start and then
  // the delta, and nothing follows without finish().
  while (auto event = translator.pop_event()) {
    last = *event;
  }
  const std::string expected_data =
      json::write_compact(Value{{"delta", Value{{"text", text}, {"type", "text_delta"}}},
                                {"index", 0},
                                {"type", "content_block_delta"}});
  EXPECT_EQ(last, "event: content_block_delta\ndata: " + expected_data + "\n\n");
}

TEST(StreamTranslator, OversizedEventFailsTheStream) {
  StreamTranslator translator;
  translator.feed(R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                  "\n\n");
  // Emptied first, so that the drain further down holds the error event alone.
  drain(translator);
  const std::string prefix = "data: ";
  const std::string piece(1024 * 1024, 'a');
  translator.feed(prefix);
  for (int i = 0; i < 15; ++i) {
    translator.feed(piece);
  }
  // 6 bytes of prefix, 15 pieces of 1048576 and this one of 1048570 add up to 16777216, exactly 16
  // MiB. No newline is among them, so it is all one open event, and the next byte is one too many.
  translator.feed(piece.substr(prefix.size()));
  EXPECT_FALSE(translator.ended()) << "an event of exactly 16 MiB is still allowed";
  translator.feed("a");
  ASSERT_TRUE(translator.ended());
  EXPECT_EQ(drain(translator),
            "event: error\ndata: {\"error\":{\"message\":\"upstream stream error: event larger "
            "than 16 MiB without a separator\",\"type\":\"stream_error\"},\"type\":\"error\"}\n\n");
  // Nothing follows the error event.
  translator.feed("\n\n");
  translator.finish();
  EXPECT_FALSE(translator.has_event());
}

TEST(StreamTranslator, FinishAndFailActOnce) {
  StreamTranslator translator;
  translator.feed(R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                  "\n\n");
  translator.finish();
  const std::string closed = drain(translator);
  EXPECT_NE(closed.find("event: message_stop"), std::string::npos);
  // A second finish() and a late fail() must queue nothing, since the agent already has its
  // message_stop.
  translator.finish();
  translator.fail("late");
  EXPECT_FALSE(translator.has_event());
}

TEST(StreamTranslator, EmptyUpstreamYieldsNothing) {
  StreamTranslator translator;
  translator.feed(": ping\n\n");
  // An id and usage without choices do not open a message, so finish() has none to close and stays
  // silent.
  translator.feed(R"(data: {"id":"x","usage":{"prompt_tokens":1}})"
                  "\n\n");
  translator.finish();
  EXPECT_FALSE(translator.has_event());
}

TEST(AnthropicCleanUp, UnsignedThinkingIsFoundAndDropped) {
  // Works on raw text: an empty signature counts with or without space around the colon. The word
  // inside another string does not, nor does a key at which the text breaks off.
  EXPECT_TRUE(may_hold_unsigned_thinking(R"({"signature":""})"));
  EXPECT_TRUE(may_hold_unsigned_thinking("{\"signature\" :\n \"\"}"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"signature":"abc"})"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"text":"signature: \"\""})"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"signature")"));

  struct Row {
    std::string name, request, after;  // after: "" when nothing changes
  };
  // In these rows the top-level thinking setting goes when the last assistant turn no longer opens
  // with a thinking block. The second row leaves that turn with text alone; in the third it still
  // opens with a signed block and in the fourth with a redacted one, so the setting stays. The
  // last row shows that a hit in the text check need not mean a change.
  const Row rows[] = {
      {"signed blocks stay",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}]})",
       ""},
      {"missing or empty signature goes, thinking with it",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"thinking","thinking":"u","signature":""},{"type":"text","text":"x"}]}]})",
       R"({"messages":[{"content":"a","role":"user"},{"content":[{"text":"x","type":"text"}],"role":"assistant"}]})"},
      {"an earlier turn only: thinking stays on",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""},{"type":"text","text":"x"}]},{"role":"user","content":"b"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}]})",
       R"({"messages":[{"content":[{"text":"x","type":"text"}],"role":"assistant"},{"content":"b","role":"user"},{"content":[{"signature":"s","thinking":"t","type":"thinking"}],"role":"assistant"}],"thinking":{"type":"enabled"}})"},
      {"redacted thinking keeps the turn opened",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},{"type":"thinking","thinking":"t","signature":""}]}]})",
       R"({"messages":[{"content":[{"data":"d","type":"redacted_thinking"}],"role":"assistant"}],"thinking":{"type":"enabled"}})"},
      {"no messages", R"({"signature":""})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = json::parse_value(row.request);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(drop_unsigned_thinking(*request), !row.after.empty());
    // For an unchanged row the source is parsed again, so a change made in spite of a false return
    // would be noticed.
    EXPECT_EQ(json::write_compact(*request),
              row.after.empty() ? json::write_compact(*json::parse_value(row.request)) : row.after);
  }
}

}  // namespace
}  // namespace quilltap::proxy::model_transform
