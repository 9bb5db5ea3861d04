// The official Anthropic SDK (npm) reads what the translation produces: translated event streams
// through messages.stream().finalMessage(), which throws on malformed event sequences and rebuilds
// tool input from the partial JSON, and translated whole answers through messages.create().

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "proxy/model_transform.hpp"
#include "support/sdk_peer.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::proxy {
namespace {

using json::Value;
using testing_support::fixture;
using testing_support::read_text;

// SetUp finds the SDK and loads the expected cases anew for each test, and consume then passes one
// answer at a time through a file in temp_ to a script that runs the SDK.
class ModelTransformSdk : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so a body can rely on peer_ and
  // cases_ being set.
  void SetUp() override {
    auto peer = testing_support::find_sdk_peer();
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(peer.value());
    auto cases = json::parse_value(read_text(fixture("model_transform/sdk/expected.json")));
    ASSERT_TRUE(cases.ok()) << cases.error().message;
    cases_ = std::move(cases.value());
  }

  // What the SDK made of an answer: {"ok":true,"message":...} or {"ok":false,"error":...}.
  Value consume(const std::string& mode, const std::string& answer) {
    // Every call writes to the same path, so calls within one test must follow one another and not
    // overlap.
    const auto file = temp_ / "answer";
    testing_support::write_text(file, answer);
    return testing_support::run_sdk_script(peer_, fixture("model_transform/sdk/consume.cjs"),
                                           {mode, file.string()}, temp_.path());
  }

  testing_support::TempDir temp_;
  testing_support::SdkPeer peer_;
  Value cases_;
};

TEST_F(ModelTransformSdk, StreamsAccumulateTheExpectedMessage) {
  // With an empty list the loop below would run zero times and the test would pass without
  // checking anything.
  ASSERT_FALSE(cases_["stream"].empty());
  for (const Value& item : cases_["stream"]) {
    const std::string name = item["fixture"].get<std::string>();
    SCOPED_TRACE(name);
    StreamTranslator translator;
    translator.feed(read_text(fixture("model_transform/streams/" + name + ".sse")));
    // Exactly one of fail and finish closes the translator before its events are drained. A case
    // with read_error plays an upstream that breaks after the fixture's bytes.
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
    // Whether the SDK must reject the stream is a separate key from read_error, and such a case
    // has no message compared.
    if (item.contains("error_starts_with")) {
      testing_support::expect_sdk_error(result, item["error_starts_with"].get<std::string>());
      continue;
    }
    testing_support::expect_sdk_message(result, item["message"]);
  }
}

TEST_F(ModelTransformSdk, WholeAnswersAreReadByCreate) {
  ASSERT_FALSE(cases_["create"].empty());
  for (const Value& item : cases_["create"]) {
    auto message = openai_to_anthropic_response(item["completion"]);
    ASSERT_TRUE(message.ok()) << message.error().message;
    const Value result = consume("create", json::write_compact(message.value()));
    testing_support::expect_sdk_message(result, item["message"]);
  }
}

}  // namespace
}  // namespace quilltap::proxy
