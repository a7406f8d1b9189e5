#include "host/persistence.hpp"

#include "async/cancel.hpp"
#include "async/semaphore.hpp"

namespace ostrel::host {

boost::asio::awaitable<Status> ActorPersistence::write_snapshot(StateWriteTicket ticket, payload::Bytes bytes) {
  // Declared first, so that it is given back last: after the guard below
  // has fenced the session, a queued write sees the fence, not a free slot.
  async::Semaphore::Permit permit = co_await storage_->persistence_permit().acquire();
  CO_TRY_VOID(storage_->ensure_authority());
  // Lives in this frame: a publication abandoned half-way destroys it armed.
  async::DropGuard guard(storage_->session_token());
  CO_TRY_VOID(co_await storage_->runtime()->publish_snapshot(std::move(ticket), std::move(bytes)));
  CO_TRY_VOID(storage_->ensure_authority());
  guard.disarm();
  co_return Status{};
}

}  // namespace ostrel::host
