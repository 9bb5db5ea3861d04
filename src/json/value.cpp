// Interim bridge until the in-house reader and writer land.
#include "json/value.hpp"

namespace quilltap::json {

Result<Value> parse_value(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string(kSyntaxError), e.what());
  }
}

std::string write_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quilltap::json
