// The storage runtime: reading and writing actors' ownership records, and the
// host's local memory of the actors it activated.
//
// `RuntimeStorageReader` is the read-only form (the control plane's): it
// holds the persistence configuration, the database restore, the clock, the
// bucket and the snapshot store. `RuntimeStorage` (hosts, development mode)
// contains a reader and adds two maps: the local activation map (storage key
// to the `Ownership` record under which this process activated the actor)
// and the upload heads map (session ID to acknowledged head and upload
// counts, used by session finish and snapshot publication).
//
// Refusals are errors with one fixed lower-case message ("actor ownership
// changed", "actor write authority expired or changed", ...); errors of the
// bucket, the snapshot store, the clock and the JSON reader pass up
// unchanged. Absent results (no record, no snapshot) are values, not errors.
//
// Thread safety: every operation may run on any thread, concurrently. Each
// map has its own mutex, held for one lookup or insertion and never across
// a wait. Bucket writes are ordered only by the generation compare-and-swap.
// `with_persistence` is the exception: call it before the runtime is shared.
// Coroutine operations copy their arguments; the runtime must outlive them.
//
// Both forms answer placement, inventory and state-history questions from the
// bucket alone (`ObjectPlacementStore`, `ActorInventoryReader`,
// `ActorStateReader`); `RuntimeStorage` hands each such call unchanged to its
// reader.
//
// The operations are defined by topic: activation leases in activation.cpp,
// snapshot publication in publication.cpp, session finish in session.cpp,
// the placement and inventory readers in readers.cpp, state history and
// inspection in history_reader.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "bucket/bucket.hpp"
#include "bucket/persistence.hpp"
#include "bucket/runtime/history.hpp"
#include "bucket/runtime/ownership.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "clock.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "placement/placement.hpp"
#include "state_transport.hpp"
#include "walship.hpp"

namespace ostrel::bucket::runtime {

using state_transport::StateWriteTicket;

// An ownership record and the generation of the object it was read from.
struct StoredOwnership {
  Ownership record;
  std::int64_t generation = 0;
};

// The acknowledged snapshot of an actor: its reference and bytes.
using AcknowledgedSnapshot = state_transport::DecodedSnapshot;

// What an activation hands to the host: the placement of the record (with
// the acknowledged snapshot's fields) and that snapshot's bytes, if any.
struct Activation {
  ObjectPlacement placement;
  std::optional<payload::Bytes> snapshot;
};

// One session's uploads: the acknowledged head and how many snapshot
// uploads started and finished.
struct UploadHead {
  std::optional<storage::SnapshotRef> head;
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
};

// How `release` leaves the record: absent (no seal), sealed with no
// snapshot, or sealed with the session's final acknowledged snapshot.
struct SealRequest {
  std::optional<storage::SnapshotRef> snapshot;
};

class RuntimeStorageReader : public placement::ObjectPlacementStore,
                             public placement::ActorInventoryReader,
                             public ActorStateReader {
 public:
  // Local persistence, and a bucket snapshot store over `bucket`.
  RuntimeStorageReader(std::shared_ptr<const Bucket> bucket, std::shared_ptr<const clock::Clock> clock,
                       std::shared_ptr<walship::DatabaseRestore> restore);

  // Replaces the persistence configuration and the snapshot store once
  // `persistence` validates; its validation error otherwise, with nothing
  // replaced. REQUIRES: the reader is not yet shared.
  Status with_persistence(PersistenceConfig persistence, std::shared_ptr<const SnapshotStore> snapshots);

  // The record and its generation; none without an owner object. Errors: the
  // storage key's, the bucket's, the decoder's, and "actor persistence
  // backend changed; an explicit state migration is required" for a record
  // of another backend.
  boost::asio::awaitable<Result<std::optional<StoredOwnership>>> load_ownership(actor::ActorKey actor) const;

  // The head is the record's `base` advanced to `latest`; none when neither
  // exists. When `latest` is the head it is returned without a read;
  // otherwise the head's object is read and verified ("acknowledged snapshot
  // is unavailable" when missing, "snapshot checksum mismatch"); "conflicting
  // snapshot witnesses" for two snapshots at one position.
  boost::asio::awaitable<Result<std::optional<AcknowledgedSnapshot>>> load_acknowledged_snapshot(
      Ownership record, std::optional<AcknowledgedSnapshot> latest) const;

  // ---- Placement and inventory (readers.cpp) ---------------------------------

  // The placement of the stored record with a hint of it (one bucket read);
  // none without a record. The errors of load_ownership.
  boost::asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey actor) override;
  // The project's actors from every ownership record of the project, by
  // actor name, each instance live, dormant or unknown by its lease and
  // reported residency. Fails whole on the first bucket, record or clock
  // error; a record removed after the listing is skipped.
  boost::asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string project_id) override;

  // ---- State history and inspection (history_reader.cpp) --------------------

  boost::asio::awaitable<Result<std::optional<StateInspection>>> inspect_state(
      actor::ActorKey actor, std::optional<std::uint64_t> version) override;
  boost::asio::awaitable<Result<ActorStateHistory>> state_history(actor::ActorKey actor,
                                                                  std::optional<std::uint64_t> before,
                                                                  std::uint64_t limit) override;

  const PersistenceConfig& persistence() const { return persistence_; }
  const std::shared_ptr<walship::DatabaseRestore>& restore() const { return restore_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  const std::shared_ptr<const Bucket>& bucket() const { return bucket_; }
  const std::shared_ptr<const SnapshotStore>& snapshots() const { return snapshots_; }

 private:
  PersistenceConfig persistence_;
  std::shared_ptr<walship::DatabaseRestore> restore_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<const Bucket> bucket_;
  std::shared_ptr<const SnapshotStore> snapshots_;
};

class RuntimeStorage : public placement::ObjectPlacementStore,
                       public placement::ActorInventoryReader,
                       public ActorStateReader {
 public:
  // A reader with the embedded database restore.
  RuntimeStorage(std::shared_ptr<const Bucket> bucket, std::shared_ptr<const clock::Clock> clock);
  RuntimeStorage(const RuntimeStorage&) = delete;
  RuntimeStorage& operator=(const RuntimeStorage&) = delete;

  // As RuntimeStorageReader::with_persistence. REQUIRES: not yet shared.
  Status with_persistence(PersistenceConfig persistence, std::shared_ptr<const SnapshotStore> snapshots);

  const RuntimeStorageReader& reader() const { return reader_; }

  // The plan for `version` of the record's stream: "state version must be
  // positive" for 0, or the error of Ownership::stream.
  static Result<StateWriteTicket> write_plan(const Ownership& record, std::uint64_t version);

  boost::asio::awaitable<Result<std::optional<StoredOwnership>>> load_ownership(actor::ActorKey actor) const;

  // Stamps a fresh `mutation` on `record` (the caller keeps it, before the
  // returned work starts) and writes the record by compare-and-swap-or-match
  // under `expected` (none: the object must not exist). true: these bytes are
  // stored, also when the swap's answer was lost; false: another writer
  // changed the object, which is left as it is. Errors of the storage key,
  // the encoding and the bucket.
  boost::asio::awaitable<Result<bool>> write_ownership(Ownership& record, std::optional<std::int64_t> expected) const;

  // The current record when it still names `actor`, `lease`'s host ID and
  // session, and `owner_epoch`: "actor has no ownership" without a record,
  // "actor ownership changed" otherwise; load_ownership's errors.
  boost::asio::awaitable<Result<Ownership>> verify_ownership(actor::ActorKey actor, host_leases::HostLease lease,
                                                             std::uint64_t owner_epoch) const;

  // Activates an already owned actor: the newest snapshot of the record's
  // stream, resolved against `base` (load_acknowledged_snapshot), remembered.
  boost::asio::awaitable<Result<Activation>> acquire(Ownership record);

  // As RuntimeStorageReader::load_acknowledged_snapshot.
  boost::asio::awaitable<Result<std::optional<AcknowledgedSnapshot>>> load_acknowledged_snapshot(
      Ownership record, std::optional<AcknowledgedSnapshot> latest) const;

  // ---- Placement, inventory and state history: the reader's, unchanged -----

  boost::asio::awaitable<Result<std::optional<placement::ObjectPlacement>>> get_owner(actor::ActorKey actor) override;
  boost::asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey actor) override;
  boost::asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<StateInspection>>> inspect_state(
      actor::ActorKey actor, std::optional<std::uint64_t> version) override;
  boost::asio::awaitable<Result<ActorStateHistory>> state_history(actor::ActorKey actor,
                                                                  std::optional<std::uint64_t> before,
                                                                  std::uint64_t limit) override;

  // Records `record` as the local activation of its actor (replacing any
  // earlier one) and returns the activation.
  Activation remember(Ownership record, std::optional<AcknowledgedSnapshot> acknowledged);

  // The check before and after every snapshot write: the plan's actor must
  // be locally activated ("actor is not locally activated") under exactly
  // the plan's stream with a lease that expires after the clock's now ("actor
  // write authority expired or changed"). Errors of the object name, of
  // Ownership::stream and of the clock.
  Status authorize_write(const StateWriteTicket& plan) const;

  // Gives up the record of `actor` held by `host_id`'s `session_id`: the
  // lease's expires_at_ms becomes 0 and, with `seal`, `sealed` becomes true
  // and `base` the seal's snapshot. Nothing is written (success) without an
  // owner object, for another host or session, or for a lease already
  // released. Up to 3 attempts; when another writer changed the object every
  // time: "actor activation kept changing during release". The local
  // activation map is left as it is. The caller bounds it with a deadline.
  boost::asio::awaitable<Status> release(actor::ActorKey actor, std::string host_id, std::string session_id,
                                         std::optional<SealRequest> seal) const;

  // ---- Activation leases ----------------------------------------------------

  // The lease `request` asks for, expiring the clock's now plus its
  // duration: the duration rules of HostLeaseRequest::validate_duration,
  // "activation identity missing" for an empty host or session ID, the
  // clock's error, "lease expiration overflow" past 64 bits.
  Result<host_leases::HostLease> new_lease(const host_leases::HostLeaseRequest& request) const;

  // Takes `actor` over for the request's host session: a new record with
  // the session's lease and the next owner epoch, written by compare-and-
  // swap over the current record once its lease has expired. A usable hint
  // (sealed, stored, same actor and region, expired, another session)
  // stands in for the first read; `new_actor` without one skips the read.
  // What the previous owner acknowledged is loaded (after recovering its
  // stream when the record was not sealed) and becomes the new `base`. The
  // new stream is opened in the snapshot store, one "actor_activation_storage"
  // event is logged, and the activation is remembered locally. Refusals:
  // "previous owner lease is still active", "actor activation changed
  // concurrently" (the swap was lost), "activation session cannot be
  // reused", "ownership scope cannot change", "owner epoch overflow", and
  // the validation errors of the actor, the region and the duration.
  boost::asio::awaitable<Result<Activation>> register_activation(actor::ActorKey actor, std::string region,
                                                                 std::optional<OwnershipHint> hint, bool new_actor,
                                                                 host_leases::HostLeaseRequest request);

  // Renews the live lease of the session that holds the record, storing
  // `inventory` with it (nothing else changes). Refusals: "actor ownership
  // missing", "actor ownership changed", "expired activation cannot
  // renew", "activation route cannot change", "actor activation changed
  // concurrently"; "local ownership epoch changed" after the write when
  // the local activation is of another epoch.
  boost::asio::awaitable<Result<host_leases::HostLease>> renew_activation(
      actor::ActorKey actor, host_leases::ActivationInventory inventory, host_leases::HostLeaseRequest request);

  // ---- Snapshot publication -------------------------------------------------

  // Stores one encoded snapshot under `plan` and acknowledges it: write
  // authority, the bytes must be the plan's object and version ("write plan
  // does not match snapshot"), a parent must be stored with its digest
  // ("SQLite dependency missing"), then the upload is counted as started,
  // the bytes are put, authority is checked again, and the session's head
  // advances and the upload counts as finished. A failure after the count
  // started leaves started above finished for good.
  boost::asio::awaitable<Status> publish_snapshot(StateWriteTicket plan, payload::Bytes bytes);

  // The uploads of `session` so far; none before its first upload.
  std::optional<UploadHead> upload_head(const std::string& session) const;

  // ---- Session finish -------------------------------------------------------

  // The checkpoint of the record's session: its `base`, advanced to the
  // session's head when every upload of the session finished; "snapshot
  // uploads did not complete successfully" otherwise, or "conflicting
  // snapshot witnesses".
  Result<std::optional<storage::SnapshotRef>> upload_checkpoint(const Ownership& record) const;

  // Finishes the stream of the session's local activation of `actor` in the
  // snapshot store and returns its checkpoint: "actor is not locally
  // activated", "actor ownership changed" for another host or session, the
  // errors of upload_checkpoint, of the stream and of the store's finish.
  // The caller abandons it when `deadline` passes.
  boost::asio::awaitable<Result<std::optional<storage::SnapshotRef>>> finish_session(
      actor::ActorKey actor, std::string host_id, std::string session_id,
      std::chrono::steady_clock::time_point deadline) const;

  // A copy of the local activation of `storage_key`, if any.
  std::optional<Ownership> local_activation(const std::string& storage_key) const;

 private:
  // Replaces the lease of the local activation of `storage_key` when it is of
  // `epoch` ("local ownership epoch changed" otherwise); nothing without one.
  Status renew_local_lease(const std::string& storage_key, std::uint64_t epoch,
                           const host_leases::HostLease& lease);
  // Steps of publication under the upload heads lock.
  void count_upload_started(const std::string& session);
  Status acknowledge_upload(const std::string& session, const storage::SnapshotRef& ref);
  boost::asio::awaitable<Result<bool>> write_stamped(Ownership record, std::optional<std::int64_t> expected) const;

  RuntimeStorageReader reader_;

  mutable std::mutex activations_mutex_;
  std::unordered_map<std::string, Ownership> activations_;  // GUARDED_BY(activations_mutex_)

  // Session finish and snapshot publication keep their heads here.
  mutable std::mutex upload_heads_mutex_;
  std::unordered_map<std::string, UploadHead> upload_heads_;  // GUARDED_BY(upload_heads_mutex_)
};

}  // namespace ostrel::bucket::runtime
