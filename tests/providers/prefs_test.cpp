#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "providers/model_prefs.hpp"
#include "providers/workdir_prefs.hpp"
#include "support/temp_dir.hpp"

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
    prefs.set_preferred_model("codex", s.model, s.provider);
    EXPECT_EQ(prefs.preferred_model("codex"), s.want_model) << s.model.value_or("<none>");
    EXPECT_EQ(prefs.preferred_provider("codex"), s.want_provider) << s.model.value_or("<none>");
    // What was written reads back the same.
    model_prefs::ModelPrefs reread(dir / "models.json", clock);
    EXPECT_EQ(reread.snapshot(), prefs.snapshot());
  }
  EXPECT_EQ(prefs.preferred_model("pi"), std::nullopt);
}

TEST(ModelPrefs, FileForm) {
  TempDir dir;
  fakes::FakeClock clock;
  model_prefs::ModelPrefs prefs(dir / ".quilltap" / "models.json", clock);
  prefs.set_preferred_model("pi", std::string("m"), std::string("p"));
  EXPECT_EQ(read_text(dir / ".quilltap" / "models.json"),
            "{\n  \"defaultModels\": {\n    \"pi\": \"m\"\n  },\n  \"defaultProviders\": {\n"
            "    \"pi\": \"p\"\n  }\n}");
  prefs.set_preferred_model("pi", std::nullopt, std::nullopt);
  EXPECT_EQ(read_text(dir / ".quilltap" / "models.json"),
            "{\n  \"defaultModels\": {},\n  \"defaultProviders\": {}\n}");
  EXPECT_EQ(fs::status(dir / ".quilltap").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ModelPrefs, LoadingTable) {
  struct Case {
    std::string name;
    std::string text;
    Opt model;
    Opt provider;
    bool moved_aside;
  };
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
    fakes::FakeClock clock(1000);
    write_text(dir / "models.json", c.text);
    model_prefs::ModelPrefs prefs(dir / "models.json", clock);
    EXPECT_EQ(prefs.preferred_model("pi"), c.model) << c.name;
    EXPECT_EQ(prefs.preferred_provider("pi"), c.provider) << c.name;
    prefs.set_preferred_model("codex", std::string("x"), std::nullopt);
    EXPECT_EQ(fs::exists(dir / "models.json.corrupt-1000"), c.moved_aside) << c.name;
    if (c.moved_aside) {
      EXPECT_EQ(read_text(dir / "models.json.corrupt-1000"), c.text) << c.name;
    }
  }
}

TEST(WorkdirPrefs, SetRemoveAndFileForm) {
  TempDir dir;
  fakes::FakeClock clock;
  workdir_prefs::WorkdirPrefs prefs(dir / "workdirs.json", clock);
  EXPECT_EQ(prefs.preferred_workdir("pi"), std::nullopt);
  prefs.set_preferred_workdir("pi", std::string(" /w "));
  EXPECT_EQ(prefs.preferred_workdir("pi"), " /w ");
  EXPECT_EQ(read_text(dir / "workdirs.json"), "{\n  \"workdirs\": {\n    \"pi\": \" /w \"\n  }\n}");
  prefs.set_preferred_workdir("pi", std::string(""));
  EXPECT_EQ(prefs.preferred_workdir("pi"), std::nullopt);
  EXPECT_EQ(read_text(dir / "workdirs.json"), "{\n  \"workdirs\": {}\n}");
  prefs.set_preferred_workdir("pi", std::string("/a"));
  prefs.set_preferred_workdir("pi", std::nullopt);
  EXPECT_EQ(workdir_prefs::WorkdirPrefs(dir / "workdirs.json", clock).preferred_workdir("pi"),
            std::nullopt);
}

}  // namespace
}  // namespace quilltap::providers
