/*
 * Rebuilds a snapshot's SQLite history from the append log and publishes compacted checkpoints
 * that shorten later rebuilds. To read, restore makes one LogHistory and hands it to verify_chain;
 * the history answers from what it has cached for a stream prefix before it turns to a store. To
 * write, checkpoint_step collects the last background task and may start another, which runs
 * LogStorage::checkpoint under a time limit, and that method calls restore to gather its input.
 * The two sides meet in the standard store, where a published checkpoint appears in the listing a
 * later walk takes.
 */
#include "bucket/rapid/checkpoint.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <utility>

#include "async/timeout.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/log.hpp"
#include "state_log.hpp"
#include "walship/compaction.hpp"

namespace ostrel::bucket::rapid {

namespace {

using checkpoint::kCheckpointTarget;

// entry() filters the listing by this ending, so it has to agree with the names checkpoint_key()
// builds, or a stored checkpoint is never found.
constexpr std::string_view kCheckpointSuffix = ".checkpoint";

double checkpoint_ms(async::SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The key's text before its last '/'.
Result<std::string> history_prefix(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return fail("invalid snapshot name", ErrorKind::invalid_input);
  return std::string(key.substr(0, slash));
}

}  // namespace

namespace checkpoint {

// Both requests run at once and both are joined before either result is checked. The entry is
// stored only after both succeed, so a failure caches nothing and the next call lists again. The
// returned pointer stays good while other prefixes are added, because std::map does not move its
// nodes.
boost::asio::awaitable<Result<LogHistory::PrefixEntry*>> LogHistory::entry(const std::string& prefix) const {
  if (const auto found = prefixes_.find(prefix); found != prefixes_.end()) co_return &found->second;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto listing = async::spawn_owned(executor, log_.standard->list(prefix + "/"));
  auto indexes = async::spawn_owned(executor, log_.index_keys(prefix + "/"));
  Result<Result<std::vector<std::string>>> listed = co_await listing.join();
  Result<Result<std::vector<std::string>>> named = co_await indexes.join();
  if (!listed) co_return fail(std::move(listed).error());
  if (!*listed) co_return fail(std::move(*listed).error());
  if (!named) co_return fail(std::move(named).error());
  if (!*named) co_return fail(std::move(*named).error());
  PrefixEntry fresh;
  for (std::string& key : **listed) {
    if (key.size() > kCheckpointSuffix.size() && key.ends_with(kCheckpointSuffix)) fresh.checkpoints.insert(std::move(key));
  }
  fresh.indexes = std::move(**named);
  co_return &prefixes_.insert_or_assign(prefix, std::move(fresh)).first->second;
}

boost::asio::awaitable<Result<std::optional<payload::Bytes>>> LogHistory::checkpoint(std::string key) const {
  CO_TRY(std::string prefix, history_prefix(key));
  // The listing is taken at the first touch of a prefix, so a checkpoint it
  // does not show is never read.
  CO_TRY(PrefixEntry * known, co_await entry(prefix));
  std::string name = checkpoint_key(key);
  if (!known->checkpoints.contains(name)) co_return std::optional<payload::Bytes>();
  ++checkpoint_gets_;
  co_return co_await log_.standard->get(std::move(name));
}

// Looks first in the maps kept by earlier calls. After that, a source that gives an empty optional
// passes the search on to the next one.
boost::asio::awaitable<Result<payload::Bytes>> LogHistory::read(std::string key) const {
  CO_TRY(std::string prefix, history_prefix(key));
  CO_TRY(PrefixEntry * known, co_await entry(prefix));
  if (known->whole) {
    if (const auto found = known->whole->find(key); found != known->whole->end()) co_return found->second;
  }
  if (known->recent) {
    if (const auto found = known->recent->find(key); found != known->recent->end()) co_return found->second;
  }
  const std::optional<std::uint64_t> version = bucket::version(key);
  if (!version) co_return fail("invalid snapshot version", ErrorKind::invalid_input);

  // The newest listed checkpoint at or below the version: nothing older is
  // needed, since the walk stops there.
  std::uint64_t lowest = 0;
  // Picks the lower bound for the reads below. With checkpoints at versions 10, 40 and 70, a key
  // of version 65 gives 40; with none at or below it the bound stays 0. The subtraction cannot
  // wrap, as entry() keeps only names longer than the suffix.
  for (const std::string& name : known->checkpoints) {
    const std::optional<std::uint64_t> at =
        bucket::version(std::string_view(name).substr(0, name.size() - kCheckpointSuffix.size()));
    if (at && *at <= *version && *at > lowest) lowest = *at;
  }

  CO_TRY(std::optional<RecordMap> live, co_await log_.live_records(key, lowest));
  ++dependency_gets_;
  if (live) {
    // This batch replaces the one read before it, and its other records can answer later reads
    // without a new request. Once the live log has answered, a key absent from its records is an
    // error, not a reason to try the next source.
    known->recent = std::move(*live);
    const auto found = known->recent->find(key);
    if (found == known->recent->end()) co_return fail("live SQLite dependency missing", ErrorKind::not_found);
    co_return found->second;
  }
  CO_TRY(std::optional<payload::Bytes> standard, co_await log_.standard->get(key));
  if (standard) co_return std::move(*standard);

  std::optional<RecordMap> indexed = co_await log_.indexed_records(key, known->indexes, lowest);
  if (indexed) {
    known->recent = std::move(*indexed);
    const auto found = known->recent->find(key);
    if (found == known->recent->end()) co_return fail("indexed SQLite dependency missing", ErrorKind::not_found);
    co_return found->second;
  }
  // Kept for the rest of the walk once read, so the whole log of a prefix is not loaded again for
  // the next key.
  if (!known->whole) {
    CO_TRY(RecordMap whole, co_await log_.records(prefix + "/"));
    known->whole = std::move(whole);
  }
  const auto found = known->whole->find(key);
  if (found == known->whole->end()) co_return fail("SQLite dependency missing", ErrorKind::not_found);
  co_return found->second;
}

namespace {

// The body of the background task. Its frame holds `log` by shared pointer, so the storage
// outlives the checkpoint even if the session lets go of it. `object` is not moved into the call,
// because the warning still needs it.
boost::asio::awaitable<Status> run_checkpoint(std::shared_ptr<const LogStorage> log, std::string object,
                                              payload::Bytes bytes, std::uint64_t version) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  Status outcome = co_await async::with_timeout(kCheckpointLimit, log->checkpoint(object, std::move(bytes)),
                                                Error("checkpoint timed out", ErrorKind::timed_out));
  // An operation cut off by the limit may report its own cancellation.
  if (!outcome && async::now(executor) - began >= kCheckpointLimit)
    outcome = fail("checkpoint timed out", ErrorKind::timed_out);
  // A checkpoint replaced or dropped by its owner is nobody's concern.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!outcome && state.cancelled() == boost::asio::cancellation_type::none) {
    log::warn(kCheckpointTarget, "sqlite_checkpoint_failed",
              {{"event", "sqlite_checkpoint_failed"},
               {"object", object},
               {"state_version", version},
               {"error", outcome.error()},
               {"duration_ms", checkpoint_ms(async::now(executor) - began)}});
  }
  co_return outcome;
}

}  // namespace

void Progress::start(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, std::string object,
                     payload::Bytes bytes, std::uint64_t version, std::string_view trigger) {
  log::info(kCheckpointTarget, "sqlite_checkpoint_started",
            {{"event", "sqlite_checkpoint_started"}, {"object", object}, {"state_version", version}, {"trigger", trigger}});
  Running next{version, async::spawn_owned(std::move(executor),
                                           run_checkpoint(std::move(log), std::move(object), std::move(bytes), version))};
  // Replacing a running task aborts it; its outcome is never collected.
  task = std::move(next);
}

void Progress::collect(const boost::asio::any_io_executor& executor) {
  if (!task || !task->task.is_finished()) return;
  Running finished = std::move(*task);
  // Emptied before the outcome is looked at, so the slot is free for a new checkpoint after
  // success and failure alike.
  task.reset();
  std::optional<Result<Status>> outcome = finished.task.poll_ready();
  // Flattens three layers into one status: no result at all, an error of the task itself, and what
  // the checkpoint returned.
  Status status = !outcome ? fail("checkpoint task result missing", ErrorKind::internal)
                  : !*outcome ? Status(std::unexpect, std::move(*outcome).error())
                              : std::move(**outcome);
  if (!status) {
    retry_at = async::now(executor) + kCheckpointRetry;
    log::warn(kCheckpointTarget, "SQLite checkpoint will retry",
              {{"event", "sqlite_checkpoint_deferred"}, {"state_version", finished.version}, {"error", status.error()}});
    return;
  }
  // Never moves back: with 96 already recorded, a finish at 64 leaves 96.
  checkpointed = std::max(checkpointed, finished.version);
  retry_at.reset();
}

void checkpoint_step(Progress& progress, boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log,
                     const std::optional<std::pair<std::string, payload::Bytes>>& cached, std::uint64_t version) {
  // Collecting comes first because it frees the slot and updates `checkpointed` and `retry_at`,
  // which the tests below rely on.
  progress.collect(executor);
  if (progress.task || !cached) return;
  // The comparison keeps the unsigned difference from wrapping when `version` lies behind. With
  // 100 checkpointed, version 131 is 31 ahead and waits, while 132 is 32 ahead and may start.
  const std::uint64_t ahead = version > progress.checkpointed ? version - progress.checkpointed : 0;
  if (ahead < kCheckpointStep) return;
  if (progress.retry_at && async::now(executor) < *progress.retry_at) return;
  // collect() later records this `version` without reading it from the bytes, so the caller must
  // pass the version of the `cached` snapshot.
  progress.start(std::move(executor), std::move(log), cached->first, cached->second, version, "background");
}

}  // namespace checkpoint

boost::asio::awaitable<Result<RestoredHistory>> LogStorage::restore(std::string object, payload::Bytes bytes) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  log::info(kCheckpointTarget, "sqlite_history_started", {{"event", "sqlite_history_started"}, {"object", object}});
  // The caches and counters cover this walk alone. The history refers to this storage without
  // owning it, so the storage must live until the coroutine ends.
  checkpoint::LogHistory history(*this);
  CO_TRY(RestoredHistory restored, co_await verify_chain(history, object, std::move(bytes)));
  std::uint64_t base64_bytes = 0;
  for (const auto& file : restored.sqlite.files) base64_bytes += file.data.size();
  log::info(kCheckpointTarget, "sqlite_history_restored",
            {{"event", "sqlite_history_restored"},
             {"object", object},
             {"checkpoint", restored.checkpoint},
             {"checkpoint_version", restored.checkpoint_version},
             {"parents", restored.parents},
             {"archive_epochs", history.archive_epochs()},
             {"dependency_gets", history.dependency_gets()},
             {"checkpoint_gets", history.checkpoint_gets()},
             {"files", restored.sqlite.files.size()},
             {"txf_base64_bytes", base64_bytes},
             {"duration_ms", checkpoint_ms(async::now(executor) - began)}});
  co_return restored;
}

boost::asio::awaitable<Status> LogStorage::checkpoint(std::string object, payload::Bytes bytes) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  auto outcome_event = [&](std::string_view outcome, std::uint64_t version) {
    log::info(kCheckpointTarget, "sqlite_checkpoint",
              {{"event", "sqlite_checkpoint"},
               {"object", object},
               {"state_version", version},
               {"outcome", outcome},
               {"duration_ms", checkpoint_ms(async::now(executor) - began)}});
  };
  CO_TRY(state_log::StateSnapshot snapshot, state_log::StateSnapshot::decode(bytes));
  // Without a parent there is no chain to shorten, so nothing is written. The success returned
  // still lets Progress count this version as checkpointed.
  if (!snapshot.sqlite.parent) {
    outcome_event("full_snapshot", snapshot.state_version);
    co_return Status();
  }
  CO_TRY_VOID(snapshot.validate_object(object));
  const storage::SnapshotRef source = state_log::reference(object, snapshot, bytes);
  const std::string key = checkpoint_key(object);

  CO_TRY(std::optional<payload::Bytes> existing, co_await standard->get(key));
  if (existing) {
    // The stored checkpoint is decoded with this snapshot's reference and txid. If that fails, the
    // error is returned and the stored object is not overwritten; if it succeeds, a repeated call
    // ends here without compacting again.
    CO_TRY_VOID(Checkpoint::decode(*existing, source, snapshot.sqlite.txid));
    outcome_event("existing", snapshot.state_version);
    co_return Status();
  }

  CO_TRY_CTX(RestoredHistory inputs, "resolve checkpoint inputs", co_await restore(object, bytes));
  const auto resolved = async::now(executor);
  // Counted now, since the next step moves the files into the compactor.
  const std::size_t input_files = inputs.sqlite.files.size();
  CO_TRY_CTX(walship::TxfFile merged, "compact SQLite checkpoint", co_await compactor->compact(std::move(inputs.sqlite.files)));
  const auto compacted = async::now(executor);

  Checkpoint record;
  record.source = source;
  record.sqlite.txid = snapshot.sqlite.txid;
  record.sqlite.files.push_back(std::move(merged));
  CO_TRY_CTX(payload::Bytes encoded, "upload SQLite checkpoint", record.encode());
  const std::uint64_t size = encoded.size();
  Status uploaded = co_await with_timeout(standard->put(key, std::move(encoded)), operation_bound);
  if (!uploaded) co_return fail(std::move(uploaded).error().context("upload SQLite checkpoint"));
  const auto done = async::now(executor);
  // The three phases share their boundaries, so they add up to duration_ms. history_ms runs from
  // the start of the method and includes the lookup of an existing checkpoint; upload_ms includes
  // the encoding.
  log::info(kCheckpointTarget, "sqlite_checkpoint",
            {{"event", "sqlite_checkpoint"},
             {"object", object},
             {"outcome", "published"},
             {"history_ms", checkpoint_ms(resolved - began)},
             {"compaction_ms", checkpoint_ms(compacted - resolved)},
             {"upload_ms", checkpoint_ms(done - compacted)},
             {"state_version", snapshot.state_version},
             {"input_files", input_files},
             {"bytes", size},
             {"duration_ms", checkpoint_ms(done - began)}});
  co_return Status();
}

}  // namespace ostrel::bucket::rapid
