// The process helpers of the tests hand back everything a program printed once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/netns.hpp"

namespace quilltap::testing_support {
namespace {

// The program ends while up to a pipe's worth of its output is still unread.
TEST(BackgroundCommand, OutputIsCompleteOnceTheProgramHasEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "the helpers are part of the network namespace support, which the Windows "
                  "build leaves out";
#else
  for (int round = 0; round < 20; ++round) {
    BackgroundCommand command(
        {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\000' x; echo done >&2"});
    ASSERT_TRUE(command.started());
    ASSERT_TRUE(command.wait_for_exit(std::chrono::seconds(30))) << command.errors();
    ASSERT_EQ(command.output().size(), 300000u) << "round " << round;
    ASSERT_EQ(command.errors(), "done\n") << "round " << round;
  }
#endif
}

TEST(RunCommand, CollectsBothStreamsAndTheExitStatus) {
#ifdef _WIN32
  GTEST_SKIP() << "the helpers are part of the network namespace support, which the Windows "
                  "build leaves out";
#else
  const auto ok = run_command({"/bin/sh", "-c", "printf out; printf err >&2"});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");
  EXPECT_FALSE(run_command({"/bin/sh", "-c", "exit 3"}).ok);
#endif
}

}  // namespace
}  // namespace quilltap::testing_support
