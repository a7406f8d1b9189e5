/*
 * Rebuilds a segment's records from its zonal copies and its archived batches, and completes the
 * archive from them. Reads go from a listing to the manifests, then per segment to the markers,
 * the batches and, while no "replicated" marker exists, the zones. Wherever two sources hold the
 * same record they must agree byte for byte, otherwise the read fails instead of picking one.
 * Finalizing uploads what the archive lacks and writes "closed" and then "replicated"; readers
 * depend on that order, since the last marker makes them stop asking the zones.
 */
#include "bucket/rapid/reader.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/zone.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/env_config.hpp"
#include "core/log.hpp"
#include "state_log.hpp"

namespace ostrel::bucket::rapid {

namespace {

using reader::kReaderTarget;

double reader_elapsed_ms(async::SteadyClock::time_point began, const boost::asio::any_io_executor& executor) {
  return std::chrono::duration<double, std::milli>(async::now(executor) - began).count();
}

bool same_record(const frame::Record& a, const frame::Record& b) {
  return a.version == b.version && a.payload.view() == b.payload.view();
}

// The snapshot key a record of the stream must have.
std::string reader_record_key(const Manifest& manifest, std::uint64_t version) {
  return manifest.stream.prefix + std::to_string(version) + ".json";
}

// Whether `payload` is the snapshot of `version` in the manifest's stream.
// Errors: those of accepting the snapshot into the stream; false for a
// snapshot of another name or a version below the segment's first.
Result<bool> reader_record_is_own(const Manifest& manifest, std::uint64_t version, const payload::Bytes& payload) {
  // The reference comes from accepting the payload itself, so comparing its object name with the
  // key built from the frame's version catches a frame whose version and payload disagree.
  const storage::SnapshotRef ref = TRY(state_log::accept(manifest.stream, payload));
  return ref.object == reader_record_key(manifest, version) && version >= manifest.first_version;
}

boost::asio::awaitable<Result<payload::Bytes>> read_one_replica(std::shared_ptr<LogZone> zone, Replica replica,
                                                                bool fenced, async::SteadyClock::duration bound) {
  co_return co_await with_timeout(zone->read(std::move(replica), fenced), bound);
}

// The "replicated" marker, when present.
boost::asio::awaitable<Result<std::optional<archive::ClosedSegment>>> read_marker(const Bucket& bucket,
                                                                                  const Manifest& manifest,
                                                                                  std::string_view word) {
  CO_TRY(std::string name, manifest.marker(word));
  CO_TRY(std::optional<BucketObject> stored, co_await bucket.get(std::move(name)));
  // A missing marker is a normal state and gives an empty optional; only a failed lookup or
  // undecodable marker bytes give an error.
  if (!stored) co_return std::optional<archive::ClosedSegment>();
  CO_TRY(archive::ClosedSegment closed, archive::decode_closed_segment(stored->bytes.view()));
  co_return std::optional<archive::ClosedSegment>(closed);
}

// [start, end) of a batch name under `prefix`.
Result<std::pair<std::uint64_t, std::uint64_t>> batch_bounds(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".batch";
  // The length test keeps the subtraction for the span below from wrapping and the suffix from
  // overlapping the prefix.
  if (!name.starts_with(prefix) || name.size() - prefix.size() < 6 || !name.ends_with(kSuffix))
    return fail("invalid archive batch key", ErrorKind::invalid_data);
  // What remains is the byte range: "<prefix>0~120.batch" leaves "0~120", which gives start 0 and
  // end 120.
  const std::string_view span = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  const std::size_t tilde = span.find('~');
  if (tilde == std::string_view::npos) return fail("invalid archive batch range", ErrorKind::invalid_data);
  const std::uint64_t start = TRY(config::parse_u64(span.substr(0, tilde)));
  const std::uint64_t end = TRY(config::parse_u64(span.substr(tilde + 1)));
  if (end <= start) return fail("invalid archive batch boundary", ErrorKind::invalid_data);
  return std::pair{start, end};
}

}  // namespace

namespace reader {

Status insert(RecordMap& map, std::string key, payload::Bytes bytes) {
  const auto found = map.find(key);
  if (found == map.end()) {
    map.emplace(std::move(key), std::move(bytes));
    return {};
  }
  if (found->second.view() != bytes.view()) return fail("conflicting state records", ErrorKind::conflict);
  found->second = std::move(bytes);
  return {};
}

}  // namespace reader

boost::asio::awaitable<Result<std::vector<frame::Record>>> LogStorage::read_replicas(Manifest manifest,
                                                                                     bool fenced) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Zones and replicas are paired by position, which relies on the manifest listing its replicas
  // in the store's zone order.
  const std::size_t pairs = std::min(zones.size(), manifest.replicas.size());
  // Every zone is read at once; one zone's failure never cuts the other's
  // read short, and nothing is judged before all are in.
  std::vector<async::OwnedTask<Result<payload::Bytes>>> reads;
  reads.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i)
    reads.push_back(async::spawn_owned(executor, read_one_replica(zones[i], manifest.replicas[i], fenced,
                                                                  operation_bound)));
  std::vector<Result<payload::Bytes>> contents;
  contents.reserve(pairs);
  for (auto& read : reads) {
    Result<Result<payload::Bytes>> joined = co_await read.join();
    if (joined)
      contents.push_back(std::move(*joined));
    else
      contents.push_back(std::unexpected(std::move(joined).error()));
  }

  std::vector<std::vector<frame::Record>> replicas;
  for (Result<payload::Bytes>& content : contents) {
    if (!content) {
      log::warn(kReaderTarget, "Rapid log replica unavailable during read", {{"error", content.error()}});
      continue;
    }
    // A zone that cannot be read is skipped above, but bytes that were read and do not decode fail
    // the whole call, even when the other replica is good.
    CO_TRY(std::vector<frame::Record> records, frame::decode(*content));
    replicas.push_back(std::move(records));
  }
  if (replicas.empty())
    co_return fail("acknowledged log is unavailable in both zones", ErrorKind::unavailable);

  std::vector<frame::Record> best;
  for (std::vector<frame::Record>& replica : replicas) {
    // Replicas may differ in length but not in their shared beginning. With versions 5, 6, 7 in
    // one zone and 5, 6 in the other, common is 2 and the result is 5, 6, 7. The first replica
    // meets an empty best, so nothing is compared and it is taken over if it has records.
    const std::size_t common = std::min(best.size(), replica.size());
    for (std::size_t i = 0; i < common; ++i)
      if (!same_record(best[i], replica[i])) co_return fail("divergent log replicas", ErrorKind::invalid_data);
    if (replica.size() > best.size()) best = std::move(replica);
  }
  co_return best;
}

boost::asio::awaitable<Result<std::vector<frame::Record>>> LogStorage::segment_records(Manifest manifest,
                                                                                       bool fenced) const {
  // The marker is read before the archive. finalize_segment writes it only after the last batch,
  // so a marker seen here means that the listing that follows can find every batch. In the
  // opposite order a short listing could be paired with a marker written just after it.
  CO_TRY(std::optional<archive::ClosedSegment> replicated,
         co_await read_marker(*bucket, manifest, archive::kReplicatedMarker));
  CO_TRY(ArchivedSegment stored, co_await archived(manifest));
  if (replicated) {
    // The marker is checked against the records and end offset really found, so an archive that
    // does not match it is an error and not a shorter history.
    CO_TRY_VOID(replicated->validate(manifest, stored.end, stored.records));
    co_return std::move(stored.records);
  }

  Result<std::vector<frame::Record>> zonal = co_await read_replicas(manifest, fenced);
  if (!zonal) {
    // The archive worker may have completed the segment, and the sweep
    // removed its zonal objects, since the first look.
    CO_TRY(replicated, co_await read_marker(*bucket, manifest, archive::kReplicatedMarker));
    // Without a marker the archive cannot be assumed complete, so the zonal error is returned even
    // if some records were archived.
    if (!replicated) co_return std::unexpected(std::move(zonal).error());
    // The archive is read again because stored was taken before this marker was seen and may lack
    // the last batches.
    CO_TRY(ArchivedSegment again, co_await archived(manifest));
    CO_TRY_VOID(replicated->validate(manifest, again.end, again.records));
    co_return std::move(again.records);
  }

  // Keyed by version, so records held by both sources collapse into one and the result comes out
  // in version order. An archive with 5 and 6 and zones with 5, 6 and 7 give 5, 6, 7.
  std::map<std::uint64_t, frame::Record> merged;
  auto merge = [&merged](std::vector<frame::Record>& records) -> Status {
    for (frame::Record& record : records) {
      auto [at, added] = merged.try_emplace(record.version, record);
      if (added) continue;
      if (!same_record(at->second, record)) return fail("conflicting archived record", ErrorKind::invalid_data);
      at->second = std::move(record);
    }
    return {};
  };
  CO_TRY_VOID(merge(stored.records));
  CO_TRY_VOID(merge(*zonal));
  std::vector<frame::Record> records;
  records.reserve(merged.size());
  for (auto& [version, record] : merged) records.push_back(std::move(record));
  co_return records;
}

boost::asio::awaitable<Result<SegmentRead>> LogStorage::segment(std::string name, std::string prefix,
                                                                bool fenced) const {
  CO_TRY(std::optional<BucketObject> stored, co_await bucket->get(name));
  if (!stored) co_return fail("log manifest disappeared", ErrorKind::not_found);
  CO_TRY(Manifest manifest, decode_manifest(stored->bytes.view()));
  // Validation comes before any use of the manifest's replicas, so the zones are read only for
  // descriptors that fit this store and this stream.
  CO_TRY_VOID(manifest.validate(name, prefix, zones));
  CO_TRY(std::vector<frame::Record> records, co_await segment_records(manifest, fenced));
  co_return SegmentRead{std::move(manifest), std::move(records)};
}

boost::asio::awaitable<Result<RecordMap>> LogStorage::records(std::string prefix) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  // The bucket is listed by flat name, while the manifests are later validated against the
  // hierarchical prefix; both forms are needed.
  CO_TRY(std::string flat, object_name(prefix));
  CO_TRY(std::vector<std::string> listed, co_await bucket->list(flat));
  std::vector<std::string> manifests;
  for (std::string& name : listed)
    if (std::string_view(name).ends_with(".manifest")) manifests.push_back(std::move(name));

  RecordMap map;
  for (const std::string& name : manifests) {
    // History is read unfenced, because a fenced read would take the zonal objects over from a
    // writer that is still appending.
    CO_TRY(SegmentRead read, co_await segment(name, prefix, false));
    for (frame::Record& record : read.records) {
      CO_TRY(bool own, reader_record_is_own(read.manifest, record.version, record.payload));
      if (!own) co_return fail("log record identity mismatch", ErrorKind::invalid_data);
      // Two segments may hold the same version. Equal bytes become one entry; different bytes end
      // the scan with a conflict.
      CO_TRY_VOID(reader::insert(map, reader_record_key(read.manifest, record.version), std::move(record.payload)));
    }
  }
  log::info(kReaderTarget, "Rapid log history scanned",
            {{"event", "rapid_history_scanned"},
             {"prefix", prefix},
             {"manifests", manifests.size()},
             {"records", map.size()},
             {"duration_ms", reader_elapsed_ms(began, executor)}});
  co_return map;
}

boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> LogStorage::latest(std::string prefix) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Both sources at once; the first error ends the read and the other
  // source is cancelled (and waited for, since it reads this storage).
  auto from_standard = async::spawn_owned(executor, standard->latest(prefix));
  auto from_log = async::spawn_owned(executor, records(prefix));
  // The outer optional tells whether the source has answered, the inner one whether it had a
  // snapshot. An empty Standard store is thus an answer, not a reason to keep waiting.
  std::optional<std::optional<StoredSnapshot>> standard_latest;
  std::optional<RecordMap> map;
  std::optional<Error> failure;
  while (!failure && (!standard_latest || !map)) {
    // A source that has already delivered is switched off in the select, so each further turn
    // waits only for the other one.
    auto ended = co_await async::select(async::when(!standard_latest, from_standard), async::when(!map, from_log));
    if (ended.index() == 0) {
      Result<Result<std::optional<StoredSnapshot>>> got = std::move(std::get<0>(ended));
      if (got && *got)
        standard_latest.emplace(std::move(**got));
      else
        failure.emplace(got ? std::move(*got).error() : std::move(got).error());
    } else {
      Result<Result<RecordMap>> got = std::move(std::get<1>(ended));
      if (got && *got)
        map.emplace(std::move(**got));
      else
        failure.emplace(got ? std::move(*got).error() : std::move(got).error());
    }
  }
  if (failure) {
    // Both tasks use this storage, so returning before an unfinished one has been aborted and
    // joined could leave it reading an object that is gone.
    if (!standard_latest) (void)co_await from_standard.abort_and_join();
    if (!map) (void)co_await from_log.abort_and_join();
    co_return std::unexpected(std::move(*failure));
  }

  // Adding the Standard snapshot to the log's map also compares the two: the same key with other
  // bytes is a conflict, not a choice between sources.
  if (*standard_latest) CO_TRY_VOID(reader::insert(*map, (*standard_latest)->key, (*standard_latest)->bytes));
  const RecordMap::value_type* kept = nullptr;
  std::optional<std::uint64_t> kept_version;
  for (const auto& entry : *map) {
    // Versions are compared as numbers because key order is text order, in which "10.json" comes
    // before "9.json".
    const std::optional<std::uint64_t> version = bucket::version(entry.first);
    // A later key wins when it has a version at least as high, or when the
    // kept one has none; one without a version never displaces one with.
    if (kept == nullptr || !kept_version || (version && *version >= *kept_version)) {
      kept = &entry;
      kept_version = version;
    }
  }
  if (kept == nullptr) co_return std::optional<StoredSnapshot>();
  co_return std::optional<StoredSnapshot>(StoredSnapshot{kept->first, kept->second});
}

boost::asio::awaitable<Result<ArchivedSegment>> LogStorage::archived(Manifest manifest) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  std::uint32_t batches = 0;
  std::uint64_t downloaded = 0;
  CO_TRY(std::string prefix, index::batch_prefix(manifest));
  CO_TRY(std::vector<std::string> names, co_await bucket->list(prefix));

  // Keying by offset puts the records in segment order whatever order the batches are listed in,
  // and shows where batches overlap.
  std::map<std::uint64_t, frame::Record> held;  // by offset
  for (const std::string& name : names) {
    CO_TRY(auto bounds, batch_bounds(name, prefix));
    const auto [start, end] = bounds;
    CO_TRY(std::optional<BucketObject> stored, co_await bucket->get(name));
    if (!stored) co_return fail("archive batch missing", ErrorKind::not_found);
    ++batches;
    downloaded += stored->bytes.size();
    // The name promises a byte range and the object must have exactly that length: "0~120" needs
    // 120 bytes.
    if (stored->bytes.size() != end - start) co_return fail("archive batch length mismatch", ErrorKind::invalid_data);
    CO_TRY(std::vector<frame::Record> records, frame::decode(stored->bytes));
    std::uint64_t offset = start;
    for (frame::Record& record : records) {
      CO_TRY(bool own, reader_record_is_own(manifest, record.version, record.payload));
      if (!own) co_return fail("archive record identity mismatch", ErrorKind::invalid_data);
      const std::uint64_t length = frame::kHeaderSize + record.payload.size();
      // Batches may overlap as long as they agree. If "0~80" and "0~120" both exist with frames of
      // 40 bytes, offsets 0 and 40 occur twice and are kept once, while offset 80 is added by the
      // longer batch.
      auto [at, added] = held.try_emplace(offset, record);
      if (!added && !same_record(at->second, record))
        co_return fail("conflicting archive overlap", ErrorKind::invalid_data);
      offset += length;
    }
    // The decoded frames must fill the named range to its last byte; anything left over means that
    // the batch does not end on a whole frame.
    if (offset != end) co_return fail("incomplete archive batch", ErrorKind::invalid_data);
  }

  ArchivedSegment out;
  out.records.reserve(held.size());
  for (auto& [offset, record] : held) {
    // Each record must begin where the one before it ended. Batches 0 to 80 and 120 to 200 fail at
    // 120, and so does a record that starts inside an earlier frame.
    if (offset != out.end) co_return fail("gap in archived segment", ErrorKind::invalid_data);
    if (!out.records.empty()) {
      const std::uint64_t previous = out.records.back().version;
      // The maximum is tested first because adding 1 to it would wrap to 0 and let version 0 pass
      // as its successor.
      if (previous == std::numeric_limits<std::uint64_t>::max() || record.version != previous + 1)
        co_return fail("nonconsecutive archived versions", ErrorKind::invalid_data);
    }
    out.end = offset + frame::kHeaderSize + record.payload.size();
    out.records.push_back(std::move(record));
  }
  log::info(kReaderTarget, "Rapid archive read",
            {{"event", "rapid_archive_read"},
             {"segment", manifest.id},
             {"batches", batches},
             {"downloaded_bytes", downloaded},
             {"records", out.records.size()},
             {"duration_ms", reader_elapsed_ms(began, executor)}});
  co_return out;
}

// Takes the segment over, uploads the frames past the archived end, then writes the two markers. A
// run that stops midway can be repeated: the archived end is read afresh and an existing "closed"
// marker is adopted.
boost::asio::awaitable<Status> LogStorage::finalize_segment(Manifest manifest) const {
  // The fenced read takes both zonal objects over: no earlier writer can
  // append to the segment from here on.
  CO_TRY(std::vector<frame::Record> records, co_await segment_records(manifest, true));
  // segment_records may itself have found the segment replicated, or another worker may have
  // finished it since; then there is nothing left to write.
  CO_TRY(std::optional<archive::ClosedSegment> replicated,
         co_await read_marker(*bucket, manifest, archive::kReplicatedMarker));
  if (replicated) co_return Status{};
  CO_TRY(ArchivedSegment stored, co_await archived(manifest));
  std::uint64_t archived_end = stored.end;

  // An empty segment closes just before its first version: with first_version 5 and no records the
  // last version is 4 and the end offset 0.
  archive::ClosedSegment closed{records.empty() ? manifest.first_version - 1 : records.back().version, 0};
  for (const frame::Record& record : records) closed.end_offset += frame::kHeaderSize + record.payload.size();
  // Kept apart from closed, which adopt_closed overwrites, so that a marker met later is still
  // checked against the length computed from the records.
  const std::uint64_t derived_end = closed.end_offset;
  // A "closed" marker already written (by a worker of this or another
  // process) is used once it agrees with what was read.
  auto adopt_closed = [&](const archive::ClosedSegment& marker) -> Status {
    TRY(marker.validate(manifest, derived_end, records));
    closed = marker;
    return {};
  };
  // Checked before the uploads, so a "closed" marker that disagrees with the records stops the run
  // before it adds a batch.
  CO_TRY(std::optional<archive::ClosedSegment> marked, co_await read_marker(*bucket, manifest, archive::kClosedMarker));
  if (marked) CO_TRY_VOID(adopt_closed(*marked));

  std::uint64_t offset = 0;
  payload::Spool batch;
  std::uint64_t batch_length = 0;
  for (const frame::Record& record : records) {
    CO_TRY(payload::Bytes frame_bytes, record.encode());
    offset += frame_bytes.size();
    // offset is now the end of this frame, so frames wholly inside the archive are skipped. With
    // an archived end of 80 and frames of 40 bytes, those ending at 40 and 80 are passed over and
    // the one ending at 120 starts the batch.
    if (offset <= archived_end) continue;
    CO_TRY_VOID(batch.write(std::span(frame_bytes.data(), frame_bytes.size())));
    batch_length += frame_bytes.size();
    // The size is tested after a whole frame was added, so a batch never splits a frame and may
    // exceed batch_bytes. With a limit of 100 and frames of 60 bytes, a batch is cut at 120.
    if (batch_length >= batch_bytes) {
      CO_TRY(payload::Bytes bytes, std::move(batch).finish());
      CO_TRY_VOID(co_await put_batch(manifest, std::move(bytes), archived_end));
      // Moves on only after the upload succeeded, so the next batch starts at the byte where this
      // one ended.
      archived_end += batch_length;
      // finish() consumed the spool, so the next batch needs a new one.
      batch = payload::Spool();
      batch_length = 0;
    }
  }
  // The rest below the size limit still has to be uploaded, as "replicated" promises a complete
  // archive.
  if (batch_length > 0) {
    CO_TRY(payload::Bytes bytes, std::move(batch).finish());
    CO_TRY_VOID(co_await put_batch(manifest, std::move(bytes), archived_end));
  }

  // Looked up again because another worker may have written "closed" during the uploads.
  CO_TRY(marked, co_await read_marker(*bucket, manifest, archive::kClosedMarker));
  if (!marked) {
    CO_TRY_VOID(co_await archive::mark_closed(bucket, manifest, closed));
  } else {
    // Written meanwhile: "replicated" must hold the same bytes as "closed".
    CO_TRY_VOID(adopt_closed(*marked));
  }
  // This must stay the last write: once the marker exists, segment_records reads the archive alone
  // and no longer falls back on the zones.
  CO_TRY_VOID(co_await archive::mark_replicated(bucket, manifest, closed));
  co_return Status{};
}

}  // namespace ostrel::bucket::rapid
