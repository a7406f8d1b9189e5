// Snapshot publication: storing one committed state under its write plan
// and moving the session's acknowledged head forward.
//
// Nothing in the runtime changes before the upload is counted as started;
// from then on a failure leaves the session's started count above its
// finished count, which session finish refuses to seal over. The upload
// heads lock is taken only to count the start and to acknowledge; the
// activation map's only inside authorize_write; neither across the store.
#include "bucket/runtime/runtime.hpp"
#include "state_log.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;

asio::awaitable<Status> RuntimeStorage::publish_snapshot(StateWriteTicket plan, payload::Bytes bytes) {
  CO_TRY_VOID(authorize_write(plan));
  CO_TRY(const state_log::StateSnapshot snapshot, state_log::StateSnapshot::decode(bytes));
  CO_TRY(storage::SnapshotRef ref, state_log::accept(plan.stream, snapshot, bytes));
  if (ref.object != plan.object || ref.state_version != plan.version) {
    co_return fail("write plan does not match snapshot", ErrorKind::invalid_input);
  }
  if (const std::optional<storage::SnapshotRef>& parent = snapshot.sqlite.parent) {
    // The dependency's check and the start's count come between the read
    // and the put, which the store may do as one task.
    const std::string& session = plan.stream.session;
    bucket::SnapshotStore::Accept accept = [this, &parent,
                                            &session](const std::optional<payload::Bytes>& stored) -> Status {
      if (!stored) return fail("SQLite dependency missing", ErrorKind::not_found);
      TRY(parent->verify(*stored));
      count_upload_started(session);
      return Status{};
    };
    CO_TRY_VOID(co_await reader_.snapshots()->put_after(parent->object, std::move(accept), ref.object,
                                                        std::move(bytes)));
  } else {
    count_upload_started(plan.stream.session);
    CO_TRY_VOID(co_await reader_.snapshots()->put(ref.object, std::move(bytes)));
  }
  CO_TRY_VOID(authorize_write(plan));
  co_return acknowledge_upload(plan.stream.session, ref);
}

void RuntimeStorage::count_upload_started(const std::string& session) {
  std::lock_guard lock(upload_heads_mutex_);
  ++upload_heads_[session].started;
}

Status RuntimeStorage::acknowledge_upload(const std::string& session, const storage::SnapshotRef& ref) {
  std::lock_guard lock(upload_heads_mutex_);
  UploadHead& entry = upload_heads_[session];
  TRY(state_transport::advance(entry.head, ref));
  ++entry.finished;
  return {};
}

std::optional<UploadHead> RuntimeStorage::upload_head(const std::string& session) const {
  std::lock_guard lock(upload_heads_mutex_);
  auto found = upload_heads_.find(session);
  if (found == upload_heads_.end()) return std::nullopt;
  return found->second;
}

}  // namespace ostrel::bucket::runtime
