// The official Anthropic SDK (npm) reads what the translation produces: translated event streams
// through messages.stream().finalMessage(), which throws on malformed event sequences and rebuilds
// tool input from the partial JSON, and translated whole answers through messages.create().

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "platform/process.hpp"
#include "services/model_transform.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::services::model_transform {
namespace {

using json::Value;
using testing_support::fixture;
using testing_support::read_text;

class ModelTransformSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = testing_support::install_peers();
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    sdk_ = (cache.value() / "agents/lib/node_modules/@anthropic-ai/sdk").string();
    const auto node = platform::find_on_path("node", "/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(node.has_value()) << "node is not installed";
    node_ = *node;
    auto cases = json::parse_value(read_text(fixture("model_transform/sdk/expected.json")));
    ASSERT_TRUE(cases.ok()) << cases.error().message;
    cases_ = std::move(cases.value());
  }

  // What the SDK made of an answer: {"ok":true,"message":...} or {"ok":false,"error":...}.
  Value consume(const std::string& mode, const std::string& answer) {
    const auto file = temp_ / "answer";
    testing_support::write_text(file, answer);
    platform::ProcessSpec spec;
    spec.program = node_;
    spec.args = {fixture("model_transform/sdk/consume.cjs").string(), mode, file.string()};
    spec.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", temp_.path().string()},
        {"ANTHROPIC_SDK", sdk_},
    };
    auto out = platform::run_and_capture(platform::real_process_launcher(), spec,
                                         std::chrono::seconds(60));
    EXPECT_TRUE(out.ok());
    if (!out.ok()) {
      return Value();
    }
    EXPECT_FALSE(out->timed_out);
    auto result = json::parse_value(out->standard_output);
    EXPECT_TRUE(result.ok()) << "stdout: " << out->standard_output
                             << "\nstderr: " << out->standard_error;
    return result.ok() ? result.value() : Value();
  }

  // The parts of the SDK's final message that the translation decides.
  static Value decided_parts(const Value& message) {
    return Value{{"content", message.value("content", Value())},
                 {"stop_reason", message.value("stop_reason", Value())},
                 {"usage", message.value("usage", Value())}};
  }

  testing_support::TempDir temp_;
  std::string sdk_;
  std::string node_;
  Value cases_;
};

TEST_F(ModelTransformSdk, StreamsAccumulateTheExpectedMessage) {
  ASSERT_FALSE(cases_["stream"].empty());
  for (const Value& item : cases_["stream"]) {
    const std::string name = item["fixture"].get<std::string>();
    SCOPED_TRACE(name);
    StreamTranslator translator;
    translator.feed(read_text(fixture("model_transform/streams/" + name + ".sse")));
    if (item.contains("read_error")) {
      translator.fail("upstream stream error: " + item["read_error"].get<std::string>());
    } else {
      translator.finish();
    }
    std::string stream;
    while (auto event = translator.pop_event()) {
      stream += *event;
    }

    const Value result = consume("stream", stream);
    if (item.contains("error_starts_with")) {
      ASSERT_EQ(result.value("ok", true), false) << json::write_compact(result);
      EXPECT_TRUE(result["error"].get<std::string>().starts_with(
          item["error_starts_with"].get<std::string>()))
          << result["error"];
      continue;
    }
    ASSERT_EQ(result.value("ok", false), true) << json::write_compact(result);
    EXPECT_EQ(json::write_compact(decided_parts(result["message"])),
              json::write_compact(item["message"]));
  }
}

TEST_F(ModelTransformSdk, WholeAnswersAreReadByCreate) {
  ASSERT_FALSE(cases_["create"].empty());
  for (const Value& item : cases_["create"]) {
    auto message = openai_to_anthropic_response(item["completion"]);
    ASSERT_TRUE(message.ok()) << message.error().message;
    const Value result = consume("create", json::write_compact(message.value()));
    ASSERT_EQ(result.value("ok", false), true) << json::write_compact(result);
    EXPECT_EQ(json::write_compact(decided_parts(result["message"])),
              json::write_compact(item["message"]));
  }
}

}  // namespace
}  // namespace quilltap::services::model_transform
