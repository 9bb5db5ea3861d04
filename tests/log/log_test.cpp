/*
 * Checks which records pass the log filter and how a written line looks. The table test asks a
 * parsed filter directly for the level of a target. The capture tests install a filter with a sink
 * that writes to a string, log through Target objects and then inspect the text.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace quilltap::log {
namespace {

TEST(LogFilter, LevelsPerTargetTable) {
  struct Case {
    const char* spec;
    const char* target;
    Level expected;
  };
  // Where two entries match, the more specific target wins, so services::model_proxy gets trace
  // and not warn. A target without a level means trace, an empty spec means error, and an entry
  // with an unknown level is skipped without spoiling the rest.
  const Case cases[] = {
      {"", "quilltap_lib", Level::error},
      {"info", "quilltap_lib::presence::mdns_broadcast", Level::info},
      {"info,quilltap_lib::lan::http_server=debug", "quilltap_lib::lan::http_server", Level::debug},
      {"info,quilltap_lib::lan::http_server=debug", "quilltap_lib::services::http_serverx",
       Level::info},
      {"quilltap_lib=warn,quilltap_lib::services=trace", "quilltap_lib::services::model_proxy",
       Level::trace},
      {"quilltap_lib=warn,quilltap_lib::services=trace", "quilltap_lib", Level::warn},
      {"quilltap_lib", "quilltap_lib::app::tray", Level::trace},
      {"off", "quilltap_lib", Level::off},
      {"bogus=loud, debug", "x", Level::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected);
  }
}

class LogCapture : public ::testing::Test {
 protected:
  void install(const char* spec) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // A null spec gives the default Filter, which is not built by parsing a text.
    init(spec ? Filter::parse(spec) : Filter{}, sink_);
  }
  void TearDown() override { init(Filter{}, sink_); }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

TEST_F(LogCapture, DefaultWritesErrorsOnly) {
  install(nullptr);
  constexpr Target kLog("quilltap_lib");
  kLog.info("hidden {}", 1);
  kLog.warn("hidden too");
  kLog.error("shown {}", 2);
  const std::string text = out_.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // The pattern has to match the whole output, so it also proves that exactly one line was
  // written.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR quilltap_lib\] shown 2\n)")))
      << text;
}

TEST_F(LogCapture, RecordBelowTheTargetFilterIsNotWritten) {
  // The plain level applies to targets without an entry of their own: tray gets warn, while the
  // server's debug passes and its trace does not.
  install("warn,quilltap_lib::lan::http_server=debug");
  constexpr Target kServer("quilltap_lib::lan::http_server");
  constexpr Target kOther("quilltap_lib::app::tray");
  kServer.trace("server trace");
  kServer.debug("server debug");
  kOther.info("tray info");
  kOther.warn("tray warn");
  const std::string text = out_.str();
  EXPECT_EQ(text.find("server trace"), std::string::npos);
  EXPECT_NE(text.find("DEBUG quilltap_lib::lan::http_server] server debug"), std::string::npos);
  EXPECT_EQ(text.find("tray info"), std::string::npos);
  // Level names are padded to five characters, hence the two spaces after WARN.
  EXPECT_NE(text.find("WARN  quilltap_lib::app::tray] tray warn"), std::string::npos);
}

TEST(LogDebugOptional, EscapesLikeADebugPrint) {
  const std::string text = "a\"b\\c\nd";
  // The newline comes out as a backslash and an n, so the value stays on one line.
  EXPECT_EQ(debug_optional(&text), R"(Some("a\"b\\c\nd"))");
  EXPECT_EQ(debug_optional(nullptr), "None");
}

TEST_F(LogCapture, OutsideTextCannotBreakTheLine) {
  install("info");
  constexpr Target kLog("quilltap_lib::lan::http_server");
  // The value holds a line break followed by a complete record header. Written as it is, it would
  // read as a second record, an error that nobody logged.
  kLog.info("Default agent set to: {}", " Weird\n[2026-01-01T00:00:00Z ERROR quilltap_lib] forged");
  kLog.warn("path {}", "\x1b]0;title\x07/tmp");
  EXPECT_TRUE(std::regex_match(
      out_.str(),
      std::regex(R"(\[[-0-9T:Z]+ INFO  quilltap_lib::lan::http_server\] Default agent set to:  )"
                 R"(Weird\\n\[2026-01-01T00:00:00Z ERROR quilltap_lib\] forged\n)"
                 R"(\[[-0-9T:Z]+ WARN  quilltap_lib::lan::http_server\] path )"
                 R"(\\u001b\]0;title\\u0007/tmp\n)")))
      << out_.str();
}

}  // namespace
}  // namespace quilltap::log
