// Activation leases: putting a host session's lease into an actor's
// ownership record, by takeover (register_activation) or renewal.
//
// The compare-and-swap on the owner object's generation is the only guard
// between hosts racing for one actor: one write wins, every other one sees
// the object changed. A takeover needs the previous lease to have expired
// by this host's clock, and carries forward what the previous owner
// acknowledged (after recovering its stream when it did not seal the record).
#include <chrono>
#include <limits>
#include <span>
#include <vector>

#include "bucket/runtime/runtime.hpp"
#include "core/log.hpp"
#include "placement/placement.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;
using host_leases::HostLease;
using host_leases::HostLeaseRequest;

namespace {

constexpr std::string_view kTarget = "ostrel::bucket::runtime::activation";
// The second attempt is reached only when the first used a hint and lost the write; a lost write
// after a real read ends the call at once.
constexpr int kRegistrationAttempts = 2;

using Instant = std::chrono::steady_clock::time_point;

Instant monotonic_now() { return std::chrono::steady_clock::now(); }

double ms_since(Instant start) {
  return std::chrono::duration<double, std::milli>(monotonic_now() - start).count();
}

bool same_session(const HostLease& lease, const HostLeaseRequest& request) {
  return lease.id == request.id && lease.session_id == request.session_id;
}

// The hint may stand in for the first read only when it is a stored, sealed
// record of this actor and region whose lease has expired and is not this
// session's own.
bool usable_hint(const OwnershipHint& hint, const actor::ActorKey& actor, std::string_view region,
                 const HostLeaseRequest& request, std::uint64_t now_ms) {
  const Ownership& record = hint.record;
  return record.sealed && hint.generation > 0 && record.actor == actor && record.region == region &&
         !record.lease.is_live(now_ms) && !same_session(record.lease, request);
}

// Milliseconds spent in the steps of one registration; a step that did not
// run has none and is left out of the event.
struct RegistrationTimes {
  std::optional<double> ownership_read_ms;
  std::optional<double> ownership_cas_ms;
  std::optional<double> stream_open_ms;
  std::optional<double> session_recovery_ms;
  std::optional<double> snapshot_load_ms;
};

// Sums over attempts: a snapshot load of 12 ms for the hint and 8 ms on the retry is logged as 20.
void add_time(std::optional<double>& slot, double ms) { slot = slot.value_or(0.0) + ms; }

void log_activation(const actor::ActorKey& actor, const HostLeaseRequest& request, bool new_actor,
                    const RegistrationTimes& times, Instant write_start, Instant start) {
  if (!log::enabled(log::Level::info, kTarget)) return;
  std::vector<log::Field> fields{
      {"event", "actor_activation_storage"}, {"project_id", actor.project_id},
      {"actor_name", actor.actor_name},      {"actor_id", actor.actor_id},
      {"host_id", request.id},               {"session_id", request.session_id},
      {"new_actor", new_actor},
  };
  const std::pair<const char*, const std::optional<double>*> optional_times[] = {
      {"ownership_read_ms", &times.ownership_read_ms}, {"ownership_cas_ms", &times.ownership_cas_ms},
      {"stream_open_ms", &times.stream_open_ms},       {"session_recovery_ms", &times.session_recovery_ms},
      {"snapshot_load_ms", &times.snapshot_load_ms},
  };
  for (const auto& [name, value] : optional_times) {
    if (value->has_value()) fields.emplace_back(name, **value);
  }
  // Measured up to this moment, so it covers the ownership write and the opening of the stream,
  // while ownership_cas_ms covers the write alone.
  fields.emplace_back("ownership_write_ms", ms_since(write_start));
  fields.emplace_back("duration_ms", ms_since(start));
  log::write(log::Level::info, kTarget, "actor activation storage", std::span(fields.data(), fields.size()));
}

}  // namespace

// Counts the expiry from the clock at the time of the call: at 1000000 with a duration of 30000
// the lease ends at 1030000. Empty ids are refused because same_session tells owners apart by
// these two.
Result<HostLease> RuntimeStorage::new_lease(const HostLeaseRequest& request) const {
  TRY(request.validate_duration());
  if (request.id.empty() || request.session_id.empty()) {
    return fail("activation identity missing", ErrorKind::invalid_input);
  }
  const std::uint64_t now_ms = TRY(reader_.clock()->now_ms());
  // Compares with the room left instead of adding first, which could wrap to a small expiry. With
  // 10 ms of room, a duration of 10 passes and 11 fails.
  if (request.duration_ms > std::numeric_limits<std::uint64_t>::max() - now_ms) {
    return fail("lease expiration overflow", ErrorKind::invalid_input);
  }
  return HostLease{request.id, request.session_id, request.route, now_ms + request.duration_ms};
}

// Reads, checks and loads before it writes, so a failure in those steps leaves the ownership
// record as it was.
asio::awaitable<Result<Activation>> RuntimeStorage::register_activation(actor::ActorKey actor, std::string region,
                                                                        std::optional<OwnershipHint> hint,
                                                                        bool new_actor, HostLeaseRequest request) {
  CO_TRY_VOID(actor.validate());
  CO_TRY_VOID(placement::validate_region(region));
  CO_TRY_VOID(request.validate_duration());
  const Instant start = monotonic_now();
  CO_TRY(const std::uint64_t now_ms, reader_.clock()->now_ms());
  // An unusable hint is dropped without an error; the record is then read or, for a new actor,
  // taken as absent.
  if (hint && !usable_hint(*hint, actor, region, request, now_ms)) hint.reset();

  RegistrationTimes times;
  for (int attempt = 0; attempt < kRegistrationAttempts; ++attempt) {
    // Only the first attempt uses the hint. After a lost write the record is read afresh, even for
    // a new actor, because `hint` still holds a value.
    const bool with_hint = attempt == 0 && hint.has_value();
    // 1. The current record: the hint's, absent for a new actor, or read.
    std::optional<StoredOwnership> current;
    if (with_hint) {
      current = StoredOwnership{hint->record, hint->generation};
    } else if (!(new_actor && !hint)) {
      const Instant read_start = monotonic_now();
      CO_TRY(current, co_await load_ownership(actor));
      add_time(times.ownership_read_ms, ms_since(read_start));
    }

    // 2-3. May this session take it over, and what did its owner acknowledge?
    std::optional<AcknowledgedSnapshot> acknowledged;
    if (current) {
      const Ownership& record = current->record;
      if (!PersistenceConfig::same_backend(record.persistence, reader_.persistence())) {
        co_return fail("actor persistence configuration changed; an explicit state migration is required",
                       ErrorKind::conflict);
      }
      if (record.actor != actor || record.region != region) {
        co_return fail("ownership scope cannot change", ErrorKind::conflict);
      }
      if (same_session(record.lease, request)) {
        co_return fail("activation session cannot be reused", ErrorKind::conflict);
      }
      // The clock is read again because loading the record took time; a lease that was live at the
      // start may have expired by now.
      CO_TRY(const std::uint64_t checked_ms, reader_.clock()->now_ms());
      if (record.lease.is_live(checked_ms)) co_return fail("previous owner lease is still active", ErrorKind::conflict);

      const Instant load_start = monotonic_now();
      if (record.sealed) {
        CO_TRY(acknowledged, co_await load_acknowledged_snapshot(record, std::nullopt));
        add_time(times.snapshot_load_ms, ms_since(load_start));
      } else {
        CO_TRY(storage::StateStream previous, record.stream());
        // Without a seal the record may lag behind its stream, so the newest recovered snapshot is
        // handed to the load as well. Finding none is no error: `latest` stays empty, as for a
        // sealed record.
        CO_TRY(std::optional<StoredSnapshot> recovered, co_await reader_.snapshots()->recover(std::move(previous)));
        std::optional<AcknowledgedSnapshot> latest;
        if (recovered) {
          CO_TRY(AcknowledgedSnapshot decoded,
                 state_transport::decode_snapshot(std::move(recovered->key), std::move(recovered->bytes)));
          latest = std::move(decoded);
        }
        CO_TRY(acknowledged, co_await load_acknowledged_snapshot(record, std::move(latest)));
        add_time(times.session_recovery_ms, ms_since(load_start));
      }
    }

    // 4. The new record.
    Ownership next;
    // Made only after the recovery, so a slow load does not eat into the new lease's duration.
    CO_TRY(next.lease, new_lease(request));
    next.actor = actor;
    next.region = region;
    next.persistence = reader_.persistence();
    if (acknowledged) next.base = acknowledged->ref;
    if (current) {
      // The new epoch must be higher than the previous owner's; at the maximum, adding 1 would
      // wrap to 0.
      if (current->record.epoch == std::numeric_limits<std::uint64_t>::max()) {
        co_return fail("owner epoch overflow", ErrorKind::conflict);
      }
      next.epoch = current->record.epoch + 1;
    } else {
      next.epoch = 1;
    }

    // 5. The compare-and-swap that decides between racing hosts.
    const Instant write_start = monotonic_now();
    // Stays empty when there is no current record. Otherwise it is the generation the checks above
    // were made on, so a record changed since then makes the write fail instead of being
    // overwritten.
    std::optional<std::int64_t> expected;
    if (current) expected = current->generation;
    CO_TRY(const bool written, co_await write_ownership(next, expected));
    if (!written) {
      // A lost write here may only mean that the hint was out of date, so everything is redone
      // from the stored record.
      if (with_hint) continue;
      co_return fail("actor activation changed concurrently", ErrorKind::conflict);
    }
    times.ownership_cas_ms = ms_since(write_start);

    // 7. Open the new stream; the record stays written when this fails.
    const Instant open_start = monotonic_now();
    CO_TRY(storage::StateStream stream, next.stream());
    // Runs only after the write is won, so a losing host starts no stream. If it fails, the stored
    // lease still names this session: a later call that reads the record is refused for the same
    // session, and for another one until the lease expires.
    CO_TRY_VOID(co_await reader_.snapshots()->start(std::move(stream)));
    times.stream_open_ms = ms_since(open_start);

    log_activation(actor, request, new_actor, times, write_start, start);
    co_return remember(std::move(next), std::move(acknowledged));
  }
  co_return fail("actor activation changed concurrently", ErrorKind::conflict);
}

// Extends the lease in the stored record first and in the local entry last, keeping the epoch and
// base. The write is tied to the generation just read, so a takeover in between makes it fail.
asio::awaitable<Result<HostLease>> RuntimeStorage::renew_activation(actor::ActorKey actor,
                                                                    host_leases::ActivationInventory inventory,
                                                                    HostLeaseRequest request) {
  CO_TRY(std::optional<StoredOwnership> stored, co_await load_ownership(actor));
  if (!stored) co_return fail("actor ownership missing", ErrorKind::not_found);
  Ownership& record = stored->record;
  if (record.actor != actor || !same_session(record.lease, request)) {
    co_return fail("actor ownership changed", ErrorKind::conflict);
  }
  CO_TRY(const std::uint64_t now_ms, reader_.clock()->now_ms());
  // Once the lease has expired another host may already be taking the actor over, so the session
  // cannot revive it.
  if (!record.lease.is_live(now_ms)) co_return fail("expired activation cannot renew", ErrorKind::conflict);
  if (record.lease.route != request.route) co_return fail("activation route cannot change", ErrorKind::conflict);

  CO_TRY(record.lease, new_lease(request));
  record.inventory = std::move(inventory);
  CO_TRY(const bool written, co_await write_ownership(record, stored->generation));
  if (!written) co_return fail("actor activation changed concurrently", ErrorKind::conflict);
  // Comes after the stored write, so the local entry is not extended before the record is. If this
  // step fails, the stored lease has already been extended.
  CO_TRY_VOID(renew_local_lease(actor.storage_key(), record.epoch, record.lease));
  co_return std::move(record.lease);
}

// No local entry means there is nothing to update and counts as success. An entry with another
// epoch belongs to a different ownership, so this lease must not overwrite it.
Status RuntimeStorage::renew_local_lease(const std::string& storage_key, std::uint64_t epoch,
                                         const HostLease& lease) {
  std::lock_guard lock(activations_mutex_);
  auto found = activations_.find(storage_key);
  if (found == activations_.end()) return {};
  if (found->second.epoch != epoch) return fail("local ownership epoch changed", ErrorKind::conflict);
  found->second.lease = lease;
  return {};
}

}  // namespace ostrel::bucket::runtime
