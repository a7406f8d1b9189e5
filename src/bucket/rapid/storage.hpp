// The append log's shared state: the two zonal log buckets, the standard
// bucket that holds manifests, markers and the archive, the archive batch
// limits, and three small caches behind plain mutexes.
//
// One `LogStorage` is shared by reference counting between the store, its
// background tasks and open writer sessions. Everything but the caches
// is fixed at construction. The cache mutexes are held only inside short
// synchronous functions, never across a suspension.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/time.hpp"
#include "bucket/bucket.hpp"
#include "bucket/recovery/recovery.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/index.hpp"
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

// What the archive holds of one segment: the offset right behind the last
// archived record (0 when nothing is archived) and the records in offset
// order.
struct ArchivedSegment {
  std::uint64_t end = 0;
  std::vector<frame::Record> records;
};

// One segment read whole: its manifest and its records in version order.
struct SegmentRead {
  Manifest manifest;
  std::vector<frame::Record> records;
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
  // The age at which the writer rotates a segment (process-level fault
  // tests shorten it; the default is the writer's 60 s).
  async::SteadyClock::duration rotation_age = std::chrono::seconds(60);
};

class LogStorage {
 public:
  // The most records `positions` remembers; the lowest versions go first.
  static constexpr std::size_t kPositionsLimit = 128;
  // The most index entries the decoded archive indexes hold together; the
  // index decoded first goes first.
  static constexpr std::size_t kIndexCacheRecords = 65536;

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
  const async::SteadyClock::duration rotation_age;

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

  // Archive indexes, once read and validated, by object name. An index is
  // written once (create-only) and never changes, so a decoded one stays
  // true for as long as its object exists; which indexes exist is still
  // listed on every read.
  std::shared_ptr<const index::Index> cached_index(std::string_view name) const;
  void cache_index(std::string name, std::shared_ptr<const index::Index> decoded) const;

  // --- Live and indexed reads (live.cpp). Both ways answer none rather than
  // fail when they cannot help.

  // Remembers that the record `version`, whose frame is `length` bytes,
  // ends at `committed_end`, the segment's committed end offset.
  void remember(const Manifest& segment, std::uint64_t committed_end, std::uint64_t version,
                std::uint64_t length) const;
  // The one byte range of a live segment that holds the snapshot `object`
  // and the adjacent records before it down to `lowest` (within
  // `batch_bytes`). None when `object` is no snapshot key, its version is
  // not remembered or remembered under another stream. A `lowest` above
  // the wanted version reads the wanted version alone.
  std::optional<LivePosition> live_range(std::string_view object, std::uint64_t lowest) const;
  // The records of `live_range`, read from the zones; none when there is no
  // range or the zones cannot deliver it. Errors: "invalid snapshot object",
  // "live record missing", and those of `index::decode_records`.
  boost::asio::awaitable<Result<std::optional<RecordMap>>> live_records(std::string object,
                                                                        std::uint64_t lowest) const;
  // The names of the stream's archive index objects in listing order. A
  // failing listing logs the WARN `rapid_index_fallback` and gives none;
  // only the stream prefix's naming error is returned.
  boost::asio::awaitable<Result<std::vector<std::string>>> index_keys(std::string prefix) const;
  // Finds the first of `names` whose index covers the version of `object`,
  // reads that index and one range of its batch. None when no name covers
  // it. Errors: "invalid snapshot version", "invalid snapshot object",
  // "invalid archive index name", "invalid archive index range", "archive
  // index missing", "indexed archive batch missing", "indexed record
  // missing", and those of the index, the bucket and decode_records.
  boost::asio::awaitable<Result<std::optional<RecordMap>>> read_indexed(std::string object,
                                                                        std::vector<std::string> names,
                                                                        std::uint64_t lowest) const;
  // read_indexed, its error turned into the WARN `rapid_index_fallback` and
  // none.
  boost::asio::awaitable<std::optional<RecordMap>> indexed_records(std::string object, std::vector<std::string> names,
                                                                   std::uint64_t lowest) const;

  // --- SQLite history (checkpoint.cpp). No lock.

  // The dependency walk of the snapshot `bytes` stored under `object`, over
  // the log's history; logs "sqlite_history_started" and
  // "sqlite_history_restored". The walk's errors.
  boost::asio::awaitable<Result<RestoredHistory>> restore(std::string object, payload::Bytes bytes) const;
  // Makes the SQLite checkpoint "<object>.checkpoint" in the standard store:
  // nothing for a snapshot without parent ("full_snapshot"), nothing when a
  // valid one exists ("existing"), else the whole history compacted into one
  // file and uploaded create-only under the bound ("published"). Errors:
  // those of decoding, validation and an existing checkpoint, and under the
  // contexts "resolve checkpoint inputs", "compact SQLite checkpoint",
  // "upload SQLite checkpoint".
  boost::asio::awaitable<Status> checkpoint(std::string object, payload::Bytes bytes) const;

  // --- Whole-segment reads and recovery (reader.cpp). No lock, no state.

  // Every record of every segment under `prefix`, segment after segment in
  // listing order. Logs `rapid_history_scanned`.
  boost::asio::awaitable<Result<RecordMap>> records(std::string prefix) const;
  // The newest snapshot under `prefix`, from the standard store and the log
  // together; nothing when neither holds one.
  boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> latest(std::string prefix) const;
  // Reads the segment fenced (so an earlier writer can append nothing more),
  // makes sure of the "closed" marker, completes the archive and writes
  // "replicated". A replicated segment is left untouched. REQUIRES: the
  // manifest was read from the bucket and validated.
  boost::asio::awaitable<Status> finalize_segment(Manifest manifest) const;
  // Every batch of the segment, validated; logs `rapid_archive_read`.
  boost::asio::awaitable<Result<ArchivedSegment>> archived(Manifest manifest) const;
  // Reads, decodes and validates the manifest `name`, then its records.
  boost::asio::awaitable<Result<SegmentRead>> segment(std::string name, std::string prefix, bool fenced) const;
  // The segment's records in version order: from the archive alone when it
  // is replicated, otherwise both zones merged with the archive.
  boost::asio::awaitable<Result<std::vector<frame::Record>>> segment_records(Manifest manifest, bool fenced) const;
  // The records of the longest consistent replica; both zones are read at
  // once, each under the bound, and judged in zone order.
  boost::asio::awaitable<Result<std::vector<frame::Record>>> read_replicas(Manifest manifest, bool fenced) const;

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

  // --- The archive step (archive.cpp). No lock, no state.

  // Moves the next run of complete records from offset `start` (the start of
  // a frame; the segment's committed end is `end`) into one archive batch of
  // about `batch_bytes` and returns the offset the archive now reaches. The
  // bytes are `cached` (segment bytes from `start`) when given, otherwise
  // read_committed's. When that read fails but the archive already reaches
  // past `start`, that end (never beyond `end`) is returned instead. Errors:
  // "archive record identity mismatch" (a record that is no snapshot of the
  // stream at its own version, or below the first version; nothing is
  // written), "archive range has no complete record", and those of the read,
  // the frames, accepting the snapshots and put_batch.
  boost::asio::awaitable<Result<std::uint64_t>> archive_next(std::optional<payload::Bytes> cached,
                                                             std::uint64_t start, std::uint64_t end,
                                                             Manifest manifest) const;
  // Segment bytes from `start` that hold at least one whole frame: a first
  // read of max(batch_bytes, 48) bytes (never past `end`), and when the
  // first frame is longer, exactly its rest, joined on the blocking pool.
  // Errors: "invalid record header", "incomplete committed record" (the
  // first frame runs past `end`), and those of read_range.
  boost::asio::awaitable<Result<payload::Bytes>> read_committed(Manifest manifest, std::uint64_t start,
                                                                std::uint64_t end) const;

 private:
  mutable std::mutex prepared_mutex_;
  mutable std::shared_ptr<Prepared> prepared_;  // GUARDED_BY(prepared_mutex_)
  mutable std::mutex positions_mutex_;
  mutable std::map<std::uint64_t, LivePosition> positions_;  // GUARDED_BY(positions_mutex_)
  mutable std::mutex indexes_mutex_;
  // GUARDED_BY(indexes_mutex_): the decoded indexes, their names in
  // insertion order, and how many entries they hold together.
  mutable std::map<std::string, std::shared_ptr<const index::Index>, std::less<>> indexes_;
  mutable std::deque<std::string> index_order_;
  mutable std::size_t index_records_ = 0;
};

}  // namespace ostrel::bucket::rapid
