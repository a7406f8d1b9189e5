/*
 * Runs validate_component over a table of labels, values and byte limits, and compares either
 * acceptance or the exact error text and kind. Some rows break two rules at once, which fixes the
 * order in which the rules report. The label is part of the expected text, so a caller's wording
 * must reach the message unchanged.
 */
#include "control_plane/admin.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::control_plane::admin {
namespace {
namespace admin_test {

struct ComponentCase {
  const char* what;
  std::string label;
  std::string value;
  std::size_t max;
  std::string error;  // empty: accepted
};

TEST(ValidateComponent, RulesApplyInOrderAndNameTheLabel) {
  // Limits count bytes: two C3 A9 pairs are two letters but four bytes, so a limit of 3 refuses
  // them, while 63 + 1 = 64 bytes just fits.
  const ComponentCase cases[] = {
      {"empty", "project ID", "", 64, "project ID must not be empty"},
      {"one byte over the limit", "project ID", std::string(65, 'a'), 64, "project ID must be at most 64 bytes"},
      {"a slash", "project ID", "a/b", 64, "project ID contains unsupported characters"},
      {"a space", "actor method", "get all", 255, "actor method contains unsupported characters"},
      {"a non-ASCII letter in a short value", "actor name", "caf\xC3\xA9", 255,
       "actor name contains unsupported characters"},
      {"length wins over characters", "secret reference", std::string(300, '/'), 255,
       "secret reference must be at most 255 bytes"},
      {"the limit counts bytes, not characters", "actor name", "\xC3\xA9\xC3\xA9", 3,
       "actor name must be at most 3 bytes"},
      {"exactly the maximum", "project ID", std::string(63, 'a') + "Z", 64, ""},
      {"every allowed kind of byte", "actor name", "Az09.-_", 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = validate_component(c.label, c.value, c.max);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().to_string();
    } else {
      // ASSERT leaves the test here, so error() is not read from a success.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.error);
      EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input);
    }
  }
}

}  // namespace admin_test
}  // namespace
}  // namespace ostrel::control_plane::admin
