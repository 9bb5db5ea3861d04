/*
 * Checks the stores for preferred models, providers and working folders, which keep one value per
 * agent name in small JSON files. A store loads its file when it is constructed, answers reads
 * from memory and writes the file on each change, so the tests compare memory, the text on disk
 * and a second store opened on the same path. A file that cannot be used is renamed aside with the
 * clock's time in its name, and a failed save must leave both memory and disk as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/failing_file_ops.hpp"
#include "fakes/fake_clock.hpp"
#include "providers/model_prefs.hpp"
#include "providers/workdir_prefs.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "util/save_error.hpp"

namespace quilltap::providers {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

using Opt = std::optional<std::string>;

TEST(ModelPrefs, SetAndRemoveTable) {
  struct Step {
    Opt model;
    Opt provider;
    Opt want_model;
    Opt want_provider;
  };
  // The rows run in order on one store, so each starts from what the row before left. "m3" with an
  // empty provider clears the "p3" stored just before, and "m4" with "p4" is there to give the
  // empty model something to remove. The last row has no model, so its provider "p" is ignored.
  const Step steps[] = {
      {"m", "p", "m", "p"},
      {"m2", std::nullopt, "m2", std::nullopt},  // a model without provider drops the provider
      {"m3", "p3", "m3", "p3"},
      {"m3", "", "m3", std::nullopt},
      {"m4", "p4", "m4", "p4"},
      {"", "p", std::nullopt, std::nullopt},  // an empty model removes both
      {" m ", " p ", " m ", " p "},           // stored unchanged, spaces included
      {std::nullopt, "p", std::nullopt, std::nullopt},
  };
  TempDir dir;
  fakes::FakeClock clock;
  model_prefs::ModelPrefs prefs(dir / "models.json", clock);
  for (const auto& s : steps) {
    EXPECT_TRUE(prefs.set_preferred_model("codex", s.model, s.provider));
    EXPECT_EQ(prefs.preferred_model("codex"), s.want_model) << s.model.value_or("<none>");
    EXPECT_EQ(prefs.preferred_provider("codex"), s.want_provider) << s.model.value_or("<none>");
    // What was written reads back the same.
    model_prefs::ModelPrefs reread(dir / "models.json", clock);
    EXPECT_EQ(reread.snapshot(), prefs.snapshot());
  }
  // Only "codex" was set, so another agent must not see its values.
  EXPECT_EQ(prefs.preferred_model("pi"), std::nullopt);
}

TEST(ModelPrefs, FileForm) {
  TempDir dir;
  fakes::FakeClock clock;
  // The test does not create the folder .quilltap, so the first save has to make it.
  model_prefs::ModelPrefs prefs(dir / ".quilltap" / "models.json", clock);
  EXPECT_TRUE(prefs.set_preferred_model("pi", std::string("m"), std::string("p")));
  // Unlike the editor files, this text has no newline at the end.
  EXPECT_EQ(read_text(dir / ".quilltap" / "models.json"),
            "{\n  \"defaultModels\": {\n    \"pi\": \"m\"\n  },\n  \"defaultProviders\": {\n"
            "    \"pi\": \"p\"\n  }\n}");
  // Removing the last value leaves both maps as empty objects instead of dropping their keys.
  EXPECT_TRUE(prefs.set_preferred_model("pi", std::nullopt, std::nullopt));
  EXPECT_EQ(read_text(dir / ".quilltap" / "models.json"),
            "{\n  \"defaultModels\": {},\n  \"defaultProviders\": {}\n}");
  testing_support::expect_owner_only_folder(dir / ".quilltap");
}

TEST(ModelPrefs, LoadingTable) {
  struct Case {
    std::string name;
    std::string text;
    Opt model;
    Opt provider;
    bool moved_aside;
  };
  // A missing map and an unknown key such as "x" are accepted, and an empty array loads as no
  // preferences. A repeated key, bad UTF-8 or a null map rejects the whole file, so the "m" in the
  // first "defaultModels" of the repeated key row is not used.
  const Case cases[] = {
      {"only providers", R"({"defaultProviders":{"pi":"p"}})", std::nullopt, "p", false},
      {"both", R"({"defaultModels":{"pi":"m"},"defaultProviders":{}, "x":1})", "m", std::nullopt,
       false},
      {"empty array", "[]", std::nullopt, std::nullopt, false},
      {"repeated key", R"({"defaultModels":{"pi":"m"},"defaultModels":{}})", std::nullopt,
       std::nullopt, true},
      {"not UTF-8", "{\"defaultModels\":{\"pi\":\"\xff\"}}", std::nullopt, std::nullopt, true},
      {"null map", R"({"defaultModels":null})", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The time 1000 becomes the suffix of the file set aside, which makes its name predictable.
    fakes::FakeClock clock(1000);
    write_text(dir / "models.json", c.text);
    model_prefs::ModelPrefs prefs(dir / "models.json", clock);
    EXPECT_EQ(prefs.preferred_model("pi"), c.model) << c.name;
    EXPECT_EQ(prefs.preferred_provider("pi"), c.provider) << c.name;
    // Forces a write after the load. For a rejected file this shows that the new models.json does
    // not cost the user the old text, which must still be whole in the renamed file.
    EXPECT_TRUE(prefs.set_preferred_model("codex", std::string("x"), std::nullopt));
    EXPECT_EQ(fs::exists(dir / "models.json.corrupt-1000"), c.moved_aside) << c.name;
    if (c.moved_aside) {
      EXPECT_EQ(read_text(dir / "models.json.corrupt-1000"), c.text) << c.name;
    }
  }
}

TEST(ModelPrefs, AWriteTheDiskRefusesFailsAndChangesNothing) {
  TempDir dir;
  fakes::FakeClock clock;
  fakes::FailingFileOps ops;
  model_prefs::ModelPrefs prefs(dir / "models.json", clock, ops);
  ASSERT_TRUE(prefs.set_preferred_model("pi", std::string("m1"), std::string("p1")));
  const std::string before = read_text(dir / "models.json");
  // Each step of a save fails once: creating, writing, syncing and renaming.
  for (auto step : {fakes::FailingFileOps::Step::create, fakes::FailingFileOps::Step::write,
                    fakes::FailingFileOps::Step::sync, fakes::FailingFileOps::Step::rename}) {
    ops.fail = step;
    // Success would change both values, to "m2" and to no provider, so the checks below would
    // notice a store that updated memory before the file was written.
    const auto refused = prefs.set_preferred_model("pi", std::string("m2"), std::nullopt);
    ops.fail.reset();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kCodeSaveFailed);
    EXPECT_TRUE(refused.error().message.starts_with("could not save: ")) << refused.error().message;
    EXPECT_EQ(prefs.preferred_model("pi"), "m1");
    EXPECT_EQ(prefs.preferred_provider("pi"), "p1");
    EXPECT_EQ(read_text(dir / "models.json"), before);
  }
  // The folder store gets the same check, with nothing saved before, so a refused first value must
  // not be readable afterwards.
  workdir_prefs::WorkdirPrefs workdirs(dir / "workdirs.json", clock, ops);
  ops.fail = fakes::FailingFileOps::Step::rename;
  EXPECT_FALSE(workdirs.set_preferred_workdir("pi", std::string("/w")));
  ops.fail.reset();
  EXPECT_EQ(workdirs.preferred_workdir("pi"), std::nullopt);
}

TEST(ModelPrefs, AFifoInPlaceOfTheFileIsRenamedAsideAtOpening) {
  TempDir dir;
  fakes::FakeClock clock(1000);
  ASSERT_TRUE(testing_support::make_non_regular_file(dir / "models.json"));
  // Constructing the store has to do the rename by itself. Reading a FIFO in place could block for
  // as long as nothing writes to it.
  model_prefs::ModelPrefs prefs(dir / "models.json", clock);
  EXPECT_TRUE(testing_support::is_made_non_regular_file(dir / "models.json.corrupt-1000"));
  EXPECT_FALSE(fs::exists(dir / "models.json"));
  // The path is free after the rename, so the next save can put a regular file there.
  EXPECT_TRUE(prefs.set_preferred_model("pi", std::string("m"), std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(dir / "models.json"));
}

TEST(WorkdirPrefs, SetRemoveAndFileForm) {
  TempDir dir;
  fakes::FakeClock clock;
  workdir_prefs::WorkdirPrefs prefs(dir / "workdirs.json", clock);
  EXPECT_EQ(prefs.preferred_workdir("pi"), std::nullopt);
  // The value is stored as given, spaces included, since a folder name may contain them.
  EXPECT_TRUE(prefs.set_preferred_workdir("pi", std::string(" /w ")));
  EXPECT_EQ(prefs.preferred_workdir("pi"), " /w ");
  EXPECT_EQ(read_text(dir / "workdirs.json"), "{\n  \"workdirs\": {\n    \"pi\": \" /w \"\n  }\n}");
  // An empty string and no value both remove the entry; "/a" is set in between so that the second
  // form has something to remove.
  EXPECT_TRUE(prefs.set_preferred_workdir("pi", std::string("")));
  EXPECT_EQ(prefs.preferred_workdir("pi"), std::nullopt);
  EXPECT_EQ(read_text(dir / "workdirs.json"), "{\n  \"workdirs\": {}\n}");
  EXPECT_TRUE(prefs.set_preferred_workdir("pi", std::string("/a")));
  EXPECT_TRUE(prefs.set_preferred_workdir("pi", std::nullopt));
  // Read through a new store, so the removal must have reached the file and not just the memory of
  // the first store.
  EXPECT_EQ(workdir_prefs::WorkdirPrefs(dir / "workdirs.json", clock).preferred_workdir("pi"),
            std::nullopt);
}

}  // namespace
}  // namespace quilltap::providers
