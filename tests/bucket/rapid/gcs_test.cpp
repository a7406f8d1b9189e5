/*
 * Runs validate_retention over a table of bucket lifecycle settings and checks which of them are
 * refused. Each row wraps its rules in the same bucket metadata, so the rules alone decide the
 * outcome. A Delete rule is refused when it could match an object under the log prefix, which
 * includes rules that name no prefix at all. Refused rows must give one fixed message, whatever
 * shape the rule has.
 */
#include "bucket/rapid/gcs.hpp"

#include <gtest/gtest.h>

namespace ostrel::bucket::rapid::gcs {
namespace {

// Builds three distinct shapes: no condition at all, a condition without a prefix list, and a
// condition with a list. When with_condition is false the prefixes argument is dropped.
LifecycleRule rule(std::string action, std::optional<std::vector<std::string>> prefixes, bool with_condition = true) {
  LifecycleRule r{std::move(action), std::nullopt};
  if (with_condition) r.condition = LifecycleCondition{std::move(prefixes)};
  return r;
}

TEST(RapidRetention, DeleteRulesThatReachTheLogAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::vector<LifecycleRule>> rules;
    bool accepted;
  };
  // Overlap counts in both directions: "ostrel-v3-" is shorter than the log prefix and
  // "ostrel-v3-logs-abc~" is longer, yet both can match log objects. "ostrel-v3-snapshots-" parts
  // from it after "ostrel-v3-", so it is accepted.
  const Case cases[] = {
      {"no lifecycle", std::nullopt, true},
      {"no rules", std::vector<LifecycleRule>{}, true},
      {"delete without a condition", std::vector{rule("Delete", std::nullopt, false)}, false},
      {"delete by age, no prefix", std::vector{rule("Delete", std::nullopt)}, false},
      {"delete with an empty prefix list", std::vector{rule("Delete", std::vector<std::string>{})}, false},
      {"delete with the empty prefix", std::vector{rule("Delete", std::vector<std::string>{""})}, false},
      {"delete under ostrel-v3-", std::vector{rule("Delete", std::vector<std::string>{"ostrel-v3-"})}, false},
      {"delete of the log prefix itself", std::vector{rule("Delete", std::vector<std::string>{"ostrel-v3-logs-"})},
       false},
      {"delete inside the log", std::vector{rule("Delete", std::vector<std::string>{"ostrel-v3-logs-abc~"})}, false},
      {"one prefix of several reaching the log",
       std::vector{rule("Delete", std::vector<std::string>{"tmp/", "ostrel-v3-logs-x"})}, false},
      {"delete of snapshots only", std::vector{rule("Delete", std::vector<std::string>{"ostrel-v3-snapshots-"})},
       true},
      {"delete of another tree", std::vector{rule("Delete", std::vector<std::string>{"tmp/"})}, true},
      {"storage-class change without a condition", std::vector{rule("SetStorageClass", std::nullopt, false)}, true},
      {"action type compared exactly", std::vector{rule("delete", std::nullopt, false)}, true},
      {"a later rule reaching the log",
       std::vector{rule("SetStorageClass", std::nullopt, false), rule("Delete", std::nullopt, false)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_retention(BucketMetadata{"RAPID", std::vector<std::string>{"us-central1-a"}, c.rules});
    if (c.accepted) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      // ASSERT ends the whole test here, because error() is read on the next line and needs a
      // failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), "Rapid log objects must be excluded from automatic lifecycle deletion");
    }
  }
}

}  // namespace
}  // namespace ostrel::bucket::rapid::gcs
