// The cheap reads of recent records: the live positions the writer
// remembers, and the archive index. Both answer none rather than fail when
// they cannot help, so the caller falls back to reading segments whole.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bucket/rapid/index.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/log.hpp"

namespace ostrel::bucket::rapid {

namespace {

constexpr std::string_view kLiveIndexTarget = "ostrel::bucket::rapid::index";

// (directory, file) of a snapshot key split at its last "/".
Result<std::pair<std::string_view, std::string_view>> split_snapshot_object(std::string_view object) {
  const std::size_t slash = object.rfind('/');
  if (slash == std::string_view::npos) return fail("invalid snapshot object", ErrorKind::invalid_input);
  return std::pair{object.substr(0, slash), object.substr(slash + 1)};
}

}  // namespace

void LogStorage::remember(const Manifest& segment, std::uint64_t committed_end, std::uint64_t version,
                          std::uint64_t length) const {
  // committed_end is the segment offset just past the record, so the start is found by
  // subtraction: end 1000 and length 100 give start 900. The length must not exceed committed_end,
  // or the unsigned result wraps.
  remember_position(version, LivePosition{segment, committed_end - length, length});
}

std::optional<LivePosition> LogStorage::live_range(std::string_view object, std::uint64_t lowest) const {
  const std::optional<std::uint64_t> version = bucket::version(object);
  if (!version) return std::nullopt;
  // Held for the whole walk because the iterators point into the map. The result is a copy, so the
  // caller reads storage after the lock is gone.
  std::lock_guard lock(positions_mutex_);
  const auto found = positions_.find(*version);
  if (found == positions_.end()) return std::nullopt;
  LivePosition range = found->second;
  // The map is keyed by version alone, so the whole key is rebuilt to turn away the same version
  // number of another stream.
  if (range.manifest.stream.prefix + std::to_string(*version) + ".json" != object) return std::nullopt;
  // Walk down from just below the wanted version while the records lie
  // back to back in the same segment and fit one read.
  for (auto it = std::make_reverse_iterator(found); it != positions_.rend() && it->first >= lowest; ++it) {
    const LivePosition& earlier = it->second;
    // A record of length 200 at 700 joins a run that starts at 900. The size limit holds only for
    // growth: a wanted record larger than batch_bytes is still returned alone.
    const bool joins = earlier.manifest.id == range.manifest.id && earlier.start + earlier.length == range.start &&
                       range.length + earlier.length <= batch_bytes;
    if (!joins) break;
    range.start = earlier.start;
    range.length += earlier.length;
  }
  return range;
}

boost::asio::awaitable<Result<std::optional<RecordMap>>> LogStorage::live_records(std::string object,
                                                                                  std::uint64_t lowest) const {
  std::optional<LivePosition> range = live_range(object, lowest);
  if (!range) co_return std::optional<RecordMap>();
  Result<payload::Bytes> bytes = co_await read_range(std::move(range->manifest), range->start, range->length);
  if (!bytes) co_return std::optional<RecordMap>();  // a deleted or unreachable segment: the next way helps
  // The parts are views into object, which the coroutine keeps alive as its own parameter.
  CO_TRY(auto parts, split_snapshot_object(object));
  // Decoding failures are returned as errors, not as none: the bytes arrived but do not hold what
  // the remembered position promised.
  CO_TRY(RecordMap map, index::decode_records(parts.first, *bytes));
  if (!map.contains(object)) co_return fail("live record missing", ErrorKind::invalid_data);
  co_return std::optional<RecordMap>(std::move(map));
}

boost::asio::awaitable<Result<std::vector<std::string>>> LogStorage::index_keys(std::string prefix) const {
  // A prefix without a flat name is an error, whereas a failed listing below yields an empty list,
  // which read_indexed takes as no index found.
  CO_TRY(std::string flat, object_name(prefix));
  Result<std::vector<std::string>> names = co_await bucket->list(flat + "index~");
  if (!names) {
    log::warn(kLiveIndexTarget, "Rapid archive index listing failed",
              {{"event", "rapid_index_fallback"}, {"prefix", prefix}, {"error", names.error()}});
    co_return std::vector<std::string>();
  }
  co_return std::move(*names);
}

boost::asio::awaitable<Result<std::optional<RecordMap>>> LogStorage::read_indexed(std::string object,
                                                                                  std::vector<std::string> names,
                                                                                  std::uint64_t lowest) const {
  const std::optional<std::uint64_t> version = bucket::version(object);
  if (!version) co_return fail("invalid snapshot version", ErrorKind::invalid_input);
  CO_TRY(auto parts, split_snapshot_object(object));
  const std::string directory(parts.first);
  // The slash that the split dropped is put back, because index names are built from the flat name
  // of the stream prefix, which ends with it.
  CO_TRY(std::string flat, object_name(directory + "/"));

  std::optional<std::string> id;
  std::string index_object;
  // The first index that covers the version is used. A malformed index name met before it ends the
  // read with an error.
  for (std::string& name : names) {
    CO_TRY(id, index::index_segment(name, flat, *version));
    if (id) {
      index_object = std::move(name);
      break;
    }
  }
  if (!id) co_return std::optional<RecordMap>();

  // Indexes are cached only after they pass validate, so a hit goes straight to range. The shared
  // pointer keeps the listing alive across the reads below.
  std::shared_ptr<const index::Index> listing = cached_index(index_object);
  if (!listing) {
    CO_TRY(std::optional<BucketObject> stored, co_await bucket->get(index_object));
    if (!stored) co_return fail("archive index missing", ErrorKind::not_found);
    CO_TRY(index::Index decoded, index::decode_index(stored->bytes.view()));
    // This rebuilds the text of index::batch_prefix from the id in the index name, as no manifest
    // is at hand. The two must stay the same, or good indexes would be refused.
    CO_TRY_VOID(decoded.validate(flat + "log~" + *id + "~"));
    listing = std::make_shared<const index::Index>(std::move(decoded));
    cache_index(index_object, listing);
  }
  CO_TRY(index::BatchRange range, listing->range(lowest, *version, batch_bytes));
  // These offsets are relative to the batch object, unlike the segment offsets that live_records
  // reads with.
  CO_TRY(std::optional<BucketObject> bytes, co_await bucket->range(listing->batch, range.start, range.length));
  if (!bytes) co_return fail("indexed archive batch missing", ErrorKind::not_found);
  CO_TRY(RecordMap map, index::decode_records(directory, bytes->bytes));
  if (!map.contains(object)) co_return fail("indexed record missing", ErrorKind::invalid_data);
  log::info(kLiveIndexTarget, "Rapid indexed records read",
            {{"event", "rapid_index_read"},
             {"state_version", *version},
             {"downloaded_bytes", range.length},
             {"records", map.size()}});
  co_return std::optional<RecordMap>(std::move(map));
}

boost::asio::awaitable<std::optional<RecordMap>> LogStorage::indexed_records(std::string object,
                                                                             std::vector<std::string> names,
                                                                             std::uint64_t lowest) const {
  // Errors of read_indexed become none after a warning, so the caller can fall back. The key is
  // copied into the call because the warning still needs it.
  Result<std::optional<RecordMap>> read = co_await read_indexed(object, std::move(names), lowest);
  if (!read) {
    log::warn(kLiveIndexTarget, "Rapid indexed read failed",
              {{"event", "rapid_index_fallback"}, {"object", object}, {"error", read.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

}  // namespace ostrel::bucket::rapid
