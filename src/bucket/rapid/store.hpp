// The store handle of the append-log persistence: the shared log state, the
// slot of the one active writer session, the cancellation token every
// background task of the store gets a clone of, and the handle of the
// started stream's cleanup task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "bucket/rapid/storage.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket::rapid {

// The writer of the active log stream.
class Session;

// The writer-session slot: one holder at a time, waiters served in arrival
// order. `session` is read and changed only by the holder of `lock`, which
// may keep it across storage operations. Background tasks keep a weak
// reference to the slot, so they never keep the store alive.
struct SessionSlot {
  async::AsyncMutex lock;
  std::shared_ptr<Session> session;  // GUARDED_BY(lock); empty: no stream is active
};

class RapidSnapshots {
 public:
  RapidSnapshots(std::shared_ptr<const LogStorage> log, async::CancellationToken cancel);
  RapidSnapshots(const RapidSnapshots&) = delete;
  RapidSnapshots& operator=(const RapidSnapshots&) = delete;
  // Aborts the cleanup task.
  ~RapidSnapshots();

  const std::shared_ptr<const LogStorage>& log() const { return log_; }
  const std::shared_ptr<SessionSlot>& session() const { return session_; }
  std::weak_ptr<SessionSlot> weak_session() const { return session_; }
  const async::CancellationToken& cancel() const { return cancel_; }

  // Writes one snapshot of the active stream under the session lock (the
  // writer session's put): "log stream is not activated" without one.
  boost::asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const;
  // Seals the active stream `stream` within `deadline` under the session
  // lock and empties the slot on success (writer.cpp).
  boost::asio::awaitable<Status> finish(storage::StateStream stream, async::SteadyClock::time_point deadline) const;

  // Installs the cleanup task of a newly started stream, aborting the one it
  // replaces.
  void replace_cleanup(async::OwnedTask<void> task) const;
  // Whether a cleanup task is installed and still running.
  bool cleanup_running() const;

 private:
  std::shared_ptr<const LogStorage> log_;
  std::shared_ptr<SessionSlot> session_;
  async::CancellationToken cancel_;
  mutable std::mutex cleanup_mutex_;
  mutable std::optional<async::OwnedTask<void>> cleanup_;  // GUARDED_BY(cleanup_mutex_)
};

}  // namespace ostrel::bucket::rapid
