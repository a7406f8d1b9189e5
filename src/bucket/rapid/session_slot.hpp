// The writer-session slot of the append-log store, shared with the tasks
// that look at the active session.
#pragma once

#include <memory>

#include "async/semaphore.hpp"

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

}  // namespace ostrel::bucket::rapid
