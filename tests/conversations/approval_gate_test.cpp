#include "conversations/approval_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "util/locked.hpp"
#include "util/save_error.hpp"

namespace quilltap::conversations::approval_gate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace fs = std::filesystem;

// Goes through the gate's own collect_hit_codes, so the comparisons in these tests cover that
// function too.
std::vector<std::string> codes_of(const std::vector<DangerHit>& hits) {
  return collect_hit_codes(hits);
}

// Keeps the order of the approvals, so one ElementsAre checks both which ones are listed and in
// what order.
std::vector<std::string> ids_of(const std::vector<PendingApproval>& approvals) {
  std::vector<std::string> ids;
  for (const auto& a : approvals) {
    ids.push_back(a.id);
  }
  return ids;
}

class ApprovalGateTest : public ::testing::Test {
 protected:
  // The folder does not exist at first. A test creates it with write_file, or the gate does with
  // its first save.
  fs::path path() const { return dir_.path() / ".quilltap" / "approval.json"; }
  void write_file(const std::string& text) { write_text(path(), text); }
  // Every call reads the file again, so a second open() stands for a restart. The gate works on
  // the fixture's clock, so advancing clock_ later also ages what an open gate holds.
  ApprovalGate open() { return ApprovalGate(path(), clock_); }
  // A gate holding the prompt, with its approval.
  PendingApproval hold(ApprovalGate& gate, std::string_view text,
                       std::optional<std::string> conversation = std::nullopt) {
    // The mode is safe, so the text has to contain something the scan reports, such as "sudo"; a
    // harmless text would be let through and fail here.
    auto held = gate.check_command_approval(text, ApprovalMode::kSafe, std::move(conversation));
    EXPECT_TRUE(held.has_value()) << text;
    // The expectation above does not end the function, so a missing approval is replaced by an
    // empty one and never dereferenced.
    return held.value_or(PendingApproval{});
  }

  TempDir dir_;
  // The 900 ms matter: a journal that kept whole seconds would return a different created_at, and
  // the restart test compares it exactly.
  fakes::FakeClock clock_{1'767'605'400'900};  // 2026-01-05T09:30:00.900Z
};

// The text must match in every byte. Other case, a leading space and the empty text give nothing,
// with no fallback to a default mode.
TEST(ApprovalMode, TextsAreExact) {
  EXPECT_EQ(approval_mode_from_text("safe"), ApprovalMode::kSafe);
  EXPECT_EQ(approval_mode_from_text("askAll"), ApprovalMode::kAskAll);
  EXPECT_EQ(approval_mode_from_text("auto"), ApprovalMode::kAuto);
  for (std::string_view other : {"askall", "Auto", " safe", "", "ask_all"}) {
    EXPECT_EQ(approval_mode_from_text(other), std::nullopt) << other;
  }
  EXPECT_EQ(approval_mode_text(ApprovalMode::kAskAll), "askAll");
}

struct CheckCase {
  std::string name;
  ApprovalMode mode;
  std::string text;
  std::optional<std::vector<DangerHit>> reasons;  // nothing: the prompt runs
};

// In auto nothing is held; in askAll everything is, with the single reason ask_all in place of a
// scan; in safe only hits outside the allowed codes hold a prompt. All cases share one gate, so
// what they hold adds up for the count at the end.
TEST_F(ApprovalGateTest, ModesDecideWhichPromptsAreHeld) {
  // The file allows "sudo" and says safe, yet the auto and askAll cases follow the mode passed to
  // the call: the check does not look at the stored mode.
  write_file(R"({"mode":"safe","alwaysAllowCodes":["sudo"]})");
  ApprovalGate gate = open();
  const DangerHit ask_all{"ask_all", ""};
  const std::vector<CheckCase> cases = {
      {"auto, dangerous", ApprovalMode::kAuto, "rm -rf /", std::nullopt},
      {"auto, empty", ApprovalMode::kAuto, "", std::nullopt},
      {"askAll, empty", ApprovalMode::kAskAll, "", std::vector{ask_all}},
      {"askAll, harmless", ApprovalMode::kAskAll, "list the files", std::vector{ask_all}},
      {"askAll ignores allowed codes", ApprovalMode::kAskAll, "sudo ls", std::vector{ask_all}},
      {"askAll does not scan", ApprovalMode::kAskAll, "rm -rf /", std::vector{ask_all}},
      {"safe, harmless", ApprovalMode::kSafe, "list the files", std::nullopt},
      {"safe, only allowed hits", ApprovalMode::kSafe, "sudo ls", std::nullopt},
      {"safe, allowed and other hit", ApprovalMode::kSafe, "sudo rm -fr ./x",
       std::vector{DangerHit{"recursive_delete", "recursive delete"}}},
      {"safe, two hits", ApprovalMode::kSafe, "rm -rf /",
       std::vector{DangerHit{"rm_root", "rm -rf /"},
                   DangerHit{"recursive_delete", "recursive delete"}}},
  };
  for (const CheckCase& c : cases) {
    auto held = gate.check_command_approval(c.text, c.mode, "conv_1234abcd");
    // Has to end the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(held.has_value(), c.reasons.has_value()) << c.name;
    if (!held) {
      continue;
    }
    EXPECT_EQ(held->reasons, *c.reasons) << c.name;
    EXPECT_EQ(held->text, c.text) << c.name;
    EXPECT_EQ(held->conversation_id, "conv_1234abcd") << c.name;
    EXPECT_EQ(held->created_at, clock_.now()) << c.name;
    // The four characters of "apv_" and a UUID of 36 make 40.
    EXPECT_EQ(held->id.size(), 40u) << c.name;
    EXPECT_EQ(held->id.substr(0, 4), "apv_") << c.name;
  }
  // Every held prompt is pending; passed ones left nothing behind.
  EXPECT_EQ(gate.list_pending_approvals().size(), 6u);
}

// The first approval is made at 0 s and the second at 10 s, so the two reach the limit at
// different times. At 299.999 s both are listed; at 300 s the first is dropped while the second is
// 290 s old.
TEST_F(ApprovalGateTest, ListingDropsApprovalsThreeHundredSecondsOld) {
  ApprovalGate gate = open();
  const auto first = hold(gate, "sudo a");
  clock_.advance(seconds(10));
  const auto second = hold(gate, "sudo b");

  clock_.advance(seconds(290) - milliseconds(1));  // first is 299.999 s old
  EXPECT_THAT(ids_of(gate.list_pending_approvals()), ElementsAre(first.id, second.id));

  clock_.advance(milliseconds(1));  // exactly 300 s
  EXPECT_THAT(ids_of(gate.list_pending_approvals()), ElementsAre(second.id));
  // The listing removed the approval for good, so resolving it is a success without a decision,
  // the same answer as for an id that never existed.
  auto gone = gate.resolve_approval(first.id, "approve");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::nullopt);
}

// There is deliberately no listing before the resolve: one would drop the approval, which is 301 s
// old. Resolving by itself does not look at the age.
TEST_F(ApprovalGateTest, OnlyListingExpiresApprovals) {
  ApprovalGate gate = open();
  const auto held = hold(gate, "sudo a");
  clock_.advance(seconds(301));
  auto decision = gate.resolve_approval(held.id, "approve");
  ASSERT_TRUE(decision.ok());
  ASSERT_TRUE(decision->has_value());
  EXPECT_EQ((*decision)->text, "sudo a");
}

// The steps of 3 ms give every approval its own time. All 25 together span 75 ms, far from the 300
// s at which a listing would drop them.
TEST_F(ApprovalGateTest, ListingIsOldestFirst) {
  ApprovalGate gate = open();
  std::vector<std::string> created;
  for (int i = 0; i < 25; ++i) {  // more than the ids' own order could sort by chance
    created.push_back(hold(gate, "sudo x").id);
    clock_.advance(milliseconds(3));
  }
  EXPECT_EQ(ids_of(gate.list_pending_approvals()), created);
}

struct ResolveCase {
  // Passed to the gate as it stands and expected back unchanged in the decision.
  std::string action;
  // Nothing for deny, as there is no prompt to run then.
  std::optional<std::string> text;
  std::vector<std::string> allowed_after;  // what a later scan of "sudo rm -rf x" still holds
};

// Each action is checked on three effects: the decision it returns, the approval being used up,
// and what the gate holds afterwards.
TEST_F(ApprovalGateTest, ResolveGivesTheDecisionAndConsumesTheApproval) {
  const std::vector<ResolveCase> cases = {
      {"approve", "sudo rm -rf x", {"recursive_delete", "sudo"}},
      {"deny", std::nullopt, {"recursive_delete", "sudo"}},
      {"always_approve", "sudo rm -rf x", {}},
  };
  for (const ResolveCase& c : cases) {
    // Every case starts without a file, otherwise codes allowed by an always_approve would carry
    // over into the next gate.
    fs::remove_all(path().parent_path());
    ApprovalGate gate = open();
    const auto held = hold(gate, "sudo rm -rf x", "conv_00000001");

    auto decision = gate.resolve_approval(held.id, c.action);
    ASSERT_TRUE(decision.ok()) << c.action;
    ASSERT_TRUE(decision->has_value()) << c.action;
    EXPECT_EQ((*decision)->action, c.action);
    // A denied approval reports its codes as well; only the text is left out.
    EXPECT_THAT((*decision)->codes, ElementsAre("recursive_delete", "sudo")) << c.action;
    EXPECT_EQ((*decision)->text, c.text) << c.action;
    EXPECT_EQ((*decision)->conversation_id, "conv_00000001") << c.action;

    // The first resolve takes the approval away, so a repeated decision cannot run the same prompt
    // twice.
    auto again = gate.resolve_approval(held.id, c.action);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::nullopt) << c.action << ": second resolve";
    EXPECT_THAT(gate.list_pending_approvals(), IsEmpty()) << c.action;

    // Scans the same text again. After approve or deny both codes still hold it; after
    // always_approve both are allowed, nothing is held, and the empty list below stands for that.
    auto later = gate.check_command_approval("sudo rm -rf x", ApprovalMode::kSafe, std::nullopt);
    EXPECT_EQ(later ? codes_of(later->reasons) : std::vector<std::string>{}, c.allowed_after)
        << c.action;
    // Only always_approve writes the file.
    EXPECT_EQ(fs::exists(path()), c.action == "always_approve") << c.action;
  }
}

// The action is checked before the approval is removed. In the other order a mistyped action would
// lose the prompt, and the valid approve at the end would find nothing.
TEST_F(ApprovalGateTest, UnknownActionLeavesTheApprovalPending) {
  ApprovalGate gate = open();
  const auto held = hold(gate, "sudo ls");
  for (std::string_view typo : {"approved", "Approve", "", " deny"}) {
    auto result = gate.resolve_approval(held.id, typo);
    ASSERT_FALSE(result.ok()) << typo;
    EXPECT_EQ(result.error().code, "unknown_approval_action");
  }
  EXPECT_THAT(ids_of(gate.list_pending_approvals()), ElementsAre(held.id));
  auto decision = gate.resolve_approval(held.id, "approve");
  ASSERT_TRUE(decision.ok());
  EXPECT_TRUE(decision->has_value());
}

// The id is looked up before the action is judged: "nonsense" is an error for a pending approval
// but gives plain nothing for an unknown id.
TEST_F(ApprovalGateTest, UnknownIdGivesNothingWhateverTheAction) {
  ApprovalGate gate = open();
  for (std::string_view action : {"approve", "nonsense"}) {
    auto result = gate.resolve_approval("apv_00000000-0000-4000-8000-000000000000", action);
    ASSERT_TRUE(result.ok()) << action;
    EXPECT_EQ(*result, std::nullopt) << action;
  }
}

TEST_F(ApprovalGateTest, AlwaysApprovedCodesSurviveAReopen) {
  {
    // This gate ends with the block, so the reopened one can know the allowed codes only from the
    // file.
    ApprovalGate gate = open();
    const auto held = hold(gate, "sudo rm -rf ./build");
    ASSERT_THAT(codes_of(held.reasons), ElementsAre("recursive_delete", "sudo"));
    ASSERT_TRUE(gate.resolve_approval(held.id, "always_approve").ok());
  }
  // The exact bytes are fixed: indented by two spaces, codes in sorted order, no line break at the
  // end.
  EXPECT_EQ(read_text(path()),
            "{\n  \"mode\": \"safe\",\n  \"alwaysAllowCodes\": [\n    \"recursive_delete\",\n"
            "    \"sudo\"\n  ]\n}");
  ApprovalGate reopened = open();
  // Both codes of this text are now allowed, so safe mode lets it run even though the path differs
  // from the approved one: the permission belongs to the codes and not to the text.
  EXPECT_EQ(reopened.check_command_approval("sudo rm -rf ./x", ApprovalMode::kSafe, std::nullopt),
            std::nullopt);
  // Asking for everything overrides the allowed codes, so the same text is held again.
  auto held =
      reopened.check_command_approval("sudo rm -rf ./x", ApprovalMode::kAskAll, std::nullopt);
  ASSERT_TRUE(held.has_value());
  EXPECT_THAT(codes_of(held->reasons), ElementsAre("ask_all"));
}

// ask_all marks the mode and is not a danger code, so it is never stored as allowed. If it were, a
// single always_approve would leave a meaningless entry in the file.
TEST_F(ApprovalGateTest, AlwaysApproveOfAskAllAddsNothingButStillSaves) {
  // The extra key and the compact layout make the rewrite visible, since neither the mode nor the
  // codes change.
  write_file(R"({"mode":"auto","alwaysAllowCodes":["sudo"],"note":"mine"})");
  ApprovalGate gate = open();
  auto held = gate.check_command_approval("hello", ApprovalMode::kAskAll, std::nullopt);
  ASSERT_TRUE(held.has_value());
  auto decision = gate.resolve_approval(held->id, "always_approve");
  ASSERT_TRUE(decision.ok());
  ASSERT_TRUE(decision->has_value());
  EXPECT_EQ((*decision)->action, "always_approve");
  EXPECT_THAT((*decision)->codes, ElementsAre("ask_all"));
  EXPECT_EQ((*decision)->text, "hello");
  // The global mode is untouched; the undeclared key is gone with the rewrite.
  EXPECT_EQ(gate.current_approval_mode(), ApprovalMode::kAuto);
  EXPECT_EQ(read_text(path()),
            "{\n  \"mode\": \"auto\",\n  \"alwaysAllowCodes\": [\n    \"sudo\"\n  ]\n}");
}

// The change must show in three places: in the open gate, in the file, and in a second gate that
// reads the file.
TEST_F(ApprovalGateTest, ModeChangeIsSavedOwnerOnly) {
  ApprovalGate gate = open();
  EXPECT_TRUE(gate.change_approval_mode(ApprovalMode::kAskAll));
  EXPECT_EQ(gate.current_approval_mode(), ApprovalMode::kAskAll);
  EXPECT_EQ(read_text(path()), "{\n  \"mode\": \"askAll\",\n  \"alwaysAllowCodes\": []\n}");
  // File and folder are checked separately, as the first save creates both and each needs its own
  // permissions.
  testing_support::expect_owner_only_file(path());
  testing_support::expect_owner_only_folder(path().parent_path());
  EXPECT_EQ(open().current_approval_mode(), ApprovalMode::kAskAll);
}

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nothing: no file
  ApprovalMode mode;
  std::set<std::string> codes;
  // Tells a broken file from a missing one. Both load as safe with no codes, but only a broken
  // file has content worth setting aside at the next save.
  bool unparsable;
};

// A file counts as a whole or not at all: with the mode key missing, the valid "sudo" is not kept
// either. Unknown and repeated codes are merely dropped, whereas a repeated key, a code that is
// not a text or anything after the object makes the file unparsable and the mode safe.
TEST_F(ApprovalGateTest, LoadRules) {
  const auto safe = ApprovalMode::kSafe;
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, safe, {}, false},
      {"both keys",
       R"({"mode":"auto","alwaysAllowCodes":["sudo","chmod_777"]})",
       ApprovalMode::kAuto,
       {"chmod_777", "sudo"},
       false},
      {"only known codes, case-sensitive",
       R"({"mode":"askAll","alwaysAllowCodes":["sudo","ask_all","SUDO","rm"]})",
       ApprovalMode::kAskAll,
       {"sudo"},
       false},
      {"repeated code",
       R"({"mode":"safe","alwaysAllowCodes":["sudo","sudo"]})",
       safe,
       {"sudo"},
       false},
      {"extra key",
       R"({"note":1,"mode":"auto","alwaysAllowCodes":[]})",
       ApprovalMode::kAuto,
       {},
       false},
      {"mode as one-key object",
       R"({"mode":{"auto":null},"alwaysAllowCodes":[]})",
       ApprovalMode::kAuto,
       {},
       false},
      {"array form", R"(["askAll",["sudo"]])", ApprovalMode::kAskAll, {"sudo"}, false},
      {"repeated key", R"({"mode":"auto","alwaysAllowCodes":[],"mode":"askAll"})", safe, {}, true},
      {"repeated codes key",
       R"({"mode":"auto","alwaysAllowCodes":["sudo"],"alwaysAllowCodes":[]})",
       safe,
       {},
       true},
      {"no codes key", R"({"mode":"auto"})", safe, {}, true},
      {"no mode key", R"({"alwaysAllowCodes":["sudo"]})", safe, {}, true},
      {"mode in other case", R"({"mode":"Auto","alwaysAllowCodes":[]})", safe, {}, true},
      {"key in other case", R"({"Mode":"auto","alwaysAllowCodes":[]})", safe, {}, true},
      {"codes not an array", R"({"mode":"auto","alwaysAllowCodes":"sudo"})", safe, {}, true},
      {"code not a text", R"({"mode":"auto","alwaysAllowCodes":[1]})", safe, {}, true},
      {"mode null", R"({"mode":null,"alwaysAllowCodes":[]})", safe, {}, true},
      {"short array", R"(["auto"])", safe, {}, true},
      {"truncated", R"({"mode":"auto","alwaysAll)", safe, {}, true},
      {"empty file", "", safe, {}, true},
      {"byte order mark",
       "\xEF\xBB\xBF{\"mode\":\"auto\",\"alwaysAllowCodes\":[]}",
       safe,
       {},
       true},
      {"not UTF-8", "{\"mode\":\"auto\",\"alwaysAllowCodes\":[\"\xff\"]}", safe, {}, true},
      {"text after the object", R"({"mode":"auto","alwaysAllowCodes":[]} x)", safe, {}, true},
  };
  for (const LoadCase& c : cases) {
    // Takes away the previous case's file, without which "missing" would load that one.
    fs::remove_all(path().parent_path());
    // An empty text is not the same as nothing: it writes a file of zero bytes, which is
    // unparsable, while no file at all is a normal start.
    if (c.file) {
      write_file(*c.file);
    }
    const LoadedStore loaded = load_approval_store(path());
    EXPECT_EQ(loaded.state.mode, c.mode) << c.name;
    EXPECT_EQ(loaded.state.always_allow_codes, c.codes) << c.name;
    EXPECT_EQ(loaded.unparsable, c.unparsable) << c.name;
  }
}

// Loading only notes that the file is broken; the renaming waits for a save. A user who opens the
// program and changes nothing still finds the file where it was.
TEST_F(ApprovalGateTest, UnparsableFileIsRenamedAsideAtTheFirstSave) {
  // Valid JSON, but the codes key is missing, and that is enough to make it unparsable. Its "auto"
  // is not taken over.
  const std::string broken = R"({"mode":"auto"})";
  write_file(broken);
  ApprovalGate gate = open();
  EXPECT_EQ(gate.current_approval_mode(), ApprovalMode::kSafe);
  EXPECT_EQ(read_text(path()), broken) << "opening leaves the file alone";

  EXPECT_TRUE(gate.change_approval_mode(ApprovalMode::kAuto));
  // The name ends in the clock's milliseconds. The clock has not moved since the save, so the same
  // number comes out here.
  const fs::path aside = path().string() + ".corrupt-" + std::to_string(clock_.now_ms());
  EXPECT_EQ(read_text(aside), broken);
  EXPECT_EQ(read_text(path()), "{\n  \"mode\": \"auto\",\n  \"alwaysAllowCodes\": []\n}");

  // Later saves replace the now valid file in place.
  clock_.advance(seconds(1));
  // The clock has moved on by a second, so another copy set aside would get a new name and show up
  // in the count below.
  EXPECT_TRUE(gate.change_approval_mode(ApprovalMode::kSafe));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path().parent_path())) {
    ++files;
  }
  // approval.json and the one copy set aside; this also proves that no temporary file stays
  // behind.
  EXPECT_EQ(files, 2u);
}

// Fails every rename; the rest is real.
class FailingRename final : public platform::FileOps {
 public:
  int create_exclusive(const fs::path& p, int& fd) override {
    return platform::real_file_ops().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override {
    return platform::real_file_ops().write_all(fd, bytes);
  }
  int sync(int fd) override { return platform::real_file_ops().sync(fd); }
  int close(int fd) override { return platform::real_file_ops().close(fd); }
  // These functions report failure by returning an errno value. Creating and writing still work,
  // so the save gets as far as putting the new file in place and fails only there, with the old
  // file untouched.
  int rename(const fs::path&, const fs::path&) override { return EIO; }
  int remove(const fs::path& p) override { return platform::real_file_ops().remove(p); }
  int sync_folder(const fs::path& f) override { return platform::real_file_ops().sync_folder(f); }
};

// A change counts only once it is on disk. Otherwise the gate would run in a mode, or allow a
// code, that is gone after a restart.
TEST_F(ApprovalGateTest, FailedWriteFailsTheChangeAndKeepsTheOldStateAndFile) {
  const std::string old = R"({"mode":"safe","alwaysAllowCodes":[]})";
  write_file(old);
  FailingRename ops;
  // ops is used at every save, so it is declared before the gate and outlives it.
  ApprovalGate gate(path(), clock_, ops);
  const auto mode = gate.change_approval_mode(ApprovalMode::kAuto);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().code, kCodeSaveFailed);
  EXPECT_TRUE(mode.error().message.starts_with("could not save: ")) << mode.error().message;
  EXPECT_EQ(gate.current_approval_mode(), ApprovalMode::kSafe);
  // An always-approve that cannot be kept allows nothing and leaves the prompt pending.
  const auto held = gate.check_command_approval("sudo ls", ApprovalMode::kSafe, std::nullopt);
  ASSERT_TRUE(held.has_value());
  // Needs a save for the new code, and that save fails, so the action ends in an error instead of
  // a decision.
  const auto always = gate.resolve_approval(held->id, "always_approve");
  ASSERT_FALSE(always.ok());
  EXPECT_EQ(always.error().code, kCodeSaveFailed);
  EXPECT_THAT(ids_of(gate.list_pending_approvals()), ElementsAre(held->id));
  // Would be let through if "sudo" had been allowed in memory in spite of the failed save. It adds
  // a second pending approval, which is why the list is compared before it.
  EXPECT_TRUE(gate.check_command_approval("sudo ls", ApprovalMode::kSafe, std::nullopt));
  EXPECT_EQ(read_text(path()), old);
  // A plain approve writes nothing, so it still goes through.
  const auto approved = gate.resolve_approval(held->id, "approve");
  ASSERT_TRUE(approved.ok());
  EXPECT_TRUE(approved->has_value());
}

// Throws in the middle of a save, as a broken invariant would.
class ThrowingWrite final : public platform::FileOps {
 public:
  int create_exclusive(const fs::path& p, int& fd) override {
    return platform::real_file_ops().create_exclusive(p, fd);
  }
  // Throws where the interface would return an errno value, so the exception leaves the save while
  // the gate holds its lock.
  int write_all(int, std::string_view) override { throw std::runtime_error("broken"); }
  int sync(int fd) override { return platform::real_file_ops().sync(fd); }
  int close(int fd) override { return platform::real_file_ops().close(fd); }
  int rename(const fs::path& a, const fs::path& b) override {
    return platform::real_file_ops().rename(a, b);
  }
  int remove(const fs::path& p) override { return platform::real_file_ops().remove(p); }
  int sync_folder(const fs::path& f) override { return platform::real_file_ops().sync_folder(f); }
};

// The first call passes on the original exception. After it the state under the lock may be half
// changed, so the gate refuses to work from then on.
TEST_F(ApprovalGateTest, AnExceptionUnderTheLockFailsEveryLaterOperationWithThePoisonMessage) {
  ThrowingWrite ops;
  ApprovalGate gate(path(), clock_, ops);
  EXPECT_THROW((void)gate.change_approval_mode(ApprovalMode::kAuto), std::runtime_error);
  // Two rounds show that reporting the poison does not clear it.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)gate.change_approval_mode(ApprovalMode::kAskAll);
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << "a poisoned gate changed its mode";
    } catch (const util::PoisonedLock& e) {
      EXPECT_STREQ(e.what(), "approval gate poisoned");
    }
  }
}

// The home folder is replaced only inside the lambda. The gate fixes its path when it is opened,
// so the later save still goes to the temporary home after the real one is back.
TEST(OpenApprovalGate, UsesApprovalJsonInTheDataFolderAndCreatesNothing) {
  TempDir home;
  const auto gate = [&] {
    const testing_support::ScopedHome in_home(home.path());
    return open_approval_gate();
  }();
  EXPECT_EQ(gate->path(), home.path() / ".quilltap" / "approval.json");
  // Opening must leave no trace; the folder appears with the first save below.
  EXPECT_FALSE(fs::exists(home.path() / ".quilltap"));
  EXPECT_TRUE(gate->change_approval_mode(ApprovalMode::kAuto));
  EXPECT_EQ(read_text(gate->path()), "{\n  \"mode\": \"auto\",\n  \"alwaysAllowCodes\": []\n}");
}

// The same approval in two forms: the writer keeps the order id, text, reasons, createdAt, while
// the value sorts its keys by bytes. Both cut the 900 ms off the time, escape the quotes and the
// line break, and leave out the conversation id.
TEST(PendingApprovalJson, FormsOfOneApproval) {
  PendingApproval approval{
      "apv_0f8c1a52-3d2e-4b7a-9c1e-5a6b7c8d9e0f",
      "sudo rm -rf /tmp/\"x\"\n",
      {DangerHit{"recursive_delete", "recursive delete"}, DangerHit{"sudo", "sudo"}},
      "conv_secret1",
      std::chrono::system_clock::time_point(milliseconds(1'767'605'400'900))};
  json::Writer writer;
  write_pending_approval(writer, approval);
  EXPECT_EQ(writer.text(),
            R"({"id":"apv_0f8c1a52-3d2e-4b7a-9c1e-5a6b7c8d9e0f","text":"sudo rm -rf /tmp/\"x\"\n",)"
            R"("reasons":[{"code":"recursive_delete","detail":"recursive delete"},)"
            R"({"code":"sudo","detail":"sudo"}],"createdAt":"2026-01-05T09:30:00Z"})");
  EXPECT_EQ(
      json::write_compact(pending_approval_value(approval)),
      R"({"createdAt":"2026-01-05T09:30:00Z","id":"apv_0f8c1a52-3d2e-4b7a-9c1e-5a6b7c8d9e0f",)"
      R"("reasons":[{"code":"recursive_delete","detail":"recursive delete"},)"
      R"({"code":"sudo","detail":"sudo"}],"text":"sudo rm -rf /tmp/\"x\"\n"})");
}

// An empty detail is written as an empty text and not left out, so a reader of the JSON can rely
// on the key.
TEST(PendingApprovalJson, AskAllReasonHasAnEmptyDetail) {
  json::Writer writer;
  write_danger_hit(writer, DangerHit{"ask_all", ""});
  EXPECT_EQ(writer.text(), R"({"code":"ask_all","detail":""})");
}

// Ages in this test: early is made at 0 s and late at 100 s. At the restart they are 250 s and 150
// s old, 50 s later early reaches 300 s, and at the last restart late is 400 s old.
TEST_F(ApprovalGateTest, HeldApprovalsComeBackAfterARestartAndStillExpireOnTime) {
  const fs::path journal_path = dir_.path() / ".quilltap" / "run_journal.json";
  // Kept outside the block so that the restored approvals can be compared with the originals.
  PendingApproval early;
  PendingApproval late;
  {
    auto journal = std::make_shared<run_journal::RunJournal>(journal_path, clock_);
    ApprovalGate gate = open();
    // Has to come before the first hold, so that the approvals made below reach the journal.
    gate.keep_pending_in(journal);
    early = hold(gate, "rm -rf /tmp/x", "conv_1");
    clock_.advance(seconds(100));
    late = hold(gate, "sudo reboot");
    // A decided approval must leave the journal as well, or three would come back instead of two.
    PendingApproval decided = hold(gate, "sudo ls");
    ASSERT_TRUE(gate.resolve_approval(decided.id, "deny").value().has_value());
  }
  clock_.advance(seconds(150));  // early is 250 s old, late 150 s
  // A new journal on the same path, so everything it knows was read from disk.
  auto journal = std::make_shared<run_journal::RunJournal>(journal_path, clock_);
  ApprovalGate gate = open();
  // The same call that stores approvals also brings back those already in the journal, with their
  // original times, so a restart does not give them another 300 s.
  gate.keep_pending_in(journal);
  const auto listed = gate.list_pending_approvals();
  ASSERT_THAT(ids_of(listed), ElementsAre(early.id, late.id));
  EXPECT_EQ(listed[0].created_at, early.created_at);
  EXPECT_EQ(listed[0].text, "rm -rf /tmp/x");
  EXPECT_EQ(listed[0].reasons, early.reasons);
  EXPECT_EQ(listed[0].conversation_id, "conv_1");
  EXPECT_EQ(pending_approval_value(listed[1]), pending_approval_value(late));

  clock_.advance(seconds(50));  // early is 300 s old
  EXPECT_THAT(ids_of(gate.list_pending_approvals()), ElementsAre(late.id));
  // Dropping an approval from the list removes it from the journal too; only late is left.
  EXPECT_EQ(journal->current().approvals.size(), 1u);

  // One that expired while the program was stopped does not come back.
  clock_.advance(seconds(200));
  auto next_journal = std::make_shared<run_journal::RunJournal>(journal_path, clock_);
  ApprovalGate next = open();
  next.keep_pending_in(next_journal);
  EXPECT_THAT(next.list_pending_approvals(), IsEmpty());
  // Age alone does not stop a resolve, so this shows that the approval is really gone and not
  // merely missing from the list.
  EXPECT_FALSE(next.resolve_approval(late.id, "approve").value().has_value());
}

}  // namespace
}  // namespace quilltap::conversations::approval_gate
