// The stores that share the data folder each remove the temporary files a killed write of their
// own file left, and only those: another store's file is not theirs to judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversations/approval_gate.hpp"
#include "fakes/fake_clock.hpp"
#include "lan/pairing_store.hpp"
#include "providers/model_prefs.hpp"
#include "providers/model_provider_store.hpp"
#include "providers/workdir_prefs.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::app {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Builds the name of an unfinished write: a leading dot, the target's name, then a suffix. For
// "pairing.json" it is ".pairing.json.tmp-0123456789ab".
std::string leftover_of(const std::string& name) { return "." + name + ".tmp-0123456789ab"; }

// Lists file names without their folder. Directory iteration has no fixed order, so sorting makes
// the result repeatable.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each row opens one store in a folder that holds leftovers of all five and of the device
// identity. Opening is the single action taken, so a file that vanishes was removed by that store.
// A new store that shares the folder needs a row here.
TEST(StoreLeftovers, EachStoreRemovesOnlyItsOwnAtOpening) {
  using Open = std::function<void(const fs::path& data, util::Clock& clock)>;
  struct Case {
    std::string file;
    Open open;
  };
  const Case cases[] = {
      {"pairing.json",
       [](const fs::path& data, util::Clock& clock) {
         (void)lan::pairing_store::load_pairing_store_at(data / "pairing.json", clock);
       }},
      {"approval.json",
       [](const fs::path& data, util::Clock& clock) {
         // Constructing the object is the whole test step: the cleanup has to happen in the
         // constructor, since no method is called before it goes out of scope.
         conversations::approval_gate::ApprovalGate gate(data / "approval.json", clock);
       }},
      {"models.json",
       [](const fs::path& data, util::Clock& clock) {
         providers::model_prefs::ModelPrefs prefs(data / "models.json", clock);
       }},
      {"workdirs.json",
       [](const fs::path& data, util::Clock& clock) {
         providers::workdir_prefs::WorkdirPrefs prefs(data / "workdirs.json", clock);
       }},
      {"model_providers.json",
       [](const fs::path& data, util::Clock& clock) {
         providers::model_provider_store::ModelProviderStore store(data / "model_providers.json",
                                                                   clock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new folder for each row, because the previous store has already removed its leftover from
    // the old one.
    TempDir dir;
    const fs::path data = dir.path() / ".quilltap";
    std::vector<std::string> others;
    for (const Case& other : cases) {
      // The row's own leftover is written too but kept out of the list of survivors. The text is
      // JSON cut off in the middle, as a killed write would leave it.
      write_text(data / leftover_of(other.file), "{\"torn");
      if (other.file != c.file) {
        others.push_back(leftover_of(other.file));
      }
    }
    // The device identity is written by racing processes, so its leftovers stay too.
    write_text(data / leftover_of("device.json"), "{");
    others.push_back(leftover_of("device.json"));
    fakes::FakeClock clock;
    c.open(data, clock);
    const auto left = names_in(data);
    // The names are counted, so a failure shows which rule broke: the store's own leftover must
    // occur 0 times and each other one exactly once.
    EXPECT_EQ(std::count(left.begin(), left.end(), leftover_of(c.file)), 0);
    for (const auto& other : others) {
      EXPECT_EQ(std::count(left.begin(), left.end(), other), 1) << other;
    }
  }
}

}  // namespace
}  // namespace quilltap::app
