// The host's snapshot writer: every committed state is published one at a
// time behind the lease fence before the caller is answered.
//
// A write takes the host storage's persistence permit (first come, first
// served), checks the fence, publishes the snapshot through the runtime
// storage and checks the fence again. Every way out of the publication other
// than success cancels the host session token, fencing the session for
// good: a failed publication, a fence that closed during it, and a call
// abandoned half-way (its coroutine cancelled or dropped). A write refused
// by the first check, or abandoned while it still waits for the permit,
// changes nothing.
//
// Thread safety: write_snapshot may be called from any thread, concurrently;
// the storage must outlive the calls.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "host/actor_runtime.hpp"
#include "host/storage.hpp"
#include "payload/spool.hpp"

namespace ostrel::host {

class ActorPersistence final : public SnapshotWriter {
 public:
  explicit ActorPersistence(std::shared_ptr<HostStorage> storage) : storage_(std::move(storage)) {}

  // The fence's errors, or the publication's, unchanged.
  boost::asio::awaitable<Status> write_snapshot(StateWriteTicket ticket, payload::Bytes bytes) override;

 private:
  std::shared_ptr<HostStorage> storage_;
};

}  // namespace ostrel::host
