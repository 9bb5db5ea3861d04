/*
 * Joins the value type to the reader and the writer: a parse succeeds only when the value and the
 * end-of-text check both pass, and each write uses a fresh Writer.
 */
#include "json/value.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quilltap::json {

Result<Value> parse_value(std::string_view text) {
  Reader reader(text);
  Value value;
  if (!reader.read_value(value) || !reader.finish()) {
    return reader.error().to_error();
  }
  return value;
}

std::string write_compact(const Value& value) {
  Writer writer(Layout::kCompact);
  writer.value(value);
  return writer.take();
}

std::string write_pretty(const Value& value) {
  Writer writer(Layout::kPretty);
  writer.value(value);
  return writer.take();
}

}  // namespace quilltap::json
