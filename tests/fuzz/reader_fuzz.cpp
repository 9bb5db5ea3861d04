// The JSON reader, the record binder and the writer on arbitrary bytes: no crash, no unbounded
// recursion, and every accepted value is written back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"
#include "records/model_provider.hpp"
#include "records/stored_settings.hpp"

using namespace quilltap;

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

template <class T>
void bind(std::string_view text) {
  T record{};
  json::ReadError error;
  if (json::read_text(text, record, error)) {
    const auto again = json::read_text<T>(json::write_pretty(record));
    require(again.ok() && json::write_compact(*again) == json::write_compact(record));
  } else {
    require(!error.message.empty() && error.position.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_value(text);
  if (value.ok()) {
    for (const auto& written : {json::write_compact(*value), json::write_pretty(*value)}) {
      const auto back = json::parse_value(written);
      require(back.ok() && *back == *value);
    }
    (void)records::model_provider_config_from_value(*value);
    (void)json::read_value<records::model_provider_store::Stored>(*value);
  } else {
    require(value.error().code == json::kSyntaxError);
  }
  bind<records::model_provider_store::Stored>(text);
  bind<records::approval_gate::Stored>(text);
  bind<records::model_prefs::Stored>(text);
  bind<std::vector<records::DistEntry>>(text);
  return 0;
}
