/*
 * Carries one actor's executor reply from raw result to stored snapshot to answer, and rebuilds
 * the actor's state from storage when the cache cannot be used. A call passes through
 * prepare_invocation, the executor, map_executor_error and finish_method, which commits through
 * publish_state before complete_with_state releases the socket effects. All of them share cached_:
 * a step that changes it moves it into a local first and puts it back when the state is still
 * usable, so an early error return leaves it empty and the next prepare_invocation reloads. An
 * uncertain snapshot write stays in the cached state as a pending commit, which must be settled
 * before another call runs.
 */
#include "host/actor_runtime.hpp"

#include <limits>
#include <utility>

#include "async/timeout.hpp"
#include "core/log.hpp"

namespace ostrel::host {

namespace failure_code = actor::failure_code;

namespace {

using actor::ActorInvocation;
using actor::ActorKey;
using actor::ActorSocketEffect;
using request_tracking::Phase;
using request_tracking::RequestTracker;
namespace ec = actor::executor_connection;

constexpr std::string_view kRuntimeTarget = "ostrel::host::actor_runtime";
constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint64_t>::max();

// The tracker is optional; callers pass it through unchecked and a null one records nothing.
void mark(RequestTracker* tracker, Phase phase) {
  if (tracker != nullptr) tracker->record_phase(phase);
}

double since(std::chrono::steady_clock::time_point start) {
  return millis(std::chrono::steady_clock::now() - start);
}

// The level check skips only the write itself. The field list is already built by the caller, so
// costly events check log::enabled before calling.
void write_event(log::Level level, std::string_view message, const std::vector<log::Field>& fields) {
  if (log::enabled(level, kRuntimeTarget))
    log::write(level, kRuntimeTarget, message, std::span(fields.data(), fields.size()));
}

// Adapts walship::SqliteCapture to the runtime's capture seam.
class WalshipCapture final : public ActorCapture {
 public:
  explicit WalshipCapture(walship::SqliteCapture capture) : capture_(std::move(capture)) {}
  boost::asio::awaitable<Result<std::vector<walship::TxfFile>>> commit(ExecutorSqliteState state) override {
    walship::SqliteState position{state.txid, std::move(state.path)};
    co_return co_await capture_.commit(std::move(position));
  }
  ExecutorSqliteState state() const override {
    // Works on a copy of the capture's position, so moving the path out leaves the capture intact.
    walship::SqliteState s = capture_.state();
    return {s.txid, std::move(s.path)};
  }

 private:
  walship::SqliteCapture capture_;
};

class WalshipCaptures final : public ActorCaptures {
 public:
  // The replicator is shared: each capture opened or restored here is given the same one.
  explicit WalshipCaptures(std::shared_ptr<walship::Replicator> replicator) : replicator_(std::move(replicator)) {}
  boost::asio::awaitable<Result<std::unique_ptr<ActorCapture>>> open() override {
    CO_TRY(walship::SqliteCapture capture, co_await walship::SqliteCapture::open(replicator_));
    co_return std::make_unique<WalshipCapture>(std::move(capture));
  }
  boost::asio::awaitable<Result<std::unique_ptr<ActorCapture>>> restore(std::vector<walship::TxfFile> files,
                                                                        std::uint64_t txid) override {
    CO_TRY(walship::SqliteCapture capture,
           co_await walship::SqliteCapture::restore(replicator_, std::move(files), txid));
    co_return std::make_unique<WalshipCapture>(std::move(capture));
  }

 private:
  std::shared_ptr<walship::Replicator> replicator_;
};

class WalshipCommitHandler final : public actor::executor_connection::SqliteCommitHandler {
 public:
  explicit WalshipCommitHandler(std::shared_ptr<walship::Walship> walship) : walship_(std::move(walship)) {}
  Result<std::uint64_t> sync(const std::string& path) override { return walship_->sync_blocking(path); }
  // Hands on both the transaction id and the publication of the sync, where sync returns the
  // transaction id alone.
  Result<ec::SqliteSync> sync_reporting(const std::string& path) override {
    const walship::SyncReport synced = TRY(walship_->sync_reporting(path));
    return ec::SqliteSync{synced.txid, synced.publication};
  }

 private:
  std::shared_ptr<walship::Walship> walship_;
};

}  // namespace

std::shared_ptr<actor::executor_connection::SqliteCommitHandler> walship_commit_handler(
    std::shared_ptr<walship::Walship> walship) {
  return std::make_shared<WalshipCommitHandler>(std::move(walship));
}

std::shared_ptr<ActorCaptures> walship_captures(std::shared_ptr<walship::Replicator> replicator) {
  return std::make_shared<WalshipCaptures>(std::move(replicator));
}

// ---- Records ----------------------------------------------------------------------

std::shared_ptr<const ExecutorSqliteState> CachedActorState::state() const {
  // A fixed position is shared by handle. Without one, as for an actor that has never committed,
  // each call builds a new handle from the capture, so capture must be set.
  if (sqlite) return sqlite;
  return std::make_shared<const ExecutorSqliteState>(capture->state());
}

// Only the last committed request can be replayed. If "r7" was committed last, "r7" gets its
// stored result while "r6" gets nothing and would run again.
std::optional<nlohmann::json> CachedActorState::replay(const std::string& id) const {
  if (request_id && *request_id == id) return result;
  return std::nullopt;
}

double StateWriteTimings::elapsed_ms() const { return since(started); }

Result<std::uint64_t> unix_millis(const clock::Clock& clock) {
  auto now = clock.now_ms();
  if (!now) return fail(std::move(now.error()).context("system clock is before the Unix epoch"));
  // Keeps the value within a signed 64-bit integer, although it is carried as unsigned.
  if (*now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("system clock exceeds supported state-write timestamp range");
  }
  return *now;
}

ActorRuntime::ActorRuntime(RuntimeServices services) : services_(std::move(services)) {
  // commit_steps dereferences the clock without a check, so an empty one is replaced here.
  if (!services_.clock) services_.clock = std::make_shared<clock::SystemClock>();
}

// ---- Logging ----------------------------------------------------------------------

void ActorRuntime::log_state_write(const HostId& host_id, const ActorInvocation& invocation,
                                   std::uint64_t owner_epoch, std::optional<std::uint64_t> state_version,
                                   const StateWriteTimings& t, const Status& result) {
  // Failed commits are logged as warnings, so they still appear where info is switched off.
  const log::Level level = result ? log::Level::info : log::Level::warn;
  if (!log::enabled(level, kRuntimeTarget)) return;
  std::vector<log::Field> fields{
      {"event", "actor_state_write"},  {"request_id", invocation.request_id},
      {"actor_name", invocation.actor.actor_name}, {"actor_id", invocation.actor.actor_id},
      {"host_id", host_id.text()},     {"owner_epoch", owner_epoch},
  };
  if (state_version) fields.emplace_back("state_version", *state_version);
  // The marks are milliseconds since the commit began, not wall-clock times, so the start is zero
  // by definition.
  fields.emplace_back("started_at_ms", std::int64_t{0});
  // Marks are optional because a commit can stop at any step; those it did not reach are left out
  // of the event.
  auto add = [&fields](const char* name, const std::optional<double>& v) {
    if (v) fields.emplace_back(name, *v);
  };
  add("write_ticket_ready_at_ms", t.write_ticket_ready_at_ms);
  add("snapshot_created_at_ms", t.snapshot_created_at_ms);
  add("snapshot_encoded_at_ms", t.snapshot_encoded_at_ms);
  add("snapshot_uploaded_at_ms", t.snapshot_uploaded_at_ms);
  add("snapshot_persisted_at_ms", t.snapshot_persisted_at_ms);
  if (t.durability_proof) fields.emplace_back("durability_proof", *t.durability_proof);
  add("state_finalized_at_ms", t.state_finalized_at_ms);
  fields.emplace_back("completed_at_ms", t.elapsed_ms());
  fields.emplace_back("outcome", result ? "committed" : "failed");
  if (!result) fields.emplace_back("error", result.error());
  write_event(level, result ? "immutable actor state committed" : "immutable actor state commit failed", fields);
}

// ---- Reply mapping and eviction --------------------------------------------------

boost::asio::awaitable<void> ActorRuntime::evict(ActorKey actor) {
  // A failed eviction is only logged. The caller has already settled on its answer and does not
  // change it.
  Status evicted = co_await services_.executor->evict(std::move(actor));
  if (!evicted) {
    write_event(log::Level::warn, "failed to evict actor after invocation failure", {{"error", evicted.error()}});
  }
}

// Turns a reply into either a state to commit or a final outcome. Nothing is stored here, and the
// branches differ mainly in whether the executor's copy of the actor is evicted.
boost::asio::awaitable<MappedReply> ActorRuntime::map_executor_error(ExecutorReply reply, ActorInvocation invocation) {
  if (!reply) {
    co_await evict(invocation.actor);
    co_return OperationOutcome::failed(failure_code::kActorError, "actor executor failed: " + reply.error().to_string());
  }
  auto& value = reply->value;
  if (auto* state = std::get_if<ec::ActorInterleavedOutcome>(&value)) {
    // Effects are checked before the state goes on to the commit, so a reply with invalid effects
    // is never stored. The executor already holds that uncommitted state, hence the eviction.
    if (Status valid = actor::validate_socket_effects(state->effects); !valid) {
      co_await evict(invocation.actor);
      co_return OperationOutcome::failed(failure_code::kActorError,
                                         "actor returned invalid socket effects: " + valid.error().to_string());
    }
    co_return StateReply{std::move(state->state.sqlite), std::move(state->result), std::move(state->effects)};
  }
  if (std::holds_alternative<ec::ActorExecutionOutcome::Completed>(value)) {
    co_return OperationOutcome::failed(failure_code::kActorError, "unexpected interleaved result");
  }
  auto& failure = std::get<actor::ActorInvocationFailure>(value);
  std::string code = failure_code::kActorError;
  // A method or socket handler that reports its own failure leaves the actor loaded. Other failure
  // codes evict it, and of those only resource exhaustion keeps its code; the rest are reported as
  // a general actor error.
  if (failure.code != failure_code::kActorMethodFailed && failure.code != failure_code::kActorSocketFailed) {
    co_await evict(invocation.actor);
    if (failure.code == failure_code::kResourceExhausted) code = failure_code::kResourceExhausted;
  }
  co_return OperationOutcome::failed(std::move(code), std::move(failure.message), std::move(reply->stack));
}

// ---- Time limit ------------------------------------------------------------------------

bool ran_past_time_limit(const ExecutorReply& reply) { return !reply && reply.error().is(ErrorKind::timed_out); }

// Takes ownership of the call and awaits it under the limit. A timeout is rewritten with one fixed
// message but keeps the timed_out kind, since ran_past_time_limit tests the kind and not the text.
boost::asio::awaitable<ExecutorReply> call_within(std::chrono::steady_clock::duration limit,
                                                  boost::asio::awaitable<ExecutorReply> call) {
  ExecutorReply reply = co_await async::with_timeout(limit, std::move(call));
  // The executor's own errors are never of the timed-out kind.
  if (ran_past_time_limit(reply)) co_return fail("actor call ran past its time limit", ErrorKind::timed_out);
  co_return reply;
}

namespace {

// Whole seconds are printed as seconds and anything else as milliseconds: 60000 ms gives "60 s",
// 1500 ms gives "1500 ms". Fractions of a millisecond are cut off.
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

OperationOutcome ActorRuntime::time_limit_failure(const ActorInvocation& invocation) const {
  return OperationOutcome::failed(failure_code::kActorError,
                                  invocation.method + " did not finish within " +
                                      duration_text(services_.invocation_timeout) +
                                      "; the actor was restarted from its last committed state");
}

boost::asio::awaitable<Status> ActorRuntime::restart_executor(ActorInvocation invocation) {
  write_event(log::Level::warn, "actor call ran past its time limit; restarting the executor",
              {{"actor", invocation.actor.storage_key()},
               {"method", invocation.method},
               {"request_id", invocation.request_id},
               {"limit_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(services_.invocation_timeout).count())}});
  // Dropped before the restart is tried, so the cached state is gone even when no restart is
  // possible or it fails.
  cached_.reset();
  if (!services_.restart_executor) co_return fail("actor executor cannot be restarted");
  co_return co_await services_.restart_executor();
}

// ---- Commit pipeline ---------------------------------------------------------------

boost::asio::awaitable<Result<nlohmann::json>> ActorRuntime::commit(ExecutorSqliteState sqlite,
                                                                    CommitAttribution attribution,
                                                                    nlohmann::json result, ActorInvocation invocation,
                                                                    CachedActorState* cached,
                                                                    std::uint64_t owner_epoch,
                                                                    StateWriteTimings* reported) {
  // Wraps commit_steps so that its success and its early error returns all end in one log event.
  // The version stays empty if the steps fail before choosing one.
  StateWriteTimings timings{std::chrono::steady_clock::now()};
  std::optional<std::uint64_t> version;
  // The invocation is copied, not moved, because the log event below still needs it.
  Result<nlohmann::json> out = co_await commit_steps(std::move(sqlite), std::move(attribution), std::move(result),
                                                     invocation, cached, owner_epoch, &timings, &version);
  Status status = out ? Status{} : Status{std::unexpected(out.error())};
  log_state_write(services_.host_id, invocation, owner_epoch, version, timings, status);
  // Handed over on failure too, with only the marks that were reached.
  if (reported != nullptr) *reported = timings;
  co_return out;
}

// Order matters here: obtain the ticket, take the files from the capture, build and encode the
// snapshot, record it as pending, write it, then apply it to the cached state. A failure before
// the pending record exists cannot be resumed; one during the write can.
boost::asio::awaitable<Result<nlohmann::json>> ActorRuntime::commit_steps(
    ExecutorSqliteState sqlite, CommitAttribution attribution, nlohmann::json result, ActorInvocation invocation,
    CachedActorState* c, std::uint64_t owner_epoch, StateWriteTimings* t, std::optional<std::uint64_t>* version) {
  // One more would wrap to 0, which stands for an actor that was never committed.
  if (c->state_version == kMaxVersion) co_return fail("actor state version overflow");
  const std::uint64_t next = c->state_version + 1;
  *version = next;

  // The ticket is taken out of the cache so that it is used at most once. With state version 4
  // cached, next is 5, and a ticket left by the previous commit serves only if it is for version 5
  // and the same epoch; otherwise a fresh one is requested.
  std::optional<StateWriteTicket> ticket = std::exchange(c->ticket, std::nullopt);
  if (!ticket || ticket->version != next || ticket->stream.owner_epoch != owner_epoch) {
    CO_TRY(StateWriteTicket fresh, co_await services_.storage->prepare_state_write(
                                       invocation.actor, services_.host_id, owner_epoch, c->state_version));
    ticket = std::move(fresh);
  }
  // Checked again because a freshly prepared ticket has not been compared with the expected
  // version and epoch yet.
  if (ticket->version != next) co_return fail("state write ticket has the wrong version");
  if (ticket->stream.owner_epoch != owner_epoch) co_return fail("write capability belongs to another owner epoch");
  t->write_ticket_ready_at_ms = t->elapsed_ms();

  // From here the capture has moved past the cached state version. If a later step fails before
  // the pending record is set, the two no longer match, and publish_state discards the cached
  // state.
  CO_TRY(std::vector<walship::TxfFile> files, co_await c->capture->commit(sqlite));
  if (files.empty()) co_return fail("actor commit has no replication files");

  std::optional<storage::SnapshotRef> parent;
  // A chain starting at transaction 1 is complete by itself and needs no parent. If the files
  // start at transaction 4, say, the snapshot must point to the head that holds the earlier ones,
  // so a missing head is an error.
  if (files.front().first != 1) {
    if (!c->head) co_return fail("SQLite state has no durable head");
    parent = c->head;
  }
  const std::uint64_t txid = sqlite.txid;
  // Read after the capture's commit, so it is the position that belongs to the new version. It
  // becomes the cached position once the commit is applied.
  ExecutorSqliteState position = c->capture->state();
  state_log::SqliteSnapshot sqlite_snapshot{txid, std::move(parent), std::move(files)};

  // The result is copied into the snapshot because it is also returned to the caller at the end.
  CO_TRY(state_log::StateSnapshot snapshot,
         state_log::StateSnapshot::make(next, owner_epoch, invocation.request_id, std::move(sqlite_snapshot),
                                        result));
  CO_TRY(std::uint64_t committed_at, unix_millis(*services_.clock));
  // Must be set before encode, or the stored bytes would lack the attribution.
  snapshot.attribution =
      state_log::StateAttribution{invocation.method, attribution.connection_id, committed_at, attribution.interleaved};
  t->snapshot_created_at_ms = t->elapsed_ms();

  CO_TRY(payload::Bytes bytes, snapshot.encode());
  t->snapshot_encoded_at_ms = t->elapsed_ms();

  // Recorded before the write starts. If the write fails, perhaps after the data arrived, the
  // exact bytes and ticket are still held and pending_commit can try again with them.
  c->pending = PendingCommit{std::move(snapshot), bytes, *ticket, std::move(position), false};
  CO_TRY_VOID(co_await services_.persistence->write_snapshot(c->pending->ticket, std::move(bytes)));
  c->pending->written = true;
  t->snapshot_persisted_at_ms = t->elapsed_ms();
  // The write is a single step here, so the uploaded and persisted marks are the same moment.
  t->snapshot_uploaded_at_ms = t->snapshot_persisted_at_ms;
  t->durability_proof = "object_storage";

  // With written already set, this skips the write and only moves the pending snapshot into the
  // cached state.
  CO_TRY_VOID(co_await pending_commit(invocation, c));
  t->state_finalized_at_ms = t->elapsed_ms();
  co_return result;
}

// Settles the pending commit, if there is one, and makes it the cached state. commit_steps calls
// it right after its write; prepare_invocation calls it to finish a write that an earlier call
// left uncertain. A failed rewrite leaves the record in place for another attempt.
boost::asio::awaitable<Status> ActorRuntime::pending_commit(ActorInvocation invocation, CachedActorState* c) {
  if (!c->pending) co_return Status{};
  PendingCommit& p = *c->pending;
  if (!p.written) {
    // The cached version is still the one before the pending commit, so this asks for the same
    // slot again. Version 4 cached with version 5 pending requests the ticket for 5.
    CO_TRY(StateWriteTicket fresh, co_await services_.storage->prepare_state_write(
                                       invocation.actor, services_.host_id, c->owner_epoch, c->state_version));
    const storage::StateStream& a = fresh.stream;
    const storage::StateStream& b = p.ticket.stream;
    // The new ticket must name the same stream and object as the old one. Any difference means the
    // bytes were prepared for a place this writer no longer holds, so they are not written.
    if (a.owner_epoch != b.owner_epoch || a.base_version != b.base_version || a.session != b.session ||
        a.prefix != b.prefix || fresh.object != p.ticket.object) {
      co_return fail("pending writer has been fenced");
    }
    p.ticket = std::move(fresh);
    // The bytes are copied into the call so that they survive a further failure.
    CO_TRY_VOID(co_await services_.persistence->write_snapshot(p.ticket, p.bytes));
    p.written = true;
  }
  const std::uint64_t v = p.snapshot.state_version;
  if (v == kMaxVersion) co_return fail("state version overflow");
  // Prepares the ticket for the following commit without asking storage. After version 5 is
  // applied it names the prefix followed by "6.json" and carries version 6; commit_steps uses it
  // if the epoch still matches.
  StateWriteTicket next{p.ticket.stream, p.ticket.stream.prefix + std::to_string(v + 1) + ".json", v + 1};
  // p refers to the record that is emptied and destroyed here, so the version and the next ticket
  // are taken from it first, and p must not be used afterwards.
  PendingCommit taken = std::move(*c->pending);
  c->pending.reset();
  CO_TRY_VOID(taken.snapshot.validate());
  // Built while the snapshot is still whole; its result is moved out a few lines below.
  c->head = state_log::reference(taken.ticket.object, taken.snapshot, taken.bytes);
  c->state_version = v;
  c->sqlite = std::make_shared<const ExecutorSqliteState>(std::move(taken.sqlite));
  // Request id and result change together, since replay answers the one with the other.
  c->request_id = taken.snapshot.request_id;
  c->result = std::move(taken.snapshot.result);
  c->ticket = std::move(next);
  co_return Status{};
}

// Runs once the state is settled. State updates and snapshots are stamped with the version and
// published here; the remaining effects travel back in the outcome for the caller to handle.
boost::asio::awaitable<OperationOutcome> ActorRuntime::complete_with_state(std::vector<ActorSocketEffect> effects,
                                                                           nlohmann::json result, ActorKey actor,
                                                                           std::uint64_t state_version) {
  if (Status authority = services_.storage->ensure_authority(); !authority) {
    co_return OperationOutcome::host_error(std::move(authority.error()));
  }
  std::vector<ActorSocketEffect> state_effects;
  std::vector<ActorSocketEffect> others;
  for (ActorSocketEffect& effect : effects) {
    if (auto* update = std::get_if<ActorSocketEffect::StateUpdate>(&effect.value)) {
      update->version = state_version;
      state_effects.push_back(std::move(effect));
    } else if (auto* snap = std::get_if<ActorSocketEffect::StateSnapshot>(&effect.value)) {
      snap->version = state_version;
      state_effects.push_back(std::move(effect));
    } else {
      others.push_back(std::move(effect));
    }
  }
  if (!state_effects.empty()) {
    // Taken before the actor key is moved into publish, because the warning needs it.
    const std::string key = actor.storage_key();
    Status published = co_await services_.sockets->publish(std::move(actor), std::move(state_effects));
    if (!published) {
      write_event(log::Level::warn, "committed state notification failed",
                  {{"actor", key}, {"error", published.error().message()}});
      // The state stays committed although its notification failed, so the answer is an unknown
      // outcome and not a failure.
      co_return OperationOutcome::outcome_unknown();
    }
  }
  co_return OperationOutcome::completed(std::move(others), std::move(result));
}

// ---- Restore ---------------------------------------------------------------------------

boost::asio::awaitable<Result<CachedActorState>> ActorRuntime::load_cached(ActorKey actor, payload::Bytes bytes,
                                                                           std::uint64_t owner_epoch,
                                                                           std::uint64_t state_version) {
  CO_TRY(state_log::StateSnapshot snapshot, state_log::StateSnapshot::decode(bytes));
  if (snapshot.state_version != state_version) co_return fail("actor snapshot version does not match its state head");
  // An older epoch is normal after a change of owner, and the state is then cached under the
  // current epoch. A newer one means a later owner has already written.
  if (snapshot.owner_epoch > owner_epoch) co_return fail("actor snapshot belongs to a newer owner epoch");
  const auto start = std::chrono::steady_clock::now();
  // The encoded bytes can be given away because the decoded snapshot is kept separately.
  CO_TRY(SqliteRestore chain, co_await services_.storage->read_sqlite(actor, std::move(bytes)));
  const double history_ms = since(start);
  const auto apply_start = std::chrono::steady_clock::now();
  CO_TRY(std::unique_ptr<ActorCapture> capture,
         co_await services_.captures->restore(std::move(chain.files), chain.txid));
  if (log::enabled(log::Level::info, kRuntimeTarget)) {
    write_event(log::Level::info, "",
                {{"event", "actor_sqlite_restored"},
                 {"actor", actor.storage_key()},
                 {"state_version", state_version},
                 {"history_ms", history_ms},
                 {"apply_ms", since(apply_start)},
                 {"duration_ms", since(start)}});
  }
  // No ticket or pending commit is carried over, so the first commit after a restore requests its
  // own ticket.
  CachedActorState cached;
  cached.request_id = std::move(snapshot.request_id);
  cached.capture = std::move(capture);
  cached.result = std::move(snapshot.result);
  cached.owner_epoch = owner_epoch;
  cached.state_version = state_version;
  // Fixes the position from the restored capture. publish_state compares against it, so a first
  // call that writes nothing causes no commit.
  cached.sqlite = cached.state();
  co_return cached;
}

// The version stays 0 and no position is fixed, so publish_state commits the first state reply
// whatever its transaction id.
boost::asio::awaitable<Result<CachedActorState>> ActorRuntime::new_cached(std::uint64_t owner_epoch) {
  CO_TRY(std::unique_ptr<ActorCapture> capture, co_await services_.captures->open());
  CachedActorState cached;
  cached.capture = std::move(capture);
  cached.owner_epoch = owner_epoch;
  co_return cached;
}

// ---- Prepare, activate, finish -----------------------------------------------------------

boost::asio::awaitable<Result<PreparedInvocation>> ActorRuntime::prepare_invocation(std::uint64_t owner_epoch,
                                                                                    ActorInvocation invocation,
                                                                                    RequestTracker* tracker,
                                                                                    bool replay_allowed) {
  using Decided = PreparedInvocation::Decided;
  // Lost authority is an outcome to answer with, whereas a load that fails is returned as an
  // error.
  if (!services_.storage->ensure_authority()) co_return PreparedInvocation{Decided{OperationOutcome::host_unavailable()}};
  // Held in a local while storage is awaited. If a load fails, cached_ stays empty and the next
  // call starts from storage.
  std::optional<CachedActorState> c = std::exchange(cached_, std::nullopt);
  mark(tracker, Phase::state_cache_checked);
  if (!c || c->owner_epoch != owner_epoch) {
    // Releases the old capture, and with it the database, before another one is opened for the
    // actor.
    c.reset();
    CO_TRY(StoredState stored,
           co_await services_.storage->load_actor_state(invocation.actor, services_.host_id, owner_epoch));
    if (stored.state_version != 0) {
      mark(tracker, Phase::state_downloaded);
      CO_TRY(CachedActorState loaded, co_await load_cached(invocation.actor, std::move(stored.snapshot),
                                                           owner_epoch, stored.state_version));
      c = std::move(loaded);
      mark(tracker, Phase::state_decoded);
    } else if (!stored.snapshot.empty()) {
      // Version 0 means never committed, so bytes stored alongside it contradict the head.
      co_return fail("uninitialized actor has state");
    } else {
      CO_TRY(CachedActorState created, co_await new_cached(owner_epoch));
      c = std::move(created);
    }
  }
  // An unresolved write blocks the call, whichever request it came from, because running on would
  // build on a state not known to be stored. The cached state is put back with its pending commit
  // so that the next call tries again.
  if (Status settled = co_await pending_commit(invocation, &*c); !settled) {
    cached_ = std::move(c);
    write_event(log::Level::warn, "pending actor state commit remains unresolved",
                {{"actor", invocation.actor.storage_key()}, {"error", settled.error().message()}});
    co_return PreparedInvocation{Decided{OperationOutcome::outcome_unknown()}};
  }
  mark(tracker, Phase::pending_commit_resolved);
  std::optional<nlohmann::json> replayed;
  // Must follow pending_commit, which sets the last request id and result. A retry of the request
  // whose write was uncertain then gets its result without running again.
  if (replay_allowed) replayed = c->replay(invocation.request_id);
  std::shared_ptr<const ExecutorSqliteState> state = c->state();
  cached_ = std::move(c);
  // Checked a second time because authority may have been lost during the awaits above. It comes
  // before the replay, so a stored result is not given out without authority either.
  if (!services_.storage->ensure_authority()) co_return PreparedInvocation{Decided{OperationOutcome::host_unavailable()}};
  if (replayed) co_return PreparedInvocation{Decided{OperationOutcome::completed({}, std::move(*replayed))}};
  co_return PreparedInvocation{PreparedInvocation::Execute{std::move(state)}};
}

boost::asio::awaitable<Result<ActorActivation>> ActorRuntime::activate(ActorKey actor) {
  CO_TRY_VOID(services_.storage->ensure_authority());
  // A finished activation is returned as it is, without acquiring or hydrating again.
  if (activation_) co_return *activation_;
  CO_TRY(ActorActivation a, co_await services_.storage->acquire_actor(actor, services_.host_id));
  // State already cached, for example by an attempt whose hydration failed, is kept and not loaded
  // again.
  if (!cached_) {
    if (a.state_version == 0) {
      CO_TRY(CachedActorState created, co_await new_cached(a.owner_epoch));
      cached_ = std::move(created);
    } else {
      if (!a.snapshot) co_return fail("activation has no recovered state");
      // Moved out and cleared so that the activation kept below does not hold the encoded snapshot
      // in memory.
      payload::Bytes bytes = std::move(*a.snapshot);
      a.snapshot.reset();
      CO_TRY(CachedActorState loaded, co_await load_cached(actor, std::move(bytes), a.owner_epoch, a.state_version));
      cached_ = std::move(loaded);
    }
  }
  std::shared_ptr<const ExecutorSqliteState> state = cached_ ? cached_->state() : nullptr;
  CO_TRY_VOID(co_await services_.executor->hydrate(actor, std::move(state)));
  CO_TRY_VOID(services_.storage->ensure_authority());
  // Set only after hydration and the last authority check have passed; after an earlier failure
  // the next call acquires the actor again.
  activation_ = a;
  co_return a;
}

boost::asio::awaitable<OperationOutcome> ActorRuntime::finish_method(CommitAttribution attribution, MappedReply reply,
                                                                     ActorInvocation invocation,
                                                                     RequestTracker* tracker,
                                                                     std::uint64_t owner_epoch) {
  mark(tracker, Phase::actor_execution_completed);
  // An outcome already decided, such as a method failure, passes through without touching the
  // cached state.
  if (auto* decided = std::get_if<OperationOutcome>(&reply)) co_return std::move(*decided);
  StateReply& state = std::get<StateReply>(reply);
  if (!cached_) co_return OperationOutcome::host_error(Error("actor invocation has no state"));
  // Only the position and the result are moved out of the reply. Its effects stay behind and are
  // released after publication succeeds.
  Result<PublishedState> published = co_await publish_state(std::move(state.sqlite), std::move(attribution),
                                                            std::move(state.result), invocation, owner_epoch);
  // Marked when a commit ran or failed, but not when the reply left the transaction unchanged.
  if (!published || published->committed) mark(tracker, Phase::state_publication_completed);
  if (published && published->snapshot_publication_ms && tracker != nullptr)
    tracker->record_stage(request_tracking::Stage::snapshot_publication, *published->snapshot_publication_ms);
  if (!published) {
    // The executor holds a state that could not be confirmed as stored, so it is evicted. The
    // write may still have landed, which is why the outcome is unknown.
    co_await evict(invocation.actor);
    write_event(log::Level::warn, "actor completed but state publication could not be confirmed",
                {{"actor", invocation.actor.storage_key()}, {"error", published.error()}});
    co_return OperationOutcome::outcome_unknown();
  }
  co_return co_await complete_with_state(std::move(state.effects), std::move(published->result), invocation.actor,
                                         published->state_version);
}

boost::asio::awaitable<Result<PublishedState>> ActorRuntime::publish_state(ExecutorSqliteState sqlite,
                                                                           CommitAttribution attribution,
                                                                           nlohmann::json result,
                                                                           ActorInvocation invocation,
                                                                           std::uint64_t owner_epoch) {
  std::optional<CachedActorState> c = std::exchange(cached_, std::nullopt);
  // Equal transaction ids mean the call wrote nothing: with 12 cached, a reply at 12 keeps the
  // version and one at 13 is committed. The request id and result are not recorded in the first
  // case, so a repeat of that request is not replayed but runs again.
  if (c->sqlite && c->sqlite->txid == sqlite.txid) {
    const std::uint64_t version = c->state_version;
    cached_ = std::move(c);
    co_return PublishedState{std::move(result), version, false};
  }
  StateWriteTimings t;
  Result<nlohmann::json> committed = co_await commit(std::move(sqlite), std::move(attribution), std::move(result),
                                                     std::move(invocation), &*c, owner_epoch, &t);
  if (!committed) {
    // Without a pending record the capture may be ahead of the cached version, so the state is
    // dropped and later loaded from storage. With one, it must be kept, as it holds the only copy
    // of the bytes to retry.
    if (c->pending) cached_ = std::move(c);
    co_return std::unexpected(std::move(committed.error()));
  }
  const std::uint64_t version = c->state_version;
  cached_ = std::move(c);
  // Both marks are set on every successful commit, so they can be read unchecked. Encoded at 12 ms
  // and persisted at 45 ms gives 33 ms for the write.
  co_return PublishedState{std::move(*committed), version, true, *t.snapshot_persisted_at_ms - *t.snapshot_encoded_at_ms};
}

}  // namespace ostrel::host
