// State history pages and the inspection of one state version, read by the
// storage runtime's reader.
#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "async/timeout.hpp"
#include "bucket/runtime/internal/ordered_reads.hpp"
#include "bucket/runtime/runtime.hpp"
#include "core/log.hpp"
#include "json/record.hpp"
#include "json/text.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHistoryTarget = "ostrel::bucket::runtime::history";
// History records read at once by one page.
constexpr std::size_t kHistoryReadWindow = 8;
// The longest a metadata cache write may hold a history read.
constexpr std::chrono::seconds kCacheWriteLimit{2};

// One snapshot object of an actor's history.
struct HistoryEntry {
  state_transport::SnapshotPosition position;
  std::string object;
};

// What a history read needs, as shared handles: a read abandoned by its page
// may still be finishing after the page (and its reader) are gone.
struct HistorySources {
  std::shared_ptr<const Bucket> bucket;
  std::shared_ptr<const SnapshotStore> snapshots;
};

std::string metadata_key(std::string_view object) { return std::string(object) + ".metadata"; }

// The actor's snapshot objects, highest position first, one per state
// version (the one of the highest owner epoch). Names that are not snapshots
// of this actor, such as the metadata cache objects, are left out.
asio::awaitable<Result<std::vector<HistoryEntry>>> history_entries(const SnapshotStore& snapshots,
                                                                   actor::ActorKey actor) {
  CO_TRY(std::string prefix, storage_paths::snapshots(actor));
  CO_TRY(std::vector<std::string> names, co_await snapshots.list(std::move(prefix)));
  std::vector<HistoryEntry> entries;
  for (std::string& name : names) {
    const std::optional<state_transport::SnapshotPosition> position =
        state_transport::snapshot_position(name);
    if (!position) continue;
    if (!storage::validate_snapshot_object_name(actor, position->state_version, name)) continue;
    entries.push_back({*position, std::move(name)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const HistoryEntry& a, const HistoryEntry& b) { return a.position > b.position; });
  std::set<std::uint64_t> seen;
  std::erase_if(entries,
                [&seen](const HistoryEntry& e) { return !seen.insert(e.position.state_version).second; });
  co_return entries;
}

// The snapshot stored under `object`, checked against its name; none when it
// no longer exists.
asio::awaitable<Result<std::optional<state_log::StateSnapshot>>> read_snapshot(const SnapshotStore& snapshots,
                                                                               std::string object,
                                                                               payload::Bytes* bytes_out) {
  CO_TRY(std::optional<payload::Bytes> bytes, co_await snapshots.get(object));
  if (!bytes) co_return std::optional<state_log::StateSnapshot>();
  CO_TRY(state_transport::DecodedSnapshot checked,
         state_transport::decode_snapshot(std::move(object), *bytes));
  CO_TRY(state_log::StateSnapshot snapshot, state_log::StateSnapshot::decode(checked.bytes));
  if (bytes_out != nullptr) *bytes_out = std::move(checked.bytes);
  co_return std::optional<state_log::StateSnapshot>(std::move(snapshot));
}

// Creates the metadata cache object of a record unless one exists: true
// when these bytes are stored, false when other bytes are.
asio::awaitable<Result<bool>> store_record(std::shared_ptr<const Bucket> bucket, std::string key,
                                           StateRecord record) {
  CO_TRY(payload::Bytes bytes, payload::Spool::from_json(record));
  co_return co_await compare_and_swap_or_match(std::move(bucket), std::move(key), std::nullopt,
                                               std::move(bytes));
}

// The cache write of a history read. It never fails the read: a failed or
// slow write is logged and given up.
asio::awaitable<void> cache_record(std::shared_ptr<const Bucket> bucket, std::string key,
                                   StateRecord record) {
  const Result<bool> written = co_await async::with_timeout(
      kCacheWriteLimit, store_record(std::move(bucket), std::move(key), std::move(record)));
  // false (another cache object is already there) is no failure.
  if (!written)
    log::warn(kHistoryTarget, "state history metadata cache unavailable", {{"error", written.error()}});
}

// The history record of one entry: from its metadata cache object, else
// from the snapshot (then cached); none when the snapshot is gone.
asio::awaitable<Result<std::optional<StateRecord>>> history_record(HistorySources sources,
                                                                   HistoryEntry entry) {
  std::string cache_key = metadata_key(entry.object);
  CO_TRY(std::optional<BucketObject> cached, co_await sources.bucket->get(cache_key));
  if (cached) {
    CO_TRY(StateRecord record, json::read<StateRecord>(cached->bytes.view()));
    co_return std::optional<StateRecord>(std::move(record));
  }
  CO_TRY(std::optional<state_log::StateSnapshot> snapshot,
         co_await read_snapshot(*sources.snapshots, std::move(entry.object), nullptr));
  if (!snapshot) co_return std::optional<StateRecord>();
  StateRecord record = history::record(*snapshot);
  co_await cache_record(std::move(sources.bucket), std::move(cache_key), record);
  co_return std::optional<StateRecord>(std::move(record));
}

}  // namespace

// ---- Reader operations --------------------------------------------------------

asio::awaitable<Result<ActorStateHistory>> RuntimeStorageReader::state_history(
    actor::ActorKey actor, std::optional<std::uint64_t> before, std::uint64_t limit) {
  CO_TRY(std::vector<HistoryEntry> entries, co_await history_entries(*snapshots_, std::move(actor)));
  if (before) {
    std::erase_if(entries,
                  [bound = *before](const HistoryEntry& e) { return e.position.state_version >= bound; });
  }
  const bool more = entries.size() > limit;
  if (more) entries.resize(static_cast<std::size_t>(limit));

  const HistorySources sources{bucket_, snapshots_};
  auto read = [&entries, &sources](std::size_t i) { return history_record(sources, entries[i]); };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto reads =
      internal::ordered_reads<std::optional<StateRecord>>(executor, entries.size(), kHistoryReadWindow, read);
  ActorStateHistory page;
  while (std::optional<Result<std::optional<StateRecord>>> next = co_await reads.next()) {
    // The earliest failing entry fails the page; the reads behind it are
    // abandoned with `reads`.
    CO_TRY(std::optional<StateRecord> record, std::move(*next));
    if (record) page.records.push_back(std::move(*record));
  }
  if (more && !page.records.empty()) page.next_before = page.records.back().state_version;
  co_return page;
}

asio::awaitable<Result<std::optional<StateInspection>>> RuntimeStorageReader::inspect_state(
    actor::ActorKey actor, std::optional<std::uint64_t> version) {
  CO_TRY(std::vector<HistoryEntry> entries, co_await history_entries(*snapshots_, std::move(actor)));
  auto chosen = entries.begin();
  if (version) {
    chosen = std::find_if(entries.begin(), entries.end(),
                          [v = *version](const HistoryEntry& e) { return e.position.state_version == v; });
  }
  if (chosen == entries.end()) co_return std::optional<StateInspection>();

  payload::Bytes bytes;
  CO_TRY(std::optional<state_log::StateSnapshot> snapshot,
         co_await read_snapshot(*snapshots_, chosen->object, &bytes));
  if (!snapshot) co_return std::optional<StateInspection>();
  CO_TRY(RestoredHistory restored, co_await snapshots_->restore(chosen->object, std::move(bytes)));
  CO_TRY(nlohmann::json fields,
         co_await walship::read_state(restore_, std::move(restored.sqlite.files), restored.sqlite.txid));

  StateInspection inspection;
  inspection.record = history::record(*snapshot);
  try {
    inspection.state = json::dump_value(fields);
  } catch (const std::exception& e) {
    co_return fail(std::string("encode actor fields: ") + e.what(), ErrorKind::invalid_data);
  }
  co_return std::optional<StateInspection>(std::move(inspection));
}

}  // namespace ostrel::bucket::runtime
