/*
 * Joins the live log, its archive and the standard bucket into one snapshot store. `build` checks
 * the settings and starts the background work; `start` then opens the session that `put` and
 * `finish` require, and `restore` may seed that session with its base snapshot. All of these but
 * `build` take the slot's lock, so they wait for one another. Reads try the narrow sources first
 * and scan the whole prefix last, while `recover` finalizes the segments it finds before it picks
 * the newest snapshot.
 */
#include "bucket/rapid/store.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "bucket/rapid/checkpoint.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/writer.hpp"
#include "state_log.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::rapid {

namespace store_detail {

// The bytes stored under `key` in `map`, or none.
std::optional<payload::Bytes> bytes_under(const RecordMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The actor of the snapshot key formed from a stream's prefix and version.
Result<actor::ActorKey> stream_actor(const storage::StateStream& stream, std::uint64_t version) {
  // The key is only assembled to be parsed: prefix "p/" and version 7 give "p/7.json". No such
  // object has to exist.
  return storage_paths::actor_from_snapshot(stream.prefix + std::to_string(version) + ".json");
}

// The largest archive batch that leaves room for one more record of up to
// 8 MiB without overflowing.
constexpr std::uint64_t kRecordRoom = 8 * 1024 * 1024;

}  // namespace store_detail

RapidSnapshots::RapidSnapshots(std::shared_ptr<const LogStorage> log, async::CancellationToken cancel)
    : log_(std::move(log)), session_(std::make_shared<SessionSlot>()), cancel_(std::move(cancel)) {}

RapidSnapshots::~RapidSnapshots() = default;

Result<std::shared_ptr<RapidSnapshots>> RapidSnapshots::build(boost::asio::any_io_executor executor,
                                                              std::shared_ptr<const LogStorage> log,
                                                              async::CancellationToken cancel,
                                                              std::optional<actor::ActorKey> actor,
                                                              CleanupLoop cleanup) {
  // The size test comes first because the later operands index both zones. Two zones that report
  // the same bucket are refused, as they would not be independent replicas.
  if (log->zones.size() != 2 || !log->zones[0] || !log->zones[1] ||
      log->zones[0]->bucket() == log->zones[1]->bucket())
    return fail("two independent log replicas required", ErrorKind::invalid_input);
  // The upper limit is 2^64 - 1 - 8388608, so adding one record of 8 MiB to a full batch still
  // fits in 64 bits.
  if (log->batch_bytes < 1 || log->batch_bytes > std::numeric_limits<std::uint64_t>::max() - store_detail::kRecordRoom)
    return fail("archive batch bytes must be positive and leave room for one record", ErrorKind::invalid_input);
  {
    using Clock = async::SteadyClock;
    const auto now = async::now(executor).time_since_epoch();
    // What remains between now and the clock's last time point, in whole milliseconds. A longer
    // interval added to the current time would overflow the clock.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() - now);
    if (log->batch_interval_ms < 1 || log->batch_interval_ms > static_cast<std::uint64_t>(limit.count()))
      return fail("archive batch interval must be positive and representable", ErrorKind::invalid_input);
  }
  // The actor's log prefix comes before anything starts, so that a naming
  // error leaves nothing behind.
  std::optional<std::string> prefix;
  if (actor) prefix = TRY(log_prefix(*actor));

  auto store = std::make_shared<RapidSnapshots>(log, cancel);
  store->set_cleanup_loop(std::move(cleanup));
  // The task shares ownership of the log but gets the session slot only through `weak_session()`,
  // so it does not keep an abandoned slot alive.
  async::spawn(executor, writer::maintain(log, store->weak_session(), cancel));
  // Without an actor the slot stays empty, and the first segment is then prepared when it is
  // opened.
  if (prefix) log->put_prepared(std::make_shared<Prepared>(executor, *prefix, log->zones, log->operation_bound));
  return store;
}

void RapidSnapshots::replace_cleanup(async::OwnedTask<void> task) const {
  std::optional<async::OwnedTask<void>> replaced;
  {
    std::lock_guard lock(cleanup_mutex_);
    replaced = std::exchange(cleanup_, std::move(task));
  }
  // Dropping the replaced task aborts it.
}

bool RapidSnapshots::cleanup_running() const {
  std::lock_guard lock(cleanup_mutex_);
  return cleanup_ && cleanup_->valid() && !cleanup_->is_finished();
}

boost::asio::awaitable<Result<std::optional<payload::Bytes>>> RapidSnapshots::get(std::string key) const {
  using Found = std::optional<payload::Bytes>;
  {
    // The guard covers only the look at the session's cached bytes. It is released before the
    // storage reads below, so a slow read does not hold up writers.
    auto guard = co_await session_->lock.lock();
    if (const std::shared_ptr<Session>& session = session_->session)
      if (Found cached = session->cached_bytes(key)) co_return cached;
  }
  // No later source can know a key without '/' (the standard store would
  // refuse it as outside the snapshot root).
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) co_return fail("invalid snapshot name", ErrorKind::invalid_input);
  const std::optional<std::uint64_t> version = bucket::version(key);
  if (version) {
    // Passing the wanted version as `lowest` keeps the read to that one record: for ".../42.json"
    // nothing below 42 is fetched. Once a live range was read its answer is final, and the sources
    // below are not asked.
    CO_TRY(std::optional<RecordMap> live, co_await log_->live_records(key, *version));
    if (live) co_return store_detail::bytes_under(*live, key);
  }
  CO_TRY(Found standard, co_await log_->standard->get(key));
  if (standard) co_return standard;

  // The slash stays in the prefix: "a/b/7.json" gives "a/b/". Without it the prefix would also
  // match siblings such as "a/bc/".
  const std::string prefix = key.substr(0, slash + 1);
  CO_TRY(std::vector<std::string> indexes, co_await log_->index_keys(prefix));
  // Checked only here because the standard store is addressed by the whole key and can answer for
  // one without a version. The index lookup below needs the number.
  if (!version) co_return fail("invalid snapshot version", ErrorKind::invalid_input);
  // A failed index read also arrives as none, so it leads to the full scan below instead of
  // failing the call.
  if (std::optional<RecordMap> indexed = co_await log_->indexed_records(key, std::move(indexes), *version))
    co_return store_detail::bytes_under(*indexed, key);
  CO_TRY(RecordMap whole, co_await log_->records(prefix));
  co_return store_detail::bytes_under(whole, key);
}

boost::asio::awaitable<Result<std::vector<std::string>>> RapidSnapshots::list(std::string prefix) const {
  CO_TRY(std::vector<std::string> standard, co_await log_->standard->list(prefix));
  CO_TRY(RecordMap logged, co_await log_->records(prefix));
  // The set merges keys held by both sources and sorts them as text, not by version: "10.json"
  // comes before "9.json".
  std::set<std::string> keys(std::make_move_iterator(standard.begin()), std::make_move_iterator(standard.end()));
  for (auto& entry : logged) keys.insert(entry.first);
  co_return std::vector<std::string>(keys.begin(), keys.end());
}

boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> RapidSnapshots::latest(std::string prefix) const {
  co_return co_await log_->latest(std::move(prefix));
}

boost::asio::awaitable<Status> RapidSnapshots::put(std::string key, payload::Bytes bytes) const {
  // The lock is kept until the session's write has ended, so concurrent puts run one after another
  // in arrival order, and `finish` cannot remove the session in the middle of one.
  auto guard = co_await session_->lock.lock();
  std::shared_ptr<Session> session = session_->session;
  if (!session) co_return fail("log stream is not activated", ErrorKind::conflict);
  co_return co_await session->put(log_, std::move(key), std::move(bytes));
}

boost::asio::awaitable<Status> RapidSnapshots::finish(storage::StateStream stream,
                                                      async::SteadyClock::time_point deadline) const {
  auto guard = co_await session_->lock.lock();
  std::shared_ptr<Session> session = session_->session;
  if (!session) co_return fail("log stream is not activated", ErrorKind::conflict);
  // On an error the session stays in the slot: a later `finish` can still find it, and `start`
  // keeps refusing a second stream.
  CO_TRY_VOID(co_await session->finish(log_, stream, deadline));
  session_->session.reset();
  co_return Status();
}

boost::asio::awaitable<Status> RapidSnapshots::start(storage::StateStream stream) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await session_->lock.lock();
  // Checked under the same lock that covers the assignment below, so of two concurrent starts only
  // one can open a session.
  if (session_->session) co_return fail("log stream is already activated", ErrorKind::conflict);
  CO_TRY(std::shared_ptr<Session> session, Session::open(executor, log_, stream));
  session_->session = std::move(session);

  CO_TRY(actor::ActorKey actor, store_detail::stream_actor(stream, stream.base_version));
  CO_TRY(std::string snapshots, storage_paths::snapshots(actor));
  CO_TRY(std::string listing, object_name(snapshots));
  // Storing the new task drops, and thereby aborts, the cleanup left from an earlier stream, so at
  // most one is owned at a time.
  if (cleanup_loop_)
    replace_cleanup(async::spawn_owned(executor, cleanup_loop_(log_, weak_session(), cancel_, std::move(listing))));
  co_return Status();
}

boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> RapidSnapshots::recover(
    storage::StateStream stream) const {
  const std::string& prefix = stream.prefix;
  CO_TRY(std::string flat, object_name(prefix));
  CO_TRY(std::vector<std::string> listed, co_await log_->bucket->list(flat));
  for (const std::string& name : listed) {
    if (!std::string_view(name).ends_with(".manifest")) continue;
    CO_TRY(std::optional<BucketObject> stored, co_await log_->bucket->get(name));
    // A listed manifest that is gone by the read stops the recovery. Skipping it would leave its
    // segment unfinalized and could hide the newest records.
    if (!stored) co_return fail("manifest disappeared", ErrorKind::not_found);
    CO_TRY(Manifest manifest, decode_manifest(stored->bytes.view()));
    // `finalize_segment` relies on a validated manifest, so this must stay ahead of it.
    CO_TRY_VOID(manifest.validate(name, prefix, log_->zones));
    CO_TRY_VOID(co_await log_->finalize_segment(std::move(manifest)));
  }
  // Read only after the loop: finalizing fences each open segment, so an earlier writer can no
  // longer append to it behind this answer.
  CO_TRY(std::optional<StoredSnapshot> newest, co_await log_->latest(prefix));
  // The standard store accepts identical bytes again, so repeating a recovery that had already
  // copied this snapshot succeeds.
  if (newest) CO_TRY_VOID(co_await log_->standard->put(newest->key, newest->bytes));
  co_return newest;
}

boost::asio::awaitable<Result<RestoredHistory>> RapidSnapshots::restore(std::string key, payload::Bytes bytes) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The dependency walk runs before the lock is taken, so a long history does not block the
  // session's users.
  CO_TRY(RestoredHistory restored, co_await log_->restore(key, bytes));

  auto guard = co_await session_->lock.lock();
  const std::shared_ptr<Session>& session = session_->session;
  // Bytes the session already holds are kept. Without a session there is nothing to seed, and the
  // restored history is returned all the same.
  if (!session || session->cached) co_return restored;
  // A snapshot that cannot be decoded or named only skips the seeding.
  Result<state_log::StateSnapshot> decoded = state_log::StateSnapshot::decode(bytes);
  // Only the snapshot the stream starts from may seed it: with a base version of 12, a snapshot at
  // 11 or 13 is returned but not cached.
  if (!decoded || decoded->state_version != session->stream.base_version) co_return restored;
  Result<actor::ActorKey> restored_actor = storage_paths::actor_from_snapshot(key);
  Result<actor::ActorKey> session_actor = store_detail::stream_actor(session->stream, session->stream.base_version);
  // Equal version numbers are not enough, since another actor can have a snapshot at the same
  // version. Both keys must resolve, and to the same actor.
  if (!restored_actor || !session_actor || !(*restored_actor == *session_actor)) co_return restored;

  const std::uint64_t version = decoded->state_version;
  // Must come before the checkpoint step, which is handed `session->cached`. The lock taken above
  // is still held, so no put can change the session between the two.
  session->cached.emplace(std::move(key), std::move(bytes));
  checkpoint::checkpoint_step(session->progress, executor, log_, session->cached, version);
  co_return restored;
}

}  // namespace ostrel::bucket::rapid
