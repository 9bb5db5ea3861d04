/*
 * Checks that setting a variable fills in a missing one and leaves an existing value alone, even
 * an empty one, reading each result back through process_environment.
 */
#include "platform/process_variables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace quilltap::platform {
namespace {

TEST(ProcessVariables, AVariableIsSetOnlyWhereItIsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"QUILLTAP_TEST_VARIABLE_MISSING", std::nullopt, "268435456"},
      {"QUILLTAP_TEST_VARIABLE_SET", "1024", "1024"},
      {"QUILLTAP_TEST_VARIABLE_EMPTY", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a value the test may have inherited; the preset below also writes only to an unset
    // variable, so an old value would survive it.
    remove_process_variable(c.name);
    if (c.before) {
      set_process_variable_if_unset(c.name, *c.before);
      ASSERT_EQ(process_environment().get(c.name), c.before);
    }
    set_process_variable_if_unset(c.name, "268435456");
    EXPECT_EQ(process_environment().get(c.name), c.after);
    remove_process_variable(c.name);
    EXPECT_EQ(process_environment().get(c.name), std::nullopt);
  }
}

}  // namespace
}  // namespace quilltap::platform
