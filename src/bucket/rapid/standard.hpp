// The standard (archive) bucket seen as a snapshot store: objects addressed
// by the hierarchical snapshot keys, stored under their flat names
// (`object_name`). It keeps whole, immutable objects — snapshots written
// while the log is unavailable, the last snapshot of a finishing writer,
// SQLite checkpoints — and the defaults of the interface for restore,
// start, recover and finish.
//
// Keys and prefixes are checked before any request ("invalid snapshot
// root", "invalid snapshot actor prefix"). No state of its own: shared by
// any number of tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket/bucket.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::standard {

class GcsSnapshots final : public SnapshotStore {
 public:
  // Over the standard bucket (a GcsBucket on the store's shared clients in
  // production).
  explicit GcsSnapshots(std::shared_ptr<const Bucket> bucket) : bucket_(std::move(bucket)) {}

  // The object's bytes, or none.
  boost::asio::awaitable<Result<std::optional<payload::Bytes>>> get(std::string key) const override;
  // The keys of every object under the prefix, in listing order; a listed
  // name outside the prefix's flat name fails the call with "snapshot list
  // escaped its prefix".
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;
  // The listed key with the highest version (the one listed last among
  // equals), or none; none as well when that object is gone by the read.
  boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> latest(std::string prefix) const override;
  // Create-only; identical bytes again succeed, other bytes fail with
  // "conflicting immutable checkpoint" and change nothing.
  boost::asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const override;

  const std::shared_ptr<const Bucket>& bucket() const { return bucket_; }

 private:
  std::shared_ptr<const Bucket> bucket_;
};

}  // namespace ostrel::bucket::rapid::standard
