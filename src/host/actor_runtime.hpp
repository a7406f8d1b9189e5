// The invocation runtime of one actor on a host: its cached state (the live
// SQLite database under capture, the state version and owner epoch, the
// last committed request and result, the head snapshot reference, a
// prepared write ticket and at most one pending commit), the storage
// interface it calls, and the steps around one execution:
//
//   auto prepared = co_await runtime.prepare_invocation(epoch, view, tracker, true);
//   auto reply = co_await executor->invoke_shared(invocation, prepared.state);
//   auto mapped = co_await runtime.map_executor_error(std::move(reply), view);
//   OperationOutcome outcome = co_await runtime.finish_method({}, std::move(mapped), view, tracker, epoch);
//
// A state reply is stored as an immutable snapshot through the snapshot
// writer and published into the cached state before it is answered.
// Owned and used by one actor task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/executor_connection/executor.hpp"
#include "actor/executor_connection/services.hpp"
#include "clock.hpp"
#include "core/error.hpp"
#include "host/operations.hpp"
#include "payload/spool.hpp"
#include "state_log.hpp"
#include "state_transport.hpp"
#include "storage/stream.hpp"
#include "walship.hpp"
#include "walship/storage.hpp"

namespace ostrel::walship {
class Replicator;
}

namespace ostrel::host {

using ExecutorSqliteState = actor::executor_connection::SqliteState;
using ExecutorReply = Result<actor::executor_connection::ActorExecutionOutcome>;

// Permission to store one state version: the storage runtime's write plan.
using state_transport::StateWriteTicket;

struct ActorActivation {
  std::optional<payload::Bytes> snapshot;  // the encoded acknowledged snapshot
  std::uint64_t owner_epoch = 0;
  std::uint64_t state_version = 0;  // 0: never committed
};

// The acknowledged state of an actor: its version (0 when none) and the
// encoded snapshot of that version (empty when none).
struct StoredState {
  std::uint64_t state_version = 0;
  payload::Bytes snapshot;
};

struct SqliteRestore {
  std::vector<walship::TxfFile> files;  // the complete chain, from transaction 1
  std::uint64_t txid = 0;
};

// The host's storage facade behind the lease fence.
class ActorStorage {
 public:
  virtual ~ActorStorage() = default;
  virtual boost::asio::awaitable<Result<ActorActivation>> acquire_actor(actor::ActorKey actor, HostId host) = 0;
  virtual boost::asio::awaitable<Status> verify_actor_ownership(actor::ActorKey actor, HostId host,
                                                                std::uint64_t owner_epoch) = 0;
  virtual boost::asio::awaitable<Result<StoredState>> load_actor_state(actor::ActorKey actor, HostId host,
                                                                       std::uint64_t owner_epoch) = 0;
  virtual boost::asio::awaitable<Result<SqliteRestore>> read_sqlite(actor::ActorKey actor,
                                                                    payload::Bytes snapshot) = 0;
  // Synchronous; fails once the host may no longer act for its actors.
  virtual Status ensure_authority() = 0;
  virtual boost::asio::awaitable<Result<StateWriteTicket>> prepare_state_write(actor::ActorKey actor, HostId host,
                                                                               std::uint64_t owner_epoch,
                                                                               std::uint64_t state_version) = 0;
};

// Stores encoded state snapshots.
class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual boost::asio::awaitable<Status> write_snapshot(StateWriteTicket ticket, payload::Bytes bytes) = 0;
};

// The live database of one actor under capture (on hosts a
// walship::SqliteCapture). Dropping it releases the database.
class ActorCapture {
 public:
  virtual ~ActorCapture() = default;
  // The TXF files since the previous commit up to `state`'s transaction.
  virtual boost::asio::awaitable<Result<std::vector<walship::TxfFile>>> commit(ExecutorSqliteState state) = 0;
  virtual ExecutorSqliteState state() const = 0;
};

// Opens captures: a new empty database, or one rebuilt from a stored chain.
class ActorCaptures {
 public:
  virtual ~ActorCaptures() = default;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ActorCapture>>> open() = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ActorCapture>>> restore(std::vector<walship::TxfFile> files,
                                                                                std::uint64_t txid) = 0;
};

// Captures over the host's replication registry (walship::SqliteCapture).
std::shared_ptr<ActorCaptures> walship_captures(std::shared_ptr<walship::Replicator> replicator);

// The executor connection's commit capture over the same registry.
std::shared_ptr<actor::executor_connection::SqliteCommitHandler> walship_commit_handler(
    std::shared_ptr<walship::Walship> walship);

struct PendingCommit {
  state_log::StateSnapshot snapshot;
  payload::Bytes bytes;  // the snapshot's encoding: what is (or will be) written
  StateWriteTicket ticket;
  ExecutorSqliteState sqlite;
  bool written = false;
};

struct CachedActorState {
  std::optional<storage::SnapshotRef> head;
  std::optional<std::string> request_id;
  std::optional<StateWriteTicket> ticket;
  std::optional<PendingCommit> pending;
  std::unique_ptr<ActorCapture> capture;
  std::optional<nlohmann::json> result;
  std::uint64_t owner_epoch = 0;
  std::uint64_t state_version = 0;
  std::shared_ptr<const ExecutorSqliteState> sqlite;  // the `state` field

  // The fixed SQLite position, or a new handle made from the capture.
  std::shared_ptr<const ExecutorSqliteState> state() const;
  // The last committed result when `request_id` is exactly the last one.
  std::optional<nlohmann::json> replay(const std::string& request_id) const;
};

// Attribution inputs of a commit.
struct CommitAttribution {
  std::optional<std::string> connection_id;
  bool interleaved = false;
};

// An executor reply mapped for completion: a state to commit, or an outcome.
struct StateReply {
  ExecutorSqliteState sqlite;
  nlohmann::json result;
  std::vector<actor::ActorSocketEffect> effects;
};
using MappedReply = std::variant<StateReply, OperationOutcome>;

// What publish_state left cached: the result to answer with, the state
// version, and whether a commit ran.
struct PublishedState {
  nlohmann::json result;
  std::uint64_t state_version = 0;
  bool committed = false;
  std::optional<double> snapshot_publication_ms;  // the commit's snapshot write
};

struct PreparedInvocation {
  struct Decided {
    OperationOutcome outcome;
  };
  struct Execute {
    std::shared_ptr<const ExecutorSqliteState> state;
  };
  std::variant<Decided, Execute> value;
};

struct StateWriteTimings {
  std::chrono::steady_clock::time_point started;
  std::optional<double> write_ticket_ready_at_ms, snapshot_created_at_ms, snapshot_encoded_at_ms,
      snapshot_uploaded_at_ms, snapshot_persisted_at_ms, state_finalized_at_ms;
  std::optional<std::string> durability_proof;
  double elapsed_ms() const;
};

// The shared handles a runtime is built from.
struct RuntimeServices {
  HostId host_id;
  std::string session_id;
  std::shared_ptr<actor::executor_connection::ActorExecutor> executor;
  std::shared_ptr<ActorStorage> storage;
  std::shared_ptr<SnapshotWriter> persistence;
  std::shared_ptr<actor::executor_connection::ActorSocketPublisher> sockets;
  std::shared_ptr<ActorCaptures> captures;
  // Wall clock of the commit attribution; the system clock when empty.
  std::shared_ptr<const clock::Clock> clock;
  // The longest one invocation or socket event may run in the executor
  // (the host configuration's OSTREL_INVOCATION_TIMEOUT_MS).
  std::chrono::steady_clock::duration invocation_timeout = std::chrono::seconds(60);
  // Ends the executor process and starts it again, attached and ready; empty
  // when the host cannot (an actor whose call ran past the limit then stops).
  std::function<boost::asio::awaitable<Status>()> restart_executor;
};

// One executor call bounded by `limit`: past it the call is abandoned (the
// executor may still run it) and the reply is an error of the timed-out
// kind, which ran_past_time_limit recognises.
boost::asio::awaitable<ExecutorReply> call_within(std::chrono::steady_clock::duration limit,
                                                  boost::asio::awaitable<ExecutorReply> call);
bool ran_past_time_limit(const ExecutorReply& reply);

// Wall-clock milliseconds for a state write, at most 2^63 - 1.
Result<std::uint64_t> unix_millis(const clock::Clock& clock);

class ActorRuntime {
 public:
  explicit ActorRuntime(RuntimeServices services);

  const HostId& host_id() const { return services_.host_id; }
  const RuntimeServices& services() const { return services_; }

  // The cached state of the actor, when one is loaded.
  const std::optional<CachedActorState>& cached() const { return cached_; }
  // Drops the cached state; the next invocation loads it again.
  void drop_cached() { cached_.reset(); }

  boost::asio::awaitable<Result<PreparedInvocation>> prepare_invocation(std::uint64_t owner_epoch,
                                                                        actor::ActorInvocation invocation,
                                                                        request_tracking::RequestTracker* tracker,
                                                                        bool replay_allowed);
  boost::asio::awaitable<Result<ActorActivation>> activate(actor::ActorKey actor);
  boost::asio::awaitable<OperationOutcome> finish_method(CommitAttribution attribution, MappedReply reply,
                                                         actor::ActorInvocation invocation,
                                                         request_tracking::RequestTracker* tracker,
                                                         std::uint64_t owner_epoch);

  // Publishes the SQLite state of an executor reply into the cached state.
  // When its transaction is the cached state's, nothing is committed and
  // `result` is returned; otherwise commit() runs with the cached state held
  // exclusively and its result is returned. On a commit error the cached
  // state is kept only when a commit is left pending.
  // REQUIRES: cached().
  boost::asio::awaitable<Result<PublishedState>> publish_state(ExecutorSqliteState sqlite,
                                                               CommitAttribution attribution, nlohmann::json result,
                                                               actor::ActorInvocation invocation,
                                                               std::uint64_t owner_epoch);

  // Commits `sqlite` as the next state of `cached` (exclusive access);
  // the committed result, or an error with the cached state changed as far
  // as the commit got.
  // `timings`, when given, receives the commit's time marks.
  boost::asio::awaitable<Result<nlohmann::json>> commit(ExecutorSqliteState sqlite, CommitAttribution attribution,
                                                        nlohmann::json result, actor::ActorInvocation invocation,
                                                        CachedActorState* cached, std::uint64_t owner_epoch,
                                                        StateWriteTimings* timings = nullptr);
  boost::asio::awaitable<Status> pending_commit(actor::ActorInvocation invocation, CachedActorState* cached);
  boost::asio::awaitable<OperationOutcome> complete_with_state(std::vector<actor::ActorSocketEffect> effects,
                                                               nlohmann::json result, actor::ActorKey actor,
                                                               std::uint64_t state_version);
  boost::asio::awaitable<Result<CachedActorState>> load_cached(actor::ActorKey actor, payload::Bytes snapshot,
                                                               std::uint64_t owner_epoch,
                                                               std::uint64_t state_version);
  boost::asio::awaitable<MappedReply> map_executor_error(ExecutorReply reply, actor::ActorInvocation invocation);
  boost::asio::awaitable<void> evict(actor::ActorKey actor);

  // The executor's reply to a call, within the invocation time limit.
  boost::asio::awaitable<ExecutorReply> bounded(boost::asio::awaitable<ExecutorReply> call) const {
    return call_within(services_.invocation_timeout, std::move(call));
  }
  // The failure of a call that ran past the time limit.
  OperationOutcome time_limit_failure(const actor::ActorInvocation& invocation) const;
  // After a call ran past the time limit: the cached state is dropped, so
  // that the next operation starts from the last committed state (whatever
  // the call wrote is discarded), and the executor is ended and started
  // again. Fails when there is no way to restart it or the restart failed.
  boost::asio::awaitable<Status> restart_executor(actor::ActorInvocation invocation);

  static void log_state_write(const HostId& host_id, const actor::ActorInvocation& invocation,
                              std::uint64_t owner_epoch, std::optional<std::uint64_t> state_version,
                              const StateWriteTimings& timings, const Status& result);

 private:
  boost::asio::awaitable<Result<CachedActorState>> new_cached(std::uint64_t owner_epoch);
  boost::asio::awaitable<Result<nlohmann::json>> commit_steps(ExecutorSqliteState sqlite,
                                                              CommitAttribution attribution, nlohmann::json result,
                                                              actor::ActorInvocation invocation,
                                                              CachedActorState* cached, std::uint64_t owner_epoch,
                                                              StateWriteTimings* timings,
                                                              std::optional<std::uint64_t>* version);

  RuntimeServices services_;
  std::optional<ActorActivation> activation_;
  std::optional<CachedActorState> cached_;
};

}  // namespace ostrel::host
