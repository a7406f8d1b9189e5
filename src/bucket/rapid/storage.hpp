// The append log's shared state: the two zonal log buckets, the standard
// bucket that holds manifests, markers and the archive, the archive batch
// limits, and two small caches behind plain mutexes.
//
// One `LogStorage` is shared by reference counting between the store, its
// background tasks and open writer sessions. Everything but the two caches
// is fixed at construction. The cache mutexes are held only inside short
// synchronous functions, never across a suspension.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/time.hpp"
#include "bucket/bucket.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/zone.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::walship {
class TxfCompactor;
}  // namespace ostrel::walship

namespace ostrel::bucket::rapid {

// A segment created ahead of use, taken by the actor's next writer session.
class Prepared;

// Where a recently written record lies in its live segment.
struct LivePosition {
  Manifest manifest;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// What a `LogStorage` is made of.
struct LogStorageParts {
  std::vector<std::shared_ptr<LogZone>> zones;  // in the configuration's order
  std::shared_ptr<const Bucket> bucket;          // the standard (archive) bucket
  std::shared_ptr<const SnapshotStore> standard;  // the same bucket as a snapshot store
  std::shared_ptr<walship::TxfCompactor> compactor;
  std::uint64_t batch_bytes = 0;
  std::uint64_t batch_interval_ms = 0;
  // The bound of every network step of the log (tests shorten it).
  async::SteadyClock::duration operation_bound = kLogOperationBound;
};

class LogStorage {
 public:
  // The most records `positions` remembers; the lowest versions go first.
  static constexpr std::size_t kPositionsLimit = 128;

  explicit LogStorage(LogStorageParts parts);
  LogStorage(const LogStorage&) = delete;
  LogStorage& operator=(const LogStorage&) = delete;
  ~LogStorage();

  const std::vector<std::shared_ptr<LogZone>> zones;
  const std::shared_ptr<const Bucket> bucket;
  const std::shared_ptr<const SnapshotStore> standard;
  const std::shared_ptr<walship::TxfCompactor> compactor;
  const std::uint64_t batch_bytes;
  const std::uint64_t batch_interval_ms;
  const async::SteadyClock::duration operation_bound;

  // The prepared segment, if any; taking it empties the slot.
  std::shared_ptr<Prepared> take_prepared() const;
  // Fills the slot (replacing what it held).
  void put_prepared(std::shared_ptr<Prepared> prepared) const;

  // Remembers where the record `version` lies; beyond kPositionsLimit
  // entries the lowest version is forgotten.
  void remember_position(std::uint64_t version, LivePosition position) const;
  std::optional<LivePosition> position(std::uint64_t version) const;
  // A copy of every remembered position, by version.
  std::map<std::uint64_t, LivePosition> positions() const;

  // The bytes [start, start + length) of the segment, from the first zone
  // that answers within the bound, in zone order. Each failed zone logs the
  // WARN "Rapid archive source unavailable" {error}; when none answers:
  // "both Rapid archive sources unavailable".
  boost::asio::awaitable<Result<payload::Bytes>> read_range(Manifest manifest, std::uint64_t start,
                                                            std::uint64_t length) const;

  // Archives `bytes`, the segment's bytes from offset `start` (whole record
  // frames, at least one): the batch object, then its index, each written
  // create-only, an identical existing object counting as written, so a
  // repeated call completes what an interrupted one left. Bytes that end
  // inside a frame ("incomplete indexed batch") or hold no record ("empty
  // indexed batch") are refused before anything is written. Other errors:
  // "batch offset overflow", "conflicting archive batch", "conflicting
  // archive index", the batch write's "log operation timed out", and those
  // of the names, the frames and the bucket. Logs `rapid_log_batch`.
  boost::asio::awaitable<Status> put_batch(Manifest manifest, payload::Bytes bytes, std::uint64_t start) const;

 private:
  mutable std::mutex prepared_mutex_;
  mutable std::shared_ptr<Prepared> prepared_;  // GUARDED_BY(prepared_mutex_)
  mutable std::mutex positions_mutex_;
  mutable std::map<std::uint64_t, LivePosition> positions_;  // GUARDED_BY(positions_mutex_)
};

}  // namespace ostrel::bucket::rapid
