/*
 * Drives the run journal through queued, finished, started, held and dropped events, then opens it
 * again on the same path to see what survived. `previous()` is what an opening found, while
 * `current()` follows the events after it. The tests never move the fake clock, so stored times
 * and the name of a file set aside can be compared exactly.
 */
#include "conversations/run_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::conversations::run_journal {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

class RunJournalTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / ".quilltap" / "run_journal.json"; }

  TempDir dir_;
  // Expected records and the ".corrupt-" name repeat this value, so change them together.
  fakes::FakeClock clock_{1'767'605'400'900};
};

TEST_F(RunJournalTest, WhatWasUnfinishedIsWhatTheNextOpeningFinds) {
  const Approval held{
      "apv_1", "rm -rf /", {{"recursive_delete", "rm -rf"}}, "conv_1", 1'767'605'400'000};
  const RunGroup group{"cmd_2", 4242, 17, 987654, "boot-1"};
  {
    // The inner scope ends this journal before the same file is opened again.
    RunJournal journal(path(), clock_);
    EXPECT_EQ(journal.previous(), Stored{});
    journal.command_queued("cmd_1", "conv_1");
    journal.command_queued("cmd_2", "conv_2");
    journal.command_queued("cmd_3", "conv_1");
    journal.command_finished("cmd_1");
    // Finishing an id that was never queued must leave the other commands alone.
    journal.command_finished("cmd_unknown");
    journal.run_started(group);
    journal.approval_held(held);
    journal.approval_held({"apv_2", "sudo x", {}, std::nullopt, 1});
    journal.approval_dropped("apv_2");
  }
  RunJournal reopened(path(), clock_);
  // cmd_1 finished and apv_2 was dropped, so neither returns. Commands carry the clock's time, the
  // approval the time it was given, ending in 000 instead of 900.
  const Stored expected{
      {{"cmd_2", "conv_2", 1'767'605'400'900}, {"cmd_3", "conv_1", 1'767'605'400'900}},
      {held},
      group};
  EXPECT_EQ(reopened.previous(), expected);
  // A run that ended forgets its group; another command's end leaves it.
  reopened.run_ended("cmd_3");
  EXPECT_EQ(reopened.current().run, group);
  reopened.run_ended("cmd_2");
  EXPECT_EQ(reopened.current().run, std::nullopt);
  // Last: on Windows the test ends here.
#ifdef _WIN32
  GTEST_SKIP()
      << "file modes are POSIX; Win32Paths.PrivateFolderAndOwnerOnlyFileAreTheUserAndSystemAlone "
         "checks the owner-only access list";
#else
  // The mask leaves the nine read, write and execute bits, so any group or other access fails the
  // test.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(RunJournalTest, SettlingKeepsTheHeldApprovalsAndTheNewWorkOnly) {
  {
    RunJournal journal(path(), clock_);
    journal.command_queued("cmd_old", "conv_1");
    journal.run_started({"cmd_old", 10, 10, 5, "boot"});
    journal.approval_held({"apv_1", "text", {}, std::nullopt, 7});
  }
  RunJournal journal(path(), clock_);
  // Queued before settling, to show that `settle` drops cmd_old and its run but not work added
  // since the opening.
  journal.command_queued("cmd_new", "conv_2");
  journal.settle();
  const Stored expected{{{"cmd_new", "conv_2", 1'767'605'400'900}},
                        {{"apv_1", "text", {}, std::nullopt, 7}},
                        std::nullopt};
  EXPECT_EQ(journal.current(), expected);
  // Reads the file itself, so settling must also have reached the disk.
  EXPECT_EQ(parse_journal(read_text(path())).value(), expected);
  // Settling leaves the opening's snapshot as it was, still with its one command.
  EXPECT_EQ(journal.previous().commands.size(), 1u);
}

TEST_F(RunJournalTest, AnUnreadableFileCountsAsEmptyAndIsRenamedAsideBeforeTheFirstWrite) {
  // Well-formed JSON, but the command has only an id, so it is refused as a journal and not as
  // JSON.
  write_text(path(), R"({"commands":[{"id":"cmd_1"}]})");
  RunJournal journal(path(), clock_);
  EXPECT_EQ(journal.previous(), Stored{});
  // Opening alone must not touch the file; the rename waits for the first write.
  EXPECT_EQ(read_text(path()), R"({"commands":[{"id":"cmd_1"}]})");
  journal.command_queued("cmd_2", "conv_1");
  const fs::path aside = path().string() + ".corrupt-1767605400900";
  EXPECT_EQ(read_text(aside), R"({"commands":[{"id":"cmd_1"}]})");
  EXPECT_EQ(parse_journal(read_text(path())).value().commands.size(), 1u);
}

}  // namespace
}  // namespace quilltap::conversations::run_journal
