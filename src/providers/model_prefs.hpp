#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "providers/store_file.hpp"
#include "records/stored_settings.hpp"
#include "util/clock.hpp"

// The default model and default provider of each agent, kept in models.json. Values are stored
// exactly as given: no trimming, no case folding; an absent value and an empty text are the same.
namespace quilltap::providers::model_prefs {

// The file's record.
using Stored = records::model_prefs::Stored;

class ModelPrefs {
 public:
  // Loads `path` once; a missing or unusable file gives empty maps. `clock` and `ops` must
  // outlive the store.
  ModelPrefs(std::filesystem::path path, util::Clock& clock,
             platform::FileOps& ops = platform::real_file_ops());

  // Any thread; each call holds the lock for its whole run, the file write included, so the file
  // always ends with the latest change. An exception escaping under the lock poisons it (every
  // later call throws util::PoisonedLock "model prefs poisoned"). A failed write is logged and
  // fails the call (kCodeSaveFailed); the change is then undone in memory.
  std::optional<std::string> preferred_model(std::string_view agent_id) const;
  std::optional<std::string> preferred_provider(std::string_view agent_id) const;
  // A non-empty model sets the model and, with a non-empty provider, the provider (else removes
  // it); an empty or absent model removes both. Always rewrites models.json.
  Result<void> set_preferred_model(std::string_view agent_id,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& provider);
  Stored snapshot() const;

 private:
  store_file::StoredFile<Stored> file_;
};

}  // namespace quilltap::providers::model_prefs
