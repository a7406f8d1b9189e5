/*
 * Checks a bucket's lifecycle rules in order and fails at the first deleting rule whose prefixes
 * overlap the log prefix.
 */
#include "bucket/rapid/gcs.hpp"

#include "bucket/rapid/names.hpp"

namespace ostrel::bucket::rapid::gcs {

namespace {

bool reaches_log_objects(const LifecycleRule& rule) {
  if (!rule.condition || !rule.condition->matches_prefix || rule.condition->matches_prefix->empty()) return true;
  for (const std::string& prefix : *rule.condition->matches_prefix) {
    // Overlap counts in both directions: if the log prefix were "logs/", both "lo" and "logs/a"
    // would reach it, but "data/" would not.
    if (kLogPrefix.starts_with(prefix) || std::string_view(prefix).starts_with(kLogPrefix)) return true;
  }
  return false;
}

}  // namespace

Status validate_retention(const BucketMetadata& metadata) {
  if (!metadata.lifecycle_rules) return {};
  for (const LifecycleRule& rule : *metadata.lifecycle_rules) {
    if (rule.action_type == "Delete" && reaches_log_objects(rule))
      return fail(std::string(kLogObjectsDeletable), ErrorKind::invalid_input);
  }
  return {};
}

}  // namespace ostrel::bucket::rapid::gcs
