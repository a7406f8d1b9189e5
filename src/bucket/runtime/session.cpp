// Session finish: the checkpoint up to which every upload of a host session
// is known to be stored, and the end of the session's stream in the
// snapshot store. Host storage seals the ownership record with it at an
// orderly shutdown, so that the next owner starts from it without recovery.
#include "bucket/runtime/runtime.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;

Result<std::optional<storage::SnapshotRef>> RuntimeStorage::upload_checkpoint(const Ownership& record) const {
  std::optional<storage::SnapshotRef> checkpoint = record.base;
  const std::optional<UploadHead> uploads = upload_head(record.lease.session_id);
  if (!uploads) return checkpoint;
  if (uploads->started != uploads->finished) {
    return fail("snapshot uploads did not complete successfully", ErrorKind::conflict);
  }
  TRY(state_transport::advance(checkpoint, uploads->head));
  return checkpoint;
}

asio::awaitable<Result<std::optional<storage::SnapshotRef>>> RuntimeStorage::finish_session(
    actor::ActorKey actor, std::string host_id, std::string session_id,
    std::chrono::steady_clock::time_point deadline) const {
  const std::optional<Ownership> record = local_activation(actor.storage_key());
  if (!record) co_return fail("actor is not locally activated", ErrorKind::permission_denied);
  if (record->lease.id != host_id || record->lease.session_id != session_id) {
    co_return fail("actor ownership changed", ErrorKind::conflict);
  }
  CO_TRY(std::optional<storage::SnapshotRef> checkpoint, upload_checkpoint(*record));
  CO_TRY(storage::StateStream stream, record->stream());
  CO_TRY_VOID(co_await reader_.snapshots()->finish(std::move(stream), deadline));
  co_return checkpoint;
}

}  // namespace ostrel::bucket::runtime
