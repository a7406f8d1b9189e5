// The store handle of the append-log persistence: the shared log state, the
// slot of the one active writer session, the cancellation token every
// background task of the store gets a clone of, and the handle of the
// started stream's cleanup task.
//
// As a snapshot store it reads, in this order, the writer session's cached
// last snapshot, the remembered live positions, the standard store, the
// archive through its index and, last, every segment of the stream read
// whole. `recover` finalises every segment of a stream with fenced reads
// before it reports the stream's newest snapshot.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actor/protocol.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "bucket/persistence.hpp"
#include "bucket/rapid/session_slot.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket {
struct GcsClients;
}  // namespace ostrel::bucket

namespace ostrel::bucket::rapid {

// The cleanup loop of one started stream: the store's log, a weak reference
// to its session slot, a clone of its token and the actor's listing prefix
// (the flat name of its snapshot prefix). It ends on cancellation, when the
// slot is gone, or when it is aborted.
using CleanupLoop = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<const LogStorage>, std::weak_ptr<SessionSlot>, async::CancellationToken, std::string)>;

class RapidSnapshots final : public SnapshotStore {
 public:
  // A bare store over `log`: no maintenance task, nothing prepared, no
  // cleanup loop (tests, and the last step of `build`).
  RapidSnapshots(std::shared_ptr<const LogStorage> log, async::CancellationToken cancel);
  RapidSnapshots(const RapidSnapshots&) = delete;
  RapidSnapshots& operator=(const RapidSnapshots&) = delete;
  // Aborts the cleanup task.
  ~RapidSnapshots() override;

  // The store over Cloud Storage: checks `config` (PersistenceConfig's own
  // check first, then "append-log persistence configuration required" for a
  // Local one), makes the standard bucket handles and one zone per
  // configured Rapid bucket over copies of `clients`, then `build`. Makes
  // no network call. Defined with the gRPC zones (bucket/rapid/gcs/).
  static Result<std::shared_ptr<RapidSnapshots>> gcs(boost::asio::any_io_executor executor,
                                                     const PersistenceConfig& config, const GcsClients& clients,
                                                     async::CancellationToken cancel,
                                                     std::optional<actor::ActorKey> actor);
  // The store over `log`: "two independent log replicas required" unless
  // the log has two zones on distinct buckets; the archive batch limits
  // ("archive batch bytes must be positive and leave room for one record",
  // "archive batch interval must be positive and representable"); then the
  // writer's maintenance task starts (detached, on `executor`), and for
  // `actor` its first segment is prepared at once. `cleanup` is the loop
  // each `start` runs (none: no loop).
  static Result<std::shared_ptr<RapidSnapshots>> build(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<const LogStorage> log,
                                                       async::CancellationToken cancel,
                                                       std::optional<actor::ActorKey> actor, CleanupLoop cleanup);

  const std::shared_ptr<const LogStorage>& log() const { return log_; }
  const std::shared_ptr<SessionSlot>& session() const { return session_; }
  std::weak_ptr<SessionSlot> weak_session() const { return session_; }
  const async::CancellationToken& cancel() const { return cancel_; }

  // --- The snapshot store.

  // The first source that knows `key`: the session cache, the live log,
  // the standard store, the archive through its index, the whole log.
  // "invalid snapshot name" for a key without '/', "invalid snapshot
  // version" for one without a version, each only once the earlier sources
  // did not know it.
  boost::asio::awaitable<Result<std::optional<payload::Bytes>>> get(std::string key) const override;
  // The checkpointed history walk over the log; a session just started on
  // exactly this snapshot adopts it (its cache, and a checkpoint when due).
  boost::asio::awaitable<Result<RestoredHistory>> restore(std::string key, payload::Bytes bytes) const override;
  // The keys of the standard store and of the log under `prefix`, each
  // once, in ascending byte order.
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;
  // The newest snapshot of the standard store and the log together.
  boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> latest(std::string prefix) const override;
  // Writes one snapshot of the active stream under the session lock (the
  // writer session's put): "log stream is not activated" without one.
  boost::asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const override;
  // Opens the writer session of `stream` and starts its cleanup loop
  // (replacing the previous one): "log stream is already activated" while
  // a session is installed.
  boost::asio::awaitable<Status> start(storage::StateStream stream) const override;
  // Finalises every segment of the stream's prefix (fenced reads, archive,
  // "closed" and "replicated"), then writes the newest snapshot back to the
  // standard store and returns it. "manifest disappeared" for a listed
  // manifest gone by its read.
  boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> recover(storage::StateStream stream) const override;
  // Seals the active stream `stream` within `deadline` under the session
  // lock and empties the slot on success.
  boost::asio::awaitable<Status> finish(storage::StateStream stream,
                                        async::SteadyClock::time_point deadline) const override;

  // Installs the cleanup task of a newly started stream, aborting the one it
  // replaces.
  void replace_cleanup(async::OwnedTask<void> task) const;
  // Whether a cleanup task is installed and still running.
  bool cleanup_running() const;
  // The loop each `start` runs.
  void set_cleanup_loop(CleanupLoop loop) { cleanup_loop_ = std::move(loop); }

 private:
  std::shared_ptr<const LogStorage> log_;
  std::shared_ptr<SessionSlot> session_;
  async::CancellationToken cancel_;
  CleanupLoop cleanup_loop_;
  mutable std::mutex cleanup_mutex_;
  mutable std::optional<async::OwnedTask<void>> cleanup_;  // GUARDED_BY(cleanup_mutex_)
};

}  // namespace ostrel::bucket::rapid
