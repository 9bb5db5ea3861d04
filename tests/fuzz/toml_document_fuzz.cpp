// The TOML document on arbitrary bytes: whatever the strict parser accepts, the line structure
// must follow (its entries give the text back), and the edits the Codex editor makes either
// succeed with a text that parses, or fail and leave the text and its values as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toml/document.hpp"
#include "toml/syntax.hpp"

using namespace quilltap;

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

const toml::Path kEdited[] = {{"model_provider"},
                              {"model_providers"},
                              {"model_providers", "p"},
                              {"model_providers", "p", "name"},
                              {"model_providers", "p", "experimental_bearer_token"}};

// A failed edit leaves the text and the values read from it as they were.
void check(toml::Document& doc, Result<void> edit, const std::string& before) {
  if (!edit) {
    require(doc.text() == before);
    auto fresh = toml::Document::parse(before);
    require(fresh.ok());
    require(doc.keys({}) == fresh->keys({}));
    for (const toml::Path& path : kEdited) {
      require(doc.kind(path) == fresh->kind(path));
      require(doc.string_at(path) == fresh->string_at(path));
    }
    return;
  }
  require(toml::Document::parse(doc.text()).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc) {
    return 0;
  }
  auto entries = toml::syntax::scan(text);
  require(entries.ok());
  std::size_t at = 0;
  for (const auto& entry : entries.value()) {
    require(entry.begin == at && entry.end >= entry.begin);
    at = entry.end;
  }
  require(at == text.size());

  const toml::Path edits[] = {{"model_provider"},
                              {"model_providers", "p", "name"},
                              {"model_providers", "p", "experimental_bearer_token"}};
  for (const toml::Path& path : edits) {
    std::string before = doc->text();
    check(doc.value(), doc->set_string(path, "x\"\n[y]"), before);
  }
  std::string before = doc->text();
  check(doc.value(), doc->remove({"model_providers", "p"}), before);
  before = doc->text();
  check(doc.value(), doc->remove({"model_providers"}), before);
  return 0;
}
