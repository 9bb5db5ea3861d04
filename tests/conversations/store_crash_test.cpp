// A writer killed with SIGKILL in the middle of many writes must never leave a truncated or
// empty store file: every file on disk is either the previous or the next complete state, and
// the temporary file of the write it was killed in is gone once the stores open again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conversations/conversation_store.hpp"
#include "json/value.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/utf8_path.hpp"
#include "providers/model_prefs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::conversations {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;

constexpr const char* kFolderVariable = "QUILLTAP_CRASH_TEST_FOLDER";

// Runs only as the child of the test below: writes until it is killed.
TEST(StoreCrashChild, DISABLED_WritesUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  if (folder == nullptr) {
    GTEST_SKIP() << "only run by StoreCrash";
  }
  conversation_store::ConversationStore store(fs::path(folder) / "conversations",
                                              util::system_clock());
  providers::model_prefs::ModelPrefs prefs(fs::path(folder) / "models.json", util::system_clock());
  const std::string id = store.create_conversation("codex", std::nullopt, std::nullopt).value().id;
  const std::string text(2048, 'x');
  for (std::uint64_t i = 0;; ++i) {
    EXPECT_TRUE(store.append_conversation_message(id, "assistant", text + std::to_string(i),
                                                  std::nullopt, std::nullopt));
    EXPECT_TRUE(prefs.set_preferred_model("codex", "model-" + std::to_string(i), std::nullopt));
  }
}

void expect_complete_store(const fs::path& folder, int round) {
  std::size_t conversations = 0;
  for (const auto& entry : fs::directory_iterator(folder / "conversations")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("conv_") && name.ends_with(".json")) {
      auto parsed = records::parse_conversation(read_text(entry.path()));
      ASSERT_TRUE(parsed.ok()) << "round " << round << " " << name << ": "
                               << parsed.error().message;
      EXPECT_FALSE(parsed->messages.empty()) << name;
      ++conversations;
    }
  }
  EXPECT_EQ(conversations, 1u) << "round " << round;
  const auto index = json::parse_value(read_text(folder / "conversations" / "index.json"));
  EXPECT_TRUE(index.ok()) << "round " << round << " index.json";
  if (fs::exists(folder / "models.json")) {
    EXPECT_TRUE(json::parse_value(read_text(folder / "models.json")).ok()) << "round " << round;
  }
}

// The temporary files of the atomic write (".<name>.tmp-<hex>") in the data folder and the
// conversations folder.
std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const fs::path& f : {folder, folder / "conversations"}) {
    for (const auto& entry : fs::directory_iterator(f)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
        found.push_back(fs::relative(entry.path(), folder).string());
      }
    }
  }
  return found;
}

TEST(StoreCrash, KilledWriterNeverLeavesATornFile) {
  int rounds_with_leftovers = 0;
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    auto environment = platform::process_environment().all();
    environment[kFolderVariable] = platform::path_to_utf8(dir.path());
    platform::ProcessSpec spec;
#ifdef _WIN32
    spec.program = std::string(QUILLTAP_BINARY_DIR) + "/unit_tests.exe";
#else
    spec.program = std::string(QUILLTAP_BINARY_DIR) + "/unit_tests";
#endif
    spec.args = {"--gtest_filter=StoreCrashChild.DISABLED_WritesUntilKilled",
                 "--gtest_also_run_disabled_tests"};
    spec.environment = environment;
    auto child = platform::real_process_launcher().start(spec);
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Let it write a while, a different stretch each round, then kill it mid-stream.
    const std::uint64_t writes = 5 + 15 * static_cast<std::uint64_t>(round);
    const auto written_enough = [&] {
      auto models = json::parse_value(read_text(dir.path() / "models.json"));
      if (!models.ok()) {
        return false;
      }
      const std::string model = models->value("defaultModels", json::Value::object())
                                    .value("codex", std::string("model-0"));
      return std::stoull(model.substr(6)) >= writes;
    };
    ASSERT_TRUE(testing_support::wait_until(written_enough, "the child's writes",
                                            std::chrono::seconds(60)));
    (*child)->kill();
    auto status = (*child)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, 9) << "the child ended on its own";
    expect_complete_store(dir.path(), round);
    if (!temp_files(dir.path()).empty()) {
      ++rounds_with_leftovers;
    }
    // And the stores open on what was left, removing the killed write's temporary file.
    conversation_store::ConversationStore reopened(dir.path() / "conversations",
                                                   util::system_clock());
    EXPECT_EQ(reopened.list_conversation_summaries(true).size(), 1u);
    providers::model_prefs::ModelPrefs prefs(dir.path() / "models.json", util::system_clock());
    EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{}) << "round " << round;
  }
  // Most kills land inside a write (the fsync is its longest step); the count only tells.
  RecordProperty("rounds_with_leftovers", rounds_with_leftovers);
}

}  // namespace
}  // namespace quilltap::conversations
