#include "lan/nonce_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::lan::nonce_memory {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

TEST(NonceMemory, ANonceHoldsUntilItsOwnTimeAndTheCapRefusesRatherThanForgets) {
  NonceMemory memory;
  EXPECT_EQ(memory.remember("a", 1000, 900), NonceCheck::kFresh);
  EXPECT_EQ(memory.remember("a", 1500, 999), NonceCheck::kReplayed);
  EXPECT_EQ(memory.remember("a", 1500, 1000), NonceCheck::kReplayed);  // its last second
  EXPECT_EQ(memory.remember("a", 1500, 1001), NonceCheck::kFresh);

  NonceMemory full;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(full.remember("n" + std::to_string(i), 100 + i, 50, 3), NonceCheck::kFresh);
  }
  EXPECT_EQ(full.remember("n3", 200, 50, 3), NonceCheck::kFull);
  EXPECT_EQ(full.remember("n0", 200, 50, 3), NonceCheck::kReplayed);  // none was forgotten
  EXPECT_EQ(full.size(), 3u);
  EXPECT_EQ(full.remember("n3", 200, 101, 3), NonceCheck::kFresh);  // n0 expired, room again
  EXPECT_FALSE(full.contains("n0"));
  EXPECT_TRUE(full.contains("n1"));
}

TEST(NonceMemory, TheFileKeepsLiveNoncesAcrossOpeningsAndIsCompactedByTime) {
  TempDir dir;
#ifdef _WIN32
  // A Windows file is owner-only through the list of its folder, as in the data folder.
  ASSERT_TRUE(platform::ensure_private_folder(dir.path()).ok());
#endif
  const auto path = dir / "request_nonces.txt";
  {
    auto memory = NonceMemory::open(path, 1000, 1'000'000);
    EXPECT_EQ(memory.remember("old", 1010, 1000), NonceCheck::kFresh);
    EXPECT_EQ(memory.remember("young", 1100, 1000), NonceCheck::kFresh);
  }
  const std::string text = read_text(path);
  EXPECT_EQ(text, NonceMemory::record(NonceMemory::key_of("old"), 1010) +
                      NonceMemory::record(NonceMemory::key_of("young"), 1100));
  EXPECT_EQ(text.find("young"), std::string::npos);  // hashes, not the nonces
  testing_support::expect_owner_only_file(path);

  // A record cut short by a crash is dropped; "old" expired meanwhile and leaves the file.
  write_text(path, text + text.substr(0, 20));
  auto reopened = NonceMemory::open(path, 1050, 1'050'000);
  EXPECT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened.remember("young", 1200, 1050), NonceCheck::kReplayed);
  EXPECT_EQ(reopened.remember("old", 1200, 1050), NonceCheck::kFresh);
  EXPECT_EQ(read_text(path), NonceMemory::record(NonceMemory::key_of("young"), 1100) +
                                 NonceMemory::record(NonceMemory::key_of("old"), 1200));

  // A file that holds something else is renamed aside and replaced.
  write_text(path, std::string(46, 'x'));
  EXPECT_EQ(NonceMemory::open(path, 1050, 1'060'000).size(), 0u);
  EXPECT_EQ(read_text(path), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "request_nonces.txt.corrupt-1060000"));
}

}  // namespace
}  // namespace quilltap::lan::nonce_memory
