/*
 * Stores the markers of a closed segment and moves record frames from the zones into the archive
 * bucket. `archive_next` does one step: it takes cached bytes or fetches them with
 * `read_committed`, checks the leading records, and has `put_batch` store them as a batch object
 * plus an index. The offset it returns is the start of the next step, so batches follow each other
 * without gaps. Writes are create-only and accept an identical existing object, which is why a
 * step can be repeated.
 */
#include "bucket/rapid/archive.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/log.hpp"
#include "json/record.hpp"
#include "state_log.hpp"

namespace ostrel::bucket::rapid {

namespace {

constexpr std::string_view kArchiveTarget = "ostrel::bucket::rapid::archive";

// This table also fixes the bytes of a marker. A repeated marker write succeeds only if it
// produces the same bytes as the stored one, so renaming or reordering members would turn a repeat
// into a conflict.
const json::Record<archive::ClosedSegment>& closed_segment_json() {
  static const auto record = json::Record<archive::ClosedSegment>("ClosedSegment")
                                 .field("last_version", &archive::ClosedSegment::last_version)
                                 .field("end_offset", &archive::ClosedSegment::end_offset)
                                 .ignore_unknown();
  return record;
}

// Writes a marker create-only under the log's bound; an existing marker with
// other bytes fails with `conflict`.
boost::asio::awaitable<Status> write_segment_marker(std::shared_ptr<const Bucket> bucket, Manifest manifest,
                                                    archive::ClosedSegment closed, std::string_view word,
                                                    std::string_view conflict) {
  CO_TRY(payload::Bytes bytes, archive::encode_closed_segment(closed));
  CO_TRY(std::string name, manifest.marker(word));
  CO_TRY(bool written,
         co_await with_timeout(compare_and_swap_or_match(std::move(bucket), std::move(name), std::nullopt,
                                                         std::move(bytes))));
  // False means the name is taken by an object with other bytes. Errors of the bucket and the
  // timeout have already left through `CO_TRY`, so `conflict` stands for a real disagreement about
  // the segment.
  if (!written) co_return fail(std::string(conflict), ErrorKind::conflict);
  co_return Status{};
}

}  // namespace

namespace archive {

// With `first_version` 5 and archived records 5, 6 and 7, `last_version` must be 7 and both end
// offsets must match. Without records there is no last version to compare, so only the ends and
// the lower limit of 4 are checked.
Status ClosedSegment::validate(const Manifest& manifest, std::uint64_t archived_end,
                               std::span<const frame::Record> archived) const {
  const bool complete = end_offset == archived_end && last_version >= manifest.first_version - 1 &&
                        (archived.empty() || archived.back().version == last_version);
  if (!complete) return fail("incomplete replicated segment", ErrorKind::invalid_data);
  return {};
}

bool read_json(json::Decoder& d, ClosedSegment& out) { return closed_segment_json().read(d, out); }
void write_json(json::Writer& w, const ClosedSegment& closed) { closed_segment_json().write(w, closed); }

Result<payload::Bytes> encode_closed_segment(const ClosedSegment& closed) { return payload::Spool::from_json(closed); }

Result<ClosedSegment> decode_closed_segment(std::string_view text) {
  return json::read<ClosedSegment>(text, closed_segment_json());
}

// The archive worker writes this as soon as it sees the segment closed, before the remaining
// batches are stored, so the marker says nothing about how much is archived.
boost::asio::awaitable<Status> mark_closed(std::shared_ptr<const Bucket> bucket, Manifest manifest,
                                           ClosedSegment closed) {
  co_return co_await write_segment_marker(std::move(bucket), std::move(manifest), closed, kClosedMarker,
                                          "conflicting closed segment");
}

// The worker writes this once its archived offset has reached the closed end. `cleanup_segment`
// deletes zonal objects on the strength of this marker, so writing it earlier could lose records.
boost::asio::awaitable<Status> mark_replicated(std::shared_ptr<const Bucket> bucket, Manifest manifest,
                                               ClosedSegment closed) {
  co_return co_await write_segment_marker(std::move(bucket), std::move(manifest), closed, kReplicatedMarker,
                                          "conflicting replication coverage");
}

}  // namespace archive

// Replica i lives in zone i, and the first zone that answers wins. Each attempt gets the full
// `operation_bound`, so with two zones the call may take twice that. The individual errors go to
// the log, while the caller sees only the general `unavailable` error.
boost::asio::awaitable<Result<payload::Bytes>> LogStorage::read_range(Manifest manifest, std::uint64_t start,
                                                                      std::uint64_t length) const {
  const std::size_t pairs = std::min(zones.size(), manifest.replicas.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    Result<payload::Bytes> read =
        co_await with_timeout(zones[i]->read_range(manifest.replicas[i], start, length), operation_bound);
    if (read) co_return std::move(*read);
    log::warn(kArchiveTarget, "Rapid archive source unavailable", {{"error", read.error()}});
  }
  co_return fail("both Rapid archive sources unavailable", ErrorKind::unavailable);
}

// Takes whole frames that begin at segment offset `start`. The object names follow from the
// manifest, the offsets and the versions, so repeating the call with the same input meets its own
// earlier objects and succeeds.
boost::asio::awaitable<Status> LogStorage::put_batch(Manifest manifest, payload::Bytes bytes,
                                                     std::uint64_t start) const {
  // Compares by subtraction because the sum itself could wrap; past this point `start +
  // bytes.size()` fits.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - start)
    co_return fail("batch offset overflow", ErrorKind::invalid_input);
  const std::uint64_t end = start + bytes.size();
  CO_TRY(std::string batch, index::batch_name(manifest, start, end));
  const auto began = async::now(co_await boost::asio::this_coro::executor);

  // The bytes are checked before anything is written: a torn or empty batch
  // object would make every later read of the segment's archive fail.
  CO_TRY(std::vector<frame::Record> records, frame::decode(bytes));
  index::Index listing{batch, {}};
  listing.records.reserve(records.size());
  // Index offsets count from the start of the batch, not of the segment. For payloads of 10 and 20
  // bytes and a header of H bytes, the entries are (0, H + 10) and (H + 10, H + 20).
  std::uint64_t offset = 0;
  for (const frame::Record& record : records) {
    const std::uint64_t length = frame::kHeaderSize + record.payload.size();
    listing.records.push_back(index::Entry{record.version, offset, length});
    offset += length;
  }
  // The frame lengths must add up to the whole input, which rules out leftover bytes after the
  // last decoded frame. Empty input passes this test with 0 equal to 0, hence the separate check
  // on the next line.
  if (offset != bytes.size()) co_return fail("incomplete indexed batch", ErrorKind::invalid_input);
  if (records.empty()) co_return fail("empty indexed batch", ErrorKind::invalid_input);
  records.clear();  // the payloads share `bytes`; nothing below needs them
  CO_TRY(std::string index_name,
         index::index_name(manifest, listing.records.front().version, listing.records.back().version));
  CO_TRY(payload::Bytes encoded, listing.encode());

  // The batch goes first, so an index is not written for a batch that failed to store. `listing`
  // holds its own copy of the name and `end` is already computed, so `batch` and `bytes` can be
  // moved away here.
  CO_TRY(bool batch_written,
         co_await with_timeout(compare_and_swap_or_match(bucket, std::move(batch), std::nullopt, std::move(bytes)),
                               operation_bound));
  if (!batch_written) co_return fail("conflicting archive batch", ErrorKind::conflict);
  CO_TRY(bool index_written, co_await compare_and_swap_or_match(bucket, std::move(index_name), std::nullopt,
                                                                std::move(encoded)));
  if (!index_written) co_return fail("conflicting archive index", ErrorKind::conflict);

  const auto took = async::now(co_await boost::asio::this_coro::executor) - began;
  log::info(kArchiveTarget, "Rapid archive batch written",
            {{"event", "rapid_log_batch"},
             {"start_offset", start},
             {"end_offset", end},
             {"bytes", end - start},
             {"duration_ms", std::chrono::duration<double, std::milli>(took).count()}});
  co_return Status{};
}

// Returns bytes from `start` that hold at least the first frame in full; the tail may stop inside
// a later frame. With `batch_bytes` 1000 and 5000 committed bytes it reads 1000. If the first
// frame takes 1500, it reads 500 more and returns exactly that frame.
boost::asio::awaitable<Result<payload::Bytes>> LogStorage::read_committed(Manifest manifest, std::uint64_t start,
                                                                          std::uint64_t end) const {
  // An `end` at or before `start` becomes 0 instead of wrapping to a huge unsigned length; the
  // header check below then rejects the empty read.
  const std::uint64_t committed = end > start ? end - start : 0;
  const std::uint64_t chunk = std::min<std::uint64_t>(std::max<std::uint64_t>(batch_bytes, frame::kHeaderSize), committed);
  CO_TRY(payload::Bytes first, co_await read_range(manifest, start, chunk));
  const std::string_view head = first.view();
  if (head.size() < frame::kHeaderSize || !head.starts_with(frame::kMagic))
    co_return fail("invalid record header", ErrorKind::invalid_data);
  std::uint32_t payload_length = 0;
  // The payload length is little-endian in bytes 4 to 7: 2C 01 00 00 gives 0x012C, which is 300.
  // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) payload_length = (payload_length << 8) | static_cast<std::uint8_t>(head[4 + i]);
  const std::uint64_t size = frame::kHeaderSize + payload_length;
  if (size <= chunk) co_return first;
  if (committed < size) co_return fail("incomplete committed record", ErrorKind::invalid_data);
  // This read picks its zone afresh, so the two parts may come from different replicas. The join
  // relies on both replicas holding the same bytes at the same offsets.
  CO_TRY(payload::Bytes rest, co_await read_range(manifest, start + chunk, size - chunk));
  // A frame may be large: the copy runs off the runtime's threads.
  auto join = [first = std::move(first), rest = std::move(rest)]() -> Result<payload::Bytes> {
    payload::Spool spool;
    TRY(spool.write(first.span()));
    TRY(spool.write(rest.span()));
    return std::move(spool).finish();
  };
  co_return co_await async::spawn_blocking_result<payload::Bytes>(std::move(join), "join committed record");
}

// Returns the segment offset up to which the archive now reaches, which may be short of `end`; the
// caller repeats from there.
boost::asio::awaitable<Result<std::uint64_t>> LogStorage::archive_next(std::optional<payload::Bytes> cached,
                                                                       std::uint64_t start, std::uint64_t end,
                                                                       Manifest manifest) const {
  payload::Bytes bytes;
  if (cached) {
    bytes = std::move(*cached);
  } else {
    Result<payload::Bytes> read = co_await read_committed(manifest, start, end);
    if (!read) {
      // A batch of an earlier attempt whose reply was lost still counts.
      CO_TRY(ArchivedSegment stored, co_await archived(manifest));
      // Capped at `end`, so the caller's offset does not pass the end it knew when it made the
      // call.
      if (stored.end > start) co_return std::min(stored.end, end);
      co_return fail(std::move(read).error());
    }
    bytes = std::move(*read);
  }

  CO_TRY(std::vector<frame::Record> records, frame::decode(bytes));
  std::uint64_t total = 0;
  // Takes records until the total reaches `batch_bytes`, counting the one that crosses it: with a
  // limit of 100 and frames of 40 bytes, three go in and the total is 120. Each record taken must
  // name the object its version implies, such as prefix + "12.json" for version 12, before
  // anything is uploaded.
  for (const frame::Record& record : records) {
    CO_TRY(storage::SnapshotRef ref, state_log::accept(manifest.stream, record.payload));
    if (ref.object != manifest.stream.prefix + std::to_string(record.version) + ".json" ||
        record.version < manifest.first_version)
      co_return fail("archive record identity mismatch", ErrorKind::invalid_data);
    total += frame::kHeaderSize + record.payload.size();
    if (total >= batch_bytes) break;
  }
  if (total == 0) co_return fail("archive range has no complete record", ErrorKind::invalid_data);
  records.clear();  // the payloads share `bytes`
  // Only the checked frames are uploaded. Whatever follows `total` in `bytes` is left for the next
  // call, which starts at the returned offset.
  CO_TRY_VOID(co_await put_batch(std::move(manifest), bytes.slice(0, total), start));
  co_return start + total;
}

}  // namespace ostrel::bucket::rapid
