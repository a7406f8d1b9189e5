// The snapshot store: immutable JSON state snapshots, one object per state
// version under keys ending in "<state version>.json", with their restore.
//
// `SnapshotStore` is the interface; `BucketSnapshots` keeps each snapshot as
// one object of a bucket and takes the defaults for restore, start, recover
// and finish.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/bucket.hpp"
#include "bucket/recovery/recovery.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket {

// A snapshot found by key.
struct StoredSnapshot {
  std::string key;
  payload::Bytes bytes;
};

// The state version of a snapshot key: its last '/'-separated component is
// an unsigned 64-bit decimal (optional '+', leading zeros allowed) followed
// by ".json"; anything else has none.
std::optional<std::uint64_t> version(std::string_view key);

class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  virtual asio::awaitable<Result<std::optional<payload::Bytes>>> get(std::string key) const = 0;
  // Default: verify_chain over this store's own StoreHistory.
  virtual asio::awaitable<Result<RestoredHistory>> restore(std::string key, payload::Bytes bytes) const;
  virtual asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const = 0;
  // The snapshot with the highest version under `prefix`, or none.
  virtual asio::awaitable<Result<std::optional<StoredSnapshot>>> latest(std::string prefix) const = 0;
  // Same bytes again succeed; other bytes: "conflicting immutable snapshot".
  virtual asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const = 0;
  // get of `dependency`, then `accept` with what it found, then put, for a
  // snapshot stored only once what it depends on has passed `accept`. A
  // failing get or accept is the result, and nothing is stored. `accept`
  // may run on any thread, never once the call has returned. Default: get,
  // then put.
  using Accept = std::function<Status(const std::optional<payload::Bytes>&)>;
  virtual asio::awaitable<Status> put_after(std::string dependency, Accept accept, std::string key,
                                            payload::Bytes bytes) const;
  // Default: nothing.
  virtual asio::awaitable<Status> start(storage::StateStream stream) const;
  // The snapshot that recovery of a previous session's `stream` yields.
  // Default: latest under the stream's prefix, then put of the same bytes so
  // that it is durably stored.
  virtual asio::awaitable<Result<std::optional<StoredSnapshot>>> recover(storage::StateStream stream) const;
  // Default: nothing.
  virtual asio::awaitable<Status> finish(storage::StateStream stream,
                                         std::chrono::steady_clock::time_point deadline) const;
};

class BucketSnapshots final : public SnapshotStore {
 public:
  explicit BucketSnapshots(std::shared_ptr<const Bucket> bucket) : bucket_(std::move(bucket)) {}

  asio::awaitable<Result<std::optional<payload::Bytes>>> get(std::string key) const override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;
  asio::awaitable<Result<std::optional<StoredSnapshot>>> latest(std::string prefix) const override;
  asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const override;
  // Through the bucket's read_then_compare_and_swap: one blocking task in a
  // local directory.
  asio::awaitable<Status> put_after(std::string dependency, Accept accept, std::string key,
                                    payload::Bytes bytes) const override;

  const std::shared_ptr<const Bucket>& bucket() const { return bucket_; }

 private:
  std::shared_ptr<const Bucket> bucket_;
};

// SnapshotHistory over a snapshot store, for the duration of one walk.
class StoreHistory final : public SnapshotHistory {
 public:
  explicit StoreHistory(const SnapshotStore& store) : store_(store) {}
  // The store's get; none fails with "SQLite dependency missing".
  asio::awaitable<Result<payload::Bytes>> read(std::string key) const override;
  // The store's get of key + ".checkpoint".
  asio::awaitable<Result<std::optional<payload::Bytes>>> checkpoint(std::string key) const override;

 private:
  const SnapshotStore& store_;
};

}  // namespace ostrel::bucket
