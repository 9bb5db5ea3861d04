/*
 * Feeds OpenAI-style stream chunks to `StreamTranslator` and checks the Anthropic event text that
 * comes out. Fixture streams go through `run_stream`, which feeds the pieces, drains the queue
 * after each one and then ends the stream by `finish` or `fail`. The golden test pins the output
 * for a stream fed whole, and the chunking test requires the same output for other ways of cutting
 * the input. The remaining tests drive a translator directly to pin queueing, escaping, the event
 * size limit and what happens at the end of a stream.
 */
#include "proxy/stream_translation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuzz/sse_event_check.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::proxy {
namespace {

using json::Value;
using testing_support::fixture;
using testing_support::read_text;

// Empties the queue and joins the events in order. After it returns, a later `has_event` can only
// report something queued since.
std::string drain(StreamTranslator& translator) {
  std::string out;
  while (auto event = translator.pop_event()) {
    out += *event;
  }
  return out;
}

// How a fixture's upstream ends: at its end of body, or with a read error.
struct StreamCase {
  // Base name shared by the `.sse` input and the `.golden` output, so each entry needs both files.
  std::string name;
  std::string read_error;  // empty: the body ends normally
};

// Draining after each piece mixes popping with feeding, as a live connection would. The joined
// output is therefore comparable between runs however the input was cut.
std::string run_stream(const StreamCase& c, const std::vector<std::string>& pieces) {
  StreamTranslator translator;
  std::string out;
  for (const std::string& piece : pieces) {
    translator.feed(piece);
    out += drain(translator);
  }
  // A stream is ended in exactly one way, and only after the last piece, because ending it can
  // queue closing events or an error event that the drain below has to pick up.
  if (c.read_error.empty()) {
    translator.finish();
  } else {
    translator.fail("upstream stream error: " + c.read_error);
  }
  out += drain(translator);
  // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(translator.ended());
  return out;
}

const std::vector<StreamCase>& stream_cases() {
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
  // Only the presence of the variable counts, so a value of 0 also rewrites the files.
  const bool update = std::getenv("QUILLTAP_UPDATE_GOLDEN") != nullptr;
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = stream_input(c);
    ASSERT_FALSE(input.empty());
    const std::string output = run_stream(c, {input});
    const auto golden = fixture("model_transform/streams/" + c.name + ".golden");
    if (update) {
      testing_support::write_text(golden, output);
    }
    // After a rewrite this reads back the text just written and passes, which leaves the event
    // check below as the real test in update mode.
    EXPECT_EQ(output, read_text(golden));
    // A second check that does not rely on the golden text: it returns a description of the
    // problem, or an empty string when the event sequence is accepted. It catches a golden file
    // that was recorded from bad output.
    const std::string problem = fuzz_support::check_anthropic_events(output);
    EXPECT_EQ(problem, "") << output;
  }
}

// Cuts must be in ascending order and no larger than the text size, since each length is computed
// as `cut - from` in unsigned arithmetic. N cuts give N + 1 pieces: "abcdef" with cuts 2 and 5
// becomes "ab", "cde" and "f".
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
      // ASSERT ends the test at the first bad offset, as one defect could otherwise be reported
      // for thousands of them.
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
      // The newline stays with its line, and a last line without one takes the rest of the input.
      // "a\n\nb" gives "a\n", "\n" and "b", so a blank separator line arrives as a piece of its
      // own.
      const std::size_t stop = end == std::string::npos ? input.size() : end + 1;
      lines.push_back(input.substr(from, stop - from));
      from = stop;
    }
    EXPECT_EQ(run_stream(c, lines), whole) << "line by line";

    // Fixed seeds make a failure repeatable, and the standard defines the generator's sequence, so
    // the cuts are the same on every platform.
    for (unsigned seed = 1; seed <= 8; ++seed) {
      std::mt19937 random(seed);
      std::vector<std::size_t> cuts;
      std::size_t at = 0;
      while (true) {
        // Steps run from 1 to 23 bytes, so the cuts strictly increase and no piece is empty.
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
  // The first event is complete and must yield three queue entries: the message start, the block
  // start and the text delta. The second ends in a single newline, so its blank separator line has
  // not arrived yet.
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
  // This one byte completes the separator, and the held-back event is translated.
  translator.feed("\n");
  EXPECT_TRUE(translator.has_event());
}

TEST(StreamTranslator, DeltaTextIsEscapedLikeTheWriter) {
  StreamTranslator translator;
  // Covers a quote, a backslash, a newline, a tab, another control character, a slash and U+2028
  // as its three UTF-8 bytes.
  const std::string text = "q\"b\\s\n\t\x01/\xE2\x80\xA8";
  Value chunk = {{"choices", Value::array({Value{{"delta", Value{{"content", text}}}}})}};
  translator.feed("data: " + json::write_compact(chunk) + "\n\n");
  // Only the last event is kept, because the message start and block start come before the delta.
  std::string last;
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
  // Clears the events of the valid chunk so that the comparison further down sees the error event
  // alone.
  drain(translator);
  const std::string prefix = "data: ";
  const std::string piece(1024 * 1024, 'a');
  translator.feed(prefix);
  for (int i = 0; i < 15; ++i) {
    translator.feed(piece);
  }
  // The 6 prefix bytes, 15 pieces of 1 MiB and this piece of 1 MiB less 6 bytes add up to exactly
  // 16 MiB. The single byte fed next goes over the limit.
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
  // The first `finish` closes the open message. The later `finish` and `fail` must queue nothing,
  // or the agent would receive events after the message stop.
  translator.finish();
  const std::string closed = drain(translator);
  EXPECT_NE(closed.find("event: message_stop"), std::string::npos);
  translator.finish();
  translator.fail("late");
  EXPECT_FALSE(translator.has_event());
}

TEST(StreamTranslator, EmptyUpstreamYieldsNothing) {
  StreamTranslator translator;
  // Neither an SSE comment nor a chunk without `choices` opens a message, even when the chunk
  // carries an id and usage. `finish` then has nothing to close.
  translator.feed(": ping\n\n");
  translator.feed(R"(data: {"id":"x","usage":{"prompt_tokens":1}})"
                  "\n\n");
  translator.finish();
  EXPECT_FALSE(translator.has_event());
}

}  // namespace
}  // namespace quilltap::proxy
