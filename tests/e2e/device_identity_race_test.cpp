// Processes that start at the same moment on an empty home folder all end with one identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "presence/device_identity.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::TempDir;
using testing_support::write_text;

TEST(DeviceIdentityRace, SixteenProcessesOnAnEmptyFolderAgree) {
  TempDir home;
  // The path is handed to each racer before the file exists, so none can pass its starting line
  // until all sixteen have been started.
  const std::string go = (home.path() / "go").string();
  std::vector<std::unique_ptr<BackgroundCommand>> racers;
  for (int i = 0; i < 16; ++i) {
    // All racers share one HOME and so compete to create the same identity file.
    racers.push_back(std::make_unique<BackgroundCommand>(
        std::vector<std::string>{"/usr/bin/env", "HOME=" + home.path().string(),
                                 testing_support::presence_tool_binary(), "identity", go}));
    ASSERT_TRUE(racers.back()->started());
  }
  // Every racer polls for this file, so they leave the starting line together.
  write_text(go, "");

  std::set<std::string> printed;
  for (auto& racer : racers) {
    ASSERT_TRUE(racer->wait_for_exit(std::chrono::seconds(60))) << racer->errors();
    const std::string out = racer->output();
    // The match covers the whole output, so a second line or a missing newline fails here, and
    // cutting one character off below is sound.
    ASSERT_TRUE(std::regex_match(out, std::regex("qt_win_[0-9a-f]{8}\n"))) << out;
    printed.insert(out.substr(0, out.size() - 1));
  }
  // Equal ids collapse in the set: sixteen equal lines leave one element, while a single racer
  // that kept its own id would make it two.
  EXPECT_EQ(printed.size(), 1u);

  const fs::path folder = home.path() / ".quilltap";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"device.json"}) << "no temporary file is left";
  // Agreement among the printed ids is not enough; the id they agree on must also be the one a
  // later start would read from disk.
  auto stored = presence::device_identity::read_device_identity(folder / "device.json");
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->device_id, *printed.begin());
}

}  // namespace
}  // namespace quilltap
