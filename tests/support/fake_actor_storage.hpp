// In-memory storage for the host's actor runtime: ActorStorage and
// SnapshotWriter over one map of stored snapshots, and captures over an
// in-memory transaction counter. Every operation is recorded in `events()`
// ("write_snapshot <object>", "prepare_state_write <version>", ...), so
// tests can check the order of storage and answers. Faults can be queued
// per operation (StorageOp, CaptureOp): fail with an error, or wait for a
// gate (a delay that the test ends, or a hang when it never does).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "host/actor_runtime.hpp"
#include "support/gate.hpp"

namespace ostrel::testing {

// The operations of FakeActorStorage a fault can be queued for.
enum class StorageOp {
  acquire_actor,
  verify_actor_ownership,
  load_actor_state,
  read_sqlite,
  prepare_state_write,
  write_snapshot,
};

// The operations of FakeCaptures (and the captures it opens).
enum class CaptureOp { open, restore, commit };

struct Fault {
  std::optional<Error> error;   // fail with this error (after the gate, if any)
  std::shared_ptr<Gate> gate;   // wait for this gate first
};

// Shared event log of storage, captures and the test's own markers.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeActorStorage final : public host::ActorStorage, public host::SnapshotWriter {
 public:
  explicit FakeActorStorage(std::shared_ptr<EventLog> log, std::uint64_t owner_epoch = 1);

  // Queues a fault for the next call of `operation`.
  void inject(StorageOp operation, Fault fault);
  // Makes ensure_authority fail (none: succeed again).
  void set_authority_error(std::optional<Error> error);
  // How often ensure_authority was asked.
  std::size_t authority_checks() const;
  // The owner epoch the storage grants and accepts.
  void set_owner_epoch(std::uint64_t epoch);
  // The session of the tickets it hands out.
  void set_session(std::string session);
  std::uint64_t acknowledged_version() const;
  std::optional<payload::Bytes> object(const std::string& name) const;
  std::size_t object_count() const;

  boost::asio::awaitable<Result<host::ActorActivation>> acquire_actor(actor::ActorKey actor,
                                                                      host::HostId host) override;
  boost::asio::awaitable<Status> verify_actor_ownership(actor::ActorKey actor, host::HostId host,
                                                        std::uint64_t owner_epoch) override;
  boost::asio::awaitable<Result<host::StoredState>> load_actor_state(actor::ActorKey actor, host::HostId host,
                                                                     std::uint64_t owner_epoch) override;
  boost::asio::awaitable<Result<host::SqliteRestore>> read_sqlite(actor::ActorKey actor,
                                                                  payload::Bytes snapshot) override;
  Status ensure_authority() override;
  boost::asio::awaitable<Result<host::StateWriteTicket>> prepare_state_write(actor::ActorKey actor,
                                                                             host::HostId host,
                                                                             std::uint64_t owner_epoch,
                                                                             std::uint64_t state_version) override;
  boost::asio::awaitable<Status> write_snapshot(host::StateWriteTicket ticket, payload::Bytes bytes) override;

 private:
  boost::asio::awaitable<Status> fault(StorageOp operation);

  std::shared_ptr<EventLog> log_;
  mutable std::mutex mu_;
  std::map<StorageOp, std::deque<Fault>> faults_;
  std::optional<Error> authority_error_;
  std::size_t authority_checks_ = 0;
  std::uint64_t owner_epoch_;
  std::string session_ = "session-1";
  std::map<std::string, payload::Bytes> objects_;
  std::uint64_t acknowledged_ = 0;
  std::string acknowledged_object_;
};

// Captures over an in-memory transaction counter: commit hands out one
// TXF file per commit (level 9 from transaction 1 for the first commit after
// an open or restore, level 0 after that).
class FakeCaptures final : public host::ActorCaptures {
 public:
  explicit FakeCaptures(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // Queues a fault for the next call of `operation`.
  void inject(CaptureOp operation, Fault fault);
  boost::asio::awaitable<Result<std::unique_ptr<host::ActorCapture>>> open() override;
  boost::asio::awaitable<Result<std::unique_ptr<host::ActorCapture>>> restore(std::vector<walship::TxfFile> files,
                                                                              std::uint64_t txid) override;
  boost::asio::awaitable<Status> fault(CaptureOp operation);
  std::shared_ptr<EventLog> log() const { return log_; }

 private:
  std::shared_ptr<EventLog> log_;
  std::mutex mu_;
  std::map<CaptureOp, std::deque<Fault>> faults_;
};

// A valid TXF file record carrying a few placeholder bytes.
walship::TxfFile fake_txf(std::uint8_t level, std::uint64_t first, std::uint64_t last);

}  // namespace ostrel::testing
