/*
 * Loads the JSON case files that the translation tests loop over and labels each case for failure
 * output.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

// The case files of the translation tests (tests/fixtures/model_transform).
namespace quilltap::proxy::testing_cases {

// A parse error is recorded as a test failure, but the caller continues with an empty array.
inline json::Value load_cases(const std::string& name) {
  const std::string text =
      testing_support::read_text(testing_support::fixture("model_transform/" + name));
  auto parsed = json::parse_value(text);
  EXPECT_TRUE(parsed.ok()) << name << ": " << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? parsed.value() : json::Value::array();
}

// A case without a name is labelled by its whole compact JSON.
inline std::string name_of(const json::Value& item) {
  return item.contains("name") ? item["name"].get<std::string>() : json::write_compact(item);
}

}  // namespace quilltap::proxy::testing_cases
