// The Cloud Storage side of the append log: the start-up check that a log
// bucket's lifecycle rules can never delete log objects.
#pragma once

#include <string_view>

#include "bucket/gcs.hpp"
#include "core/error.hpp"

namespace ostrel::bucket::rapid::gcs {

inline constexpr std::string_view kLogObjectsDeletable =
    "Rapid log objects must be excluded from automatic lifecycle deletion";

// Refuses (kLogObjectsDeletable) a lifecycle rule whose action is exactly
// "Delete" and that can reach an object under the log prefix: one without a
// condition, one whose condition names no prefix, or one with a prefix that
// begins the log prefix (the empty prefix included) or begins with it. Other
// actions and other condition fields are not considered; a bucket without
// lifecycle rules passes.
Status validate_retention(const BucketMetadata& metadata);

}  // namespace ostrel::bucket::rapid::gcs
