// The choice of a store's newest snapshot among the keys it listed (also
// what `BucketSnapshots::latest` is built on, in latest.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bucket/snapshots/snapshot_store.hpp"
#include "core/error.hpp"

namespace ostrel::bucket {

// The key with the highest state version (`version`); among keys of the
// same version the one listed last. Keys without a version are ignored;
// null when none has one.
const std::string* highest_version_key(const std::vector<std::string>& keys);

// The snapshot of the highest-version key of `keys`, read with the store's
// own get; none when no key has a version, or when the chosen object is gone
// by the read (the next-best key is not tried). Errors of the read.
asio::awaitable<Result<std::optional<StoredSnapshot>>> read_highest_version(const SnapshotStore& store,
                                                                            std::vector<std::string> keys);

}  // namespace ostrel::bucket
