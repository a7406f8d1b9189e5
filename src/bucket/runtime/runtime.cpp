/*
 * Keeps an actor's ownership record in the bucket and decides from it who may write the actor's
 * state. A read-only reader loads records and snapshots; the storage around it forwards its
 * queries there and adds the writes and a locked map of locally activated records. Acquiring finds
 * the newest acceptable snapshot for a record and then enters the record in that map. Write plans
 * are later checked against the map, so an actor has to be acquired before authorize_write can
 * succeed. Ownership changes go through compare-and-swap on the generation that was loaded with
 * the record.
 */
#include "bucket/runtime/runtime.hpp"

#include "storage_paths.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;

namespace {

// Counts whole rounds of load, check and swap, so release ends even when the record keeps
// changing.
constexpr int kReleaseAttempts = 3;

// Both parts must match: the same host under a new session is not the holder of a lease taken by
// its earlier session.
bool same_holder(const host_leases::HostLease& held, std::string_view host_id, std::string_view session_id) {
  return held.id == host_id && held.session_id == session_id;
}

}  // namespace

// ---- RuntimeStorageReader -----------------------------------------------------

RuntimeStorageReader::RuntimeStorageReader(std::shared_ptr<const Bucket> bucket,
                                           std::shared_ptr<const clock::Clock> clock,
                                           std::shared_ptr<walship::DatabaseRestore> restore)
    : restore_(std::move(restore)),
      clock_(std::move(clock)),
      bucket_(std::move(bucket)),
      snapshots_(std::make_shared<BucketSnapshots>(bucket_)) {}

// Validation comes before either assignment, so a refused configuration leaves the previous
// backend and snapshot store in place. No lock covers the two fields; call this before the reader
// is in use.
Status RuntimeStorageReader::with_persistence(PersistenceConfig persistence,
                                              std::shared_ptr<const SnapshotStore> snapshots) {
  TRY(persistence.validate());
  persistence_ = std::move(persistence);
  snapshots_ = std::move(snapshots);
  return {};
}

// A missing owner object is an empty result, not an error. The generation returned with the record
// is the one a later swap must name as expected.
asio::awaitable<Result<std::optional<StoredOwnership>>> RuntimeStorageReader::load_ownership(
    actor::ActorKey actor) const {
  CO_TRY(std::string key, ownership_key(actor.storage_key()));
  CO_TRY(std::optional<BucketObject> object, co_await bucket_->get(std::move(key)));
  if (!object) co_return std::optional<StoredOwnership>();
  CO_TRY(Ownership record, decode_ownership(object->bytes));
  // The record says where its snapshots live. Under another backend the configured store would be
  // searched for objects written elsewhere, so the load is refused; release and verify_ownership
  // load through here and are refused as well.
  if (!PersistenceConfig::same_backend(record.persistence, persistence_)) {
    co_return fail("actor persistence backend changed; an explicit state migration is required",
                   ErrorKind::conflict);
  }
  co_return std::optional<StoredOwnership>(StoredOwnership{std::move(record), object->generation});
}

// Picks between the record's base and the newest snapshot the caller found, and returns the winner
// with its bytes. With neither there is nothing acknowledged and the result is empty.
asio::awaitable<Result<std::optional<AcknowledgedSnapshot>>> RuntimeStorageReader::load_acknowledged_snapshot(
    Ownership record, std::optional<AcknowledgedSnapshot> latest) const {
  std::optional<storage::SnapshotRef> head = std::move(record.base);
  std::optional<storage::SnapshotRef> candidate;
  if (latest) candidate = latest->ref;
  CO_TRY_VOID(state_transport::advance(head, candidate));
  if (!head) co_return std::optional<AcknowledgedSnapshot>();
  // The caller's bytes are reused when its snapshot won. With base at version 7 and latest at 9, a
  // head advanced to 9 costs no read; a head that stayed at 7 is fetched below.
  if (latest && latest->ref == *head) co_return std::move(latest);
  CO_TRY(std::optional<payload::Bytes> bytes, co_await snapshots_->get(head->object));
  // Here the head is named by the record itself, so its absence is an error and must not look like
  // an actor without state.
  if (!bytes) co_return fail("acknowledged snapshot is unavailable", ErrorKind::not_found);
  CO_TRY_VOID(head->verify(*bytes));
  co_return std::optional<AcknowledgedSnapshot>(AcknowledgedSnapshot{std::move(*head), std::move(*bytes)});
}

// ---- RuntimeStorage -------------------------------------------------------------

RuntimeStorage::RuntimeStorage(std::shared_ptr<const Bucket> bucket, std::shared_ptr<const clock::Clock> clock)
    : reader_(std::move(bucket), std::move(clock), std::make_shared<walship::EmbeddedRestore>()) {}

Status RuntimeStorage::with_persistence(PersistenceConfig persistence,
                                        std::shared_ptr<const SnapshotStore> snapshots) {
  return reader_.with_persistence(std::move(persistence), std::move(snapshots));
}

// Only computes a ticket; it grants nothing. The ticket carries the record's stream, which
// authorize_write later compares with that of the activated record.
Result<StateWriteTicket> RuntimeStorage::write_plan(const Ownership& record, std::uint64_t version) {
  if (version == 0) return state_transport::write_plan({}, version);  // refused before the stream is derived
  return state_transport::write_plan(TRY(record.stream()), version);
}

asio::awaitable<Result<std::optional<StoredOwnership>>> RuntimeStorage::load_ownership(actor::ActorKey actor) const {
  co_return co_await reader_.load_ownership(std::move(actor));
}

// The stamp goes into the caller's record, so after the call it holds the mutation that was
// attempted, whether or not the swap won.
asio::awaitable<Result<bool>> RuntimeStorage::write_ownership(Ownership& record,
                                                              std::optional<std::int64_t> expected) const {
  // A fresh value makes the bytes of this write unlike those of any other. The swap also reports
  // true when exactly these bytes are already stored, so without it two writers with equal records
  // could both believe they had won.
  record.mutation = sys::random_uuid_text();
  return write_stamped(record, expected);
}

// Leaves the mutation as it is, so repeating the call with the same record offers the same bytes
// again. An absent expected generation means the object must not exist yet.
asio::awaitable<Result<bool>> RuntimeStorage::write_stamped(Ownership record,
                                                            std::optional<std::int64_t> expected) const {
  CO_TRY(std::string key, ownership_key(record.actor.storage_key()));
  CO_TRY(payload::Bytes bytes, encode_ownership(record));
  co_return co_await compare_and_swap_or_match(reader_.bucket(), std::move(key), expected, std::move(bytes));
}

// Confirms that the stored record still names this actor, host, session and epoch, and returns it.
// Lease expiry is not part of this check; authorize_write is where the clock is consulted.
asio::awaitable<Result<Ownership>> RuntimeStorage::verify_ownership(actor::ActorKey actor,
                                                                    host_leases::HostLease lease,
                                                                    std::uint64_t owner_epoch) const {
  CO_TRY(std::optional<StoredOwnership> stored, co_await load_ownership(actor));
  if (!stored) co_return fail("actor has no ownership", ErrorKind::not_found);
  const Ownership& record = stored->record;
  if (record.actor != actor || !same_holder(record.lease, lease.id, lease.session_id) ||
      record.epoch != owner_epoch) {
    co_return fail("actor ownership changed", ErrorKind::conflict);
  }
  co_return std::move(stored->record);
}

// Activates a record locally without writing it to the bucket. The map is changed last, so a
// failed listing, decoding or fetch leaves any earlier activation untouched.
asio::awaitable<Result<Activation>> RuntimeStorage::acquire(Ownership record) {
  CO_TRY(storage::StateStream stream, record.stream());
  // The prefix is this epoch's own directory, so snapshots of other epochs are not candidates.
  // Publishing stores snapshots without rewriting the record: its base may say version 4 while
  // version 6 is already stored here.
  CO_TRY(std::optional<StoredSnapshot> newest, co_await reader_.snapshots()->latest(stream.prefix));
  std::optional<AcknowledgedSnapshot> latest;
  if (newest) {
    CO_TRY(AcknowledgedSnapshot decoded,
           state_transport::decode_snapshot(std::move(newest->key), std::move(newest->bytes)));
    latest = std::move(decoded);
  }
  CO_TRY(std::optional<AcknowledgedSnapshot> acknowledged,
         co_await load_acknowledged_snapshot(record, std::move(latest)));
  co_return remember(std::move(record), std::move(acknowledged));
}

asio::awaitable<Result<std::optional<AcknowledgedSnapshot>>> RuntimeStorage::load_acknowledged_snapshot(
    Ownership record, std::optional<AcknowledgedSnapshot> latest) const {
  co_return co_await reader_.load_acknowledged_snapshot(std::move(record), std::move(latest));
}

// The placement starts from the record's base and is overwritten with the acknowledged snapshot
// where there is one. The record kept in the map retains its own base, so its stream stays the
// same as later versions are published.
Activation RuntimeStorage::remember(Ownership record, std::optional<AcknowledgedSnapshot> acknowledged) {
  Activation activation{record.placement(), std::nullopt};
  if (acknowledged) {
    activation.placement.acknowledged_object = acknowledged->ref.object;
    activation.placement.acknowledged_request_id = acknowledged->ref.request_id;
    activation.placement.acknowledged_state_version = acknowledged->ref.state_version;
    activation.snapshot = std::move(acknowledged->bytes);
  }
  // Taken before the record is moved into the map.
  std::string key = record.actor.storage_key();
  {
    std::lock_guard lock(activations_mutex_);
    // Replaces an earlier activation of the same actor; tickets planned on a different stream then
    // stop being authorized.
    activations_.insert_or_assign(std::move(key), std::move(record));
  }
  return activation;
}

// Uses only the local map and the clock, no bucket read. The actor comes from the object name in
// the plan. publish_snapshot calls this before the upload and again after it, so a lease that ran
// out meanwhile prevents the acknowledgement.
Status RuntimeStorage::authorize_write(const StateWriteTicket& plan) const {
  const actor::ActorKey actor = TRY(storage_paths::actor_from_snapshot(plan.object));
  const std::optional<Ownership> activated = local_activation(actor.storage_key());
  if (!activated) return fail("actor is not locally activated", ErrorKind::permission_denied);
  const storage::StateStream stream = TRY(activated->stream());
  // The stream includes the session, the epoch and its directory, so a ticket left over from an
  // earlier ownership fails here even for the same actor.
  if (stream != plan.stream) return fail("actor write authority expired or changed", ErrorKind::permission_denied);
  const std::uint64_t now_ms = TRY(reader_.clock()->now_ms());
  if (!activated->lease.is_live(now_ms)) {
    return fail("actor write authority expired or changed", ErrorKind::permission_denied);
  }
  return {};
}

// Returns a copy, so the lock is released before the caller derives the stream or asks the clock.
std::optional<Ownership> RuntimeStorage::local_activation(const std::string& storage_key) const {
  std::lock_guard lock(activations_mutex_);
  auto found = activations_.find(storage_key);
  if (found == activations_.end()) return std::nullopt;
  return found->second;
}

// The readers are the contained reader's, unchanged.
asio::awaitable<Result<std::optional<ObjectPlacement>>> RuntimeStorage::get_owner(actor::ActorKey actor) {
  co_return co_await reader_.get_owner(std::move(actor));
}

asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> RuntimeStorage::get_owner_with_hint(
    actor::ActorKey actor) {
  co_return co_await reader_.get_owner_with_hint(std::move(actor));
}

asio::awaitable<Result<placement::ActorInventory>> RuntimeStorage::actor_inventory(std::string project_id) {
  co_return co_await reader_.actor_inventory(std::move(project_id));
}

asio::awaitable<Result<std::optional<StateInspection>>> RuntimeStorage::inspect_state(
    actor::ActorKey actor, std::optional<std::uint64_t> version) {
  co_return co_await reader_.inspect_state(std::move(actor), version);
}

asio::awaitable<Result<ActorStateHistory>> RuntimeStorage::state_history(actor::ActorKey actor,
                                                                         std::optional<std::uint64_t> before,
                                                                         std::uint64_t limit) {
  co_return co_await reader_.state_history(std::move(actor), before, limit);
}

// Gives up the lease, optionally recording the final snapshot as the new base. Only a lost swap is
// retried; a failed load or write returns its error at once.
asio::awaitable<Status> RuntimeStorage::release(actor::ActorKey actor, std::string host_id, std::string session_id,
                                                std::optional<SealRequest> seal) const {
  for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
    CO_TRY(std::optional<StoredOwnership> stored, co_await load_ownership(actor));
    if (!stored) co_return Status{};
    Ownership& record = stored->record;
    // Nothing is left to do when another session holds the actor or the lease is already released,
    // so repeating a release succeeds without a write.
    if (!same_holder(record.lease, host_id, session_id) || record.lease.expires_at_ms == 0) co_return Status{};
    record.lease.expires_at_ms = 0;
    if (seal) {
      record.sealed = true;
      record.base = seal->snapshot;
    }
    // False means the record changed after it was loaded. If generation 12 was read and 13 is now
    // stored, the next round loads 13 and checks the holder again, so a new owner's record is not
    // overwritten.
    CO_TRY(bool written, co_await write_ownership(record, stored->generation));
    if (written) co_return Status{};
  }
  co_return fail("actor activation kept changing during release", ErrorKind::conflict);
}

}  // namespace ostrel::bucket::runtime
