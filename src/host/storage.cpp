/*
 * Gives one actor host its storage access, with each operation gated on a lease whose safe window
 * is tracked locally. Registration obtains or renews the lease, moves the window forward and, the
 * first time, parks the activation that acquire_actor later hands out. Storage operations check
 * scope and window on entry, and those that return ownership, state or a write ticket check the
 * window again before they do. Shutdown closes writes, drains snapshots, fences the session for
 * good and then releases ownership. Separately, a background task keeps the storage token fresh in
 * a shared cell from which request headers are built.
 */
#include "host/storage.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"

namespace ostrel::host {

namespace asio = boost::asio;
using bucket::runtime::Ownership;
using host_leases::HostLease;
using Instant = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kStorageTarget = "ostrel::host::storage";
// Total time unregister() gives finish(). The snapshot drain must stop kDrainReserve before this
// runs out, so that the ownership release still has time.
constexpr std::chrono::seconds kUnregisterBudget{25};

Error permanently_fenced() { return Error("host session is permanently fenced", ErrorKind::permission_denied); }
Error no_live_lease() { return Error("host session has no confirmed live lease", ErrorKind::permission_denied); }
Error identity_missing() { return Error("host actor identity missing", ErrorKind::invalid_input); }
Error ownership_changed() { return Error("actor ownership changed", ErrorKind::conflict); }

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Only the id and session count, so a renewed lease that differs in other fields still has the
// same holder.
bool same_holder(const HostLease& a, const HostLease& b) { return a.id == b.id && a.session_id == b.session_id; }

ActorActivation acquisition_of(bucket::runtime::Activation activation) {
  return ActorActivation{std::move(activation.snapshot), activation.placement.owner_epoch,
                         activation.placement.acknowledged_state_version};
}

}  // namespace

HostStorage::HostStorage(HostStorageServices services) : services_(std::move(services)) {
  // monotonic_now() calls the clock without testing it, so an absent one is filled in here.
  if (!services_.monotonic) services_.monotonic = [] { return std::chrono::steady_clock::now(); };
}

HostStorage& HostStorage::with_activation(bool new_actor, std::optional<bucket::runtime::OwnershipHint> hint) {
  // Both values are read only by a registration made while no lease is held, so they must be set
  // before the first one; renewals ignore them.
  new_actor_ = new_actor;
  hint_ = std::move(hint);
  return *this;
}

Instant HostStorage::monotonic_now() const { return services_.monotonic(); }

// ---- The lease fence --------------------------------------------------------

Status HostStorage::ensure_authority() {
  // The gate for storage work. A cancelled session is refused first, then a host whose lease was
  // never confirmed (unavailable, so distinct from a lost lease), then one whose window has ended
  // or whose writes are closed.
  if (services_.session.is_cancelled()) return std::unexpected(permanently_fenced());
  std::lock_guard lock(fence_mutex_);
  // Read under the lock, so that time spent waiting for the mutex counts against the window.
  const Instant now = monotonic_now();
  if (!fence_.safe_until) return fail("host lease is not confirmed yet", ErrorKind::unavailable);
  // The end of the window is exclusive: with safe_until at 100 s, a call at exactly 100 s fences.
  // The flag is never cleared, so a later renewal cannot reopen the session.
  if (now >= *fence_.safe_until) fence_.fenced = true;
  if (fence_.fenced || fence_.writes_closed) return std::unexpected(no_live_lease());
  return {};
}

Status HostStorage::registration_check(Instant at) {
  // For callers that do not hold fence_mutex_. The _locked variant requires it held, which lets
  // register_locked check and then move the window in one critical section.
  std::lock_guard lock(fence_mutex_);
  return registration_check_locked(at);
}

Status HostStorage::registration_check_locked(Instant at) {
  // With no window yet, a first registration may go ahead unless finish() has already fenced the
  // session. writes_closed is deliberately not consulted in this method: the lease can still be
  // renewed while shutdown drains snapshots.
  if (!fence_.safe_until) {
    if (fence_.fenced) return std::unexpected(permanently_fenced());
    return {};
  }
  if (at >= *fence_.safe_until) fence_.fenced = true;
  if (fence_.fenced) return std::unexpected(no_live_lease());
  return {};
}

Status HostStorage::check_scope(const actor::ActorKey& actor, const std::string& host_id) {
  TRY(actor.validate());
  // When the services name no actor, any valid key passes this test; the host id must match in
  // either case.
  if (services_.actor && actor != *services_.actor) return fail("actor identity mismatch", ErrorKind::invalid_input);
  if (host_id != services_.host_id) return fail("host storage scope mismatch", ErrorKind::invalid_input);
  return ensure_authority();
}

std::optional<HostLease> HostStorage::lease_copy() const {
  // Returns a copy, so that no caller holds the mutex across a suspension.
  std::lock_guard lock(lease_mutex_);
  return lease_;
}

Result<HostLease> HostStorage::held_lease() const {
  // Does not look at the fence. Callers have passed check_scope() just before and call
  // ensure_authority() again before they return their result.
  std::optional<HostLease> lease = lease_copy();
  if (!lease) return fail("host lease missing", ErrorKind::not_found);
  return *std::move(lease);
}

Result<HostLease> HostStorage::current_lease() {
  // Unlike held_lease(), this refuses a lease whose safe window has ended, even though lease_
  // still holds it.
  TRY(ensure_authority());
  std::optional<HostLease> lease = lease_copy();
  if (!lease) return fail("activation lease missing", ErrorKind::not_found);
  return *lease;
}

void HostStorage::notify_observer() {
  if (!services_.observer || !services_.executor) return;
  // The closed flag is tested and the task spawned under one lock. close_notifications() sets the
  // flag under the same lock, so no task can slip in after its drain begins.
  std::lock_guard lock(notifications_mutex_);
  if (notifications_closed_) return;
  // Nobody waits for the outcome; finish waits for the task.
  notifications_.spawn(services_.executor,
                       [](std::shared_ptr<StorageObserver> observer) -> asio::awaitable<void> {
                         // The observer is a parameter rather than a capture: the lambda object is
                         // gone when this statement ends, while a parameter lives in the
                         // coroutine's frame.
                         co_await observer->inventory_changed();
                       }(services_.observer),
                       "inventory notification");
}

asio::awaitable<void> HostStorage::close_notifications(std::chrono::steady_clock::time_point deadline) {
  {
    // The scope ends before the drain is awaited, so a concurrent notify_observer() returns at
    // once instead of blocking on the mutex.
    std::lock_guard lock(notifications_mutex_);
    notifications_closed_ = true;
  }
  // Never past the caller's deadline: the process's shutdown budget holds
  // the lease renewal's stop after it.
  const auto left = std::max(deadline - monotonic_now(), std::chrono::steady_clock::duration::zero());
  // The shorter of the two limits wins. A deadline already past gives zero rather than a negative
  // duration.
  const auto bound = std::min<std::chrono::steady_clock::duration>(kNotificationDrain, left);
  const std::vector<std::string> cut = co_await notifications_.drain(bound);
  for (const std::string& label : cut) {
    log::warn(kStorageTarget, "inventory notification cut short at shutdown", {{"task", label}});
  }
}

// ---- ActorStorage -----------------------------------------------------------

asio::awaitable<Result<ActorActivation>> HostStorage::acquire_actor(actor::ActorKey actor, HostId host) {
  // The first call after registration normally takes the activation parked by register_locked()
  // and touches no storage. Later calls load the stored ownership record, check it against the
  // held lease and acquire through it.
  CO_TRY_VOID(check_scope(actor, host.value));
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) {
      ActorActivation pending = std::move(*pending_);
      // Moving out of an optional leaves it engaged, so without the reset a second call would
      // return a moved-from activation.
      pending_.reset();
      co_return pending;
    }
  }
  CO_TRY(const HostLease lease, held_lease());
  CO_TRY(std::optional<bucket::runtime::StoredOwnership> stored, co_await services_.runtime->load_ownership(actor));
  if (!stored) co_return fail("actor has no ownership", ErrorKind::not_found);
  const Ownership& record = stored->record;
  // The stored record must name this actor, this region and the current lease holder. Any
  // difference is reported as a conflict, before anything is acquired.
  if (record.actor != actor || record.region != services_.region || !same_holder(record.lease, lease)) {
    co_return std::unexpected(ownership_changed());
  }
  CO_TRY(bucket::runtime::Activation activation, co_await services_.runtime->acquire(std::move(stored->record)));
  // The window may have ended during the awaits above, so an activation obtained too late is not
  // handed out.
  CO_TRY_VOID(ensure_authority());
  co_return acquisition_of(std::move(activation));
}

asio::awaitable<Status> HostStorage::verify_actor_ownership(actor::ActorKey actor, HostId host,
                                                            std::uint64_t owner_epoch) {
  // Asks the runtime to confirm the record for this lease and epoch. Success also requires that
  // the window is still open once the answer has arrived.
  CO_TRY_VOID(check_scope(actor, host.value));
  CO_TRY(HostLease lease, current_lease());
  CO_TRY(Ownership verified, co_await services_.runtime->verify_ownership(actor, std::move(lease), owner_epoch));
  (void)verified;  // only its existence under this lease and epoch matters
  co_return ensure_authority();
}

asio::awaitable<Result<StoredState>> HostStorage::load_actor_state(actor::ActorKey actor, HostId host,
                                                                   std::uint64_t owner_epoch) {
  // The ownership is verified first, and the verified record is what the acquire uses. An
  // activation without a snapshot yields empty bytes together with its acknowledged version.
  CO_TRY_VOID(check_scope(actor, host.value));
  CO_TRY(HostLease lease, held_lease());
  CO_TRY(Ownership record, co_await services_.runtime->verify_ownership(actor, std::move(lease), owner_epoch));
  CO_TRY(bucket::runtime::Activation activation, co_await services_.runtime->acquire(std::move(record)));
  CO_TRY_VOID(ensure_authority());
  co_return StoredState{activation.placement.acknowledged_state_version,
                        activation.snapshot ? std::move(*activation.snapshot) : payload::Bytes{}};
}

asio::awaitable<Result<SqliteRestore>> HostStorage::read_sqlite(actor::ActorKey actor, payload::Bytes snapshot) {
  // The method takes no host id, so the host's own is passed: only the actor and the fence can
  // fail this check.
  CO_TRY_VOID(check_scope(actor, services_.host_id));
  CO_TRY(const state_log::StateSnapshot decoded, state_log::StateSnapshot::decode(snapshot));
  // Version and epoch come from the decoded snapshot itself, not from the caller, so the name
  // belongs to the history these bytes describe.
  CO_TRY(std::string object, storage::snapshot_object_name(actor, decoded.state_version,
                                                           storage::owner_nonce(decoded.owner_epoch)));
  CO_TRY(bucket::RestoredHistory history,
         co_await services_.runtime->reader().snapshots()->restore(std::move(object), std::move(snapshot)));
  co_return SqliteRestore{std::move(history.sqlite.files), history.sqlite.txid};
}

asio::awaitable<Result<StateWriteTicket>> HostStorage::prepare_state_write(actor::ActorKey actor, HostId host,
                                                                           std::uint64_t owner_epoch,
                                                                           std::uint64_t state_version) {
  // Plans the write that follows state_version from the local activation, without suspending: a
  // caller at version 7 gets a ticket for version 8.
  CO_TRY_VOID(check_scope(actor, host.value));
  CO_TRY(const HostLease lease, held_lease());
  // Adding one to the maximum would wrap to version 0, so it is refused before the plan is made.
  if (state_version == std::numeric_limits<std::uint64_t>::max()) {
    co_return fail("state version overflow", ErrorKind::invalid_input);
  }
  const std::optional<Ownership> record = services_.runtime->local_activation(actor.storage_key());
  if (!record) co_return fail("actor is not locally activated", ErrorKind::permission_denied);
  // A local activation left from another lease session or another epoch must not yield a ticket.
  if (!same_holder(record->lease, lease) || record->epoch != owner_epoch) {
    co_return std::unexpected(ownership_changed());
  }
  CO_TRY(StateWriteTicket plan, bucket::runtime::RuntimeStorage::write_plan(*record, state_version + 1));
  CO_TRY_VOID(ensure_authority());
  co_return plan;
}

// ---- HostLeaseRegistry ------------------------------------------------------

asio::awaitable<Result<HostLease>> HostStorage::register_with_inventory(
    host_leases::HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
    std::optional<std::vector<host_leases::ActorQueueInventory>> inventory) {
  if (request.id != services_.host_id || request.session_id != services_.session_id) {
    co_return fail("host lease scope mismatch", ErrorKind::invalid_input);
  }
  // The permit is held until register_locked() completes, so registrations run one at a time. Two
  // overlapping first calls would otherwise both find no lease and both register.
  async::Semaphore::Permit permit = co_await registration_permit_.acquire();
  co_return co_await register_locked(std::move(request), std::move(residents), std::move(inventory));
}

asio::awaitable<Result<HostLease>> HostStorage::register_locked(
    host_leases::HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
    std::optional<std::vector<host_leases::ActorQueueInventory>> inventory) {
  // Taken before the request is sent. The safe window is counted from here, so a slow response
  // shortens it and never lengthens it.
  const Instant start = monotonic_now();
  CO_TRY_VOID(registration_check(start));
  if (!services_.actor) co_return std::unexpected(identity_missing());
  const actor::ActorKey& actor = *services_.actor;
  // Residents may be absent, empty or exactly this one actor; a second entry is refused even if it
  // repeats the same key.
  if (residents && (residents->size() > 1 || (residents->size() == 1 && residents->front() != actor))) {
    co_return fail("resident actor scope mismatch", ErrorKind::invalid_input);
  }
  if (inventory) {
    for (const host_leases::ActorQueueInventory& entry : *inventory) {
      if (entry.actor != actor) co_return fail("inventory actor scope mismatch", ErrorKind::invalid_input);
    }
  }
  host_leases::ActivationInventory activation_inventory =
      host_leases::activation_inventory_for(actor, residents, inventory);

  // Saved now because the request is moved into the runtime call, and the window is computed after
  // it.
  const std::uint64_t duration_ms = request.duration_ms;
  HostLease lease;
  // No stored lease means a first registration, which activates the actor; otherwise the existing
  // activation is renewed. lease_ is set only after the fence check below, so a registration
  // refused there leaves it empty.
  if (!lease_copy()) {
    CO_TRY(bucket::runtime::Activation activation,
           co_await services_.runtime->register_activation(actor, services_.region, hint_, new_actor_,
                                                           std::move(request)));
    lease = activation.placement.lease;
    // Parked for acquire_actor(), which takes it once.
    std::lock_guard lock(pending_mutex_);
    pending_ = acquisition_of(std::move(activation));
  } else {
    CO_TRY(lease, co_await services_.runtime->renew_activation(actor, std::move(activation_inventory),
                                                               std::move(request)));
  }

  {
    const Instant now = monotonic_now();
    std::lock_guard lock(fence_mutex_);
    // Checked again because the old window may have ended, or finish() may have fenced, while the
    // call was in flight. With the old window ending at 100 s, a renewal answered at 101 s is
    // refused.
    CO_TRY_VOID(registration_check_locked(now));
    const auto margin = static_cast<std::uint64_t>(kSafetyMargin.count());
    // For example, with a start at 100 s, a duration of 30 s and a margin of 5 s, the window ends
    // at 125 s. A duration no longer than the margin ends it at the start itself, which the next
    // test rejects.
    const Instant candidate = start + std::chrono::milliseconds(duration_ms > margin ? duration_ms - margin : 0);
    if (candidate <= now) {
      // A response that late fences the session for good; it is not merely a failed attempt to be
      // repeated.
      fence_.fenced = true;
      co_return fail("host lease response arrived after the safe lease window", ErrorKind::timed_out);
    }
    fence_.safe_until = candidate;
  }
  {
    std::lock_guard lock(lease_mutex_);
    lease_ = lease;
  }
  notify_observer();
  co_return lease;
}

asio::awaitable<Status> HostStorage::unregister(std::string host_id, std::string session_id) {
  // Both ids must match, so a call for an earlier session of the same host cannot shut this one
  // down.
  if (host_id != services_.host_id || session_id != services_.session_id) {
    co_return fail("host lease scope mismatch", ErrorKind::invalid_input);
  }
  co_return co_await finish(monotonic_now() + kUnregisterBudget);
}

// ---- Shutdown ---------------------------------------------------------------

asio::awaitable<Status> HostStorage::finish(Instant deadline) {
  // The order matters: let the current snapshot write end, close writes, drain, fence, release,
  // then close notifications. A failed drain does not stop the sequence, and the status returned
  // is that of the release alone.
  const Instant start = monotonic_now();
  if (!services_.actor) {
    co_await close_notifications(deadline);
    co_return std::unexpected(identity_missing());
  }
  const actor::ActorKey actor = *services_.actor;
  // The wait for the permit and the drain share this earlier deadline. With 25 s in all and a
  // reserve of 5 s, they would have to end by 20 s.
  const Instant drain_deadline = deadline - kDrainReserve;
  auto left_until = [this](Instant at) { return std::max(at - monotonic_now(), Instant::duration::zero()); };
  // Whether a step failed because its deadline cut it short: the time-out
  // itself, or the error a cancelled lower layer returned in its place.
  auto abandoned = [this](const Error& error, Instant at) {
    return error.is(ErrorKind::timed_out) || monotonic_now() >= at;
  };

  // A snapshot write under way or queued gets the permit first and so is
  // counted (and acknowledged) before the drain reads the counts; one that
  // outlives the wait is refused at its check after the store.
  std::optional<async::Semaphore::Permit> permit = persistence_permit_.try_acquire();
  // The immediate attempt above takes a free permit even when no time is left. If this wait times
  // out, shutdown goes on without the permit.
  if (!permit) {
    Result<async::Semaphore::Permit> waited =
        co_await async::with_timeout(left_until(drain_deadline), persistence_permit_.acquire());
    if (waited) permit = std::move(*waited);
  }
  {
    std::lock_guard lock(fence_mutex_);
    // Refuses new storage work through ensure_authority() while leaving lease renewal possible, so
    // the lease need not lapse during the drain.
    fence_.writes_closed = true;
  }
  permit.reset();  // later writes fail at their first check instead of waiting

  Result<std::optional<storage::SnapshotRef>> drained = co_await async::with_timeout(
      left_until(drain_deadline),
      services_.runtime->finish_session(actor, services_.host_id, services_.session_id, drain_deadline));
  // Errors caused by the deadline are given one uniform time-out error, whichever layer reported
  // them.
  if (!drained && abandoned(drained.error(), drain_deadline)) {
    drained = fail("snapshot drain timed out", ErrorKind::timed_out);
  }
  if (!drained) {
    log::warn(kStorageTarget, "clean session shutdown deferred to recovery", {{"error", drained.error()}});
  }
  const Instant release_start = monotonic_now();
  const double storage_time = ms_between(start, release_start);
  {
    std::lock_guard lock(fence_mutex_);
    // Set before the release, so a renewal still in flight fails its second check and cannot
    // extend the window of a session being given up.
    fence_.fenced = true;
  }

  std::optional<bucket::runtime::SealRequest> seal;
  // A seal is requested only after a successful drain. The drained reference may itself be empty,
  // which differs from passing no seal at all.
  if (drained) seal = bucket::runtime::SealRequest{*drained};
  Status released = co_await async::with_timeout(
      left_until(deadline),
      services_.runtime->release(actor, services_.host_id, services_.session_id, std::move(seal)));
  if (!released && abandoned(released.error(), deadline)) {
    released = fail("ownership release timed out", ErrorKind::timed_out);
  }
  // Must come before the close below, after which notify_observer() does nothing.
  if (released) notify_observer();
  co_await close_notifications(deadline);

  if (log::enabled(log::Level::info, kStorageTarget)) {
    // Read after the notifications have closed, so release_ms includes that wait as well as the
    // release.
    const Instant end = monotonic_now();
    std::vector<log::Field> fields{
        {"event", "host_storage_shutdown"},
        {"sealed", drained.has_value() && released.has_value()},
        {"released", released.has_value()},
    };
    if (!released) fields.emplace_back("error", released.error());
    fields.emplace_back("storage_ms", storage_time);
    fields.emplace_back("release_ms", ms_between(release_start, end));
    fields.emplace_back("duration_ms", ms_between(start, end));
    log::write(log::Level::info, kStorageTarget, "host storage shutdown", std::span(fields.data(), fields.size()));
  }
  co_return released;
}

// ---- Storage credentials ------------------------------------------------------

namespace detail {

// The storage token shared by the refresh task, which replaces it, and headers(), which reads it.
// Each side owns the cell through a shared pointer, so neither depends on the other's lifetime.
struct CredentialCell {
  explicit CredentialCell(std::optional<bucket::StorageToken> t) : token(std::move(t)) {}

  mutable std::shared_mutex mu;
  std::optional<bucket::StorageToken> token;  // GUARDED_BY(mu)

  std::optional<std::uint64_t> expiry() const {
    std::shared_lock lock(mu);
    // With no token there is no storage expiry, and refresh_wait() goes by the host token alone.
    if (!token) return std::nullopt;
    return token->expires_at_ms;
  }
  void replace(std::optional<bucket::StorageToken> fresh) {
    std::unique_lock lock(mu);
    // An empty value is stored too; headers() then fails as unauthenticated until a later refresh
    // brings a token.
    token = std::move(fresh);
  }
};

}  // namespace detail

namespace {

// The outermost message of an error, without the causes beneath it.
std::string outermost_message(const Error& error) {
  std::vector<std::string> contexts = error.contexts();
  return contexts.empty() ? error.message() : contexts.front();
}

// What a header value may hold: a tab, or any byte from the space up other
// than DEL.
bool header_value_byte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte != 0x7F); }

std::string fresh_credentials_tag() {
  // One counter for the whole process, so each call yields a different tag. Relaxed order suffices
  // because only the uniqueness of the number matters, not its order with other memory.
  static std::atomic<std::uint64_t> counter{0};
  return "host-credentials-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

asio::awaitable<void> refresh_credentials(std::shared_ptr<detail::CredentialCell> cell,
                                          std::shared_ptr<control_plane::client::ControlPlaneClient> client,
                                          std::shared_ptr<const clock::Clock> clock, async::CancellationToken shutdown) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // Recomputed on every turn from the current expiries. After a failed refresh they may be
    // unchanged and already due, and the minimum wait then paces the retries.
    const std::chrono::milliseconds wait =
        HostCredentials::refresh_wait(clock->now_ms(), client->token_expiry(), cell->expiry());
    async::Deadline due(executor, async::now(executor) + wait);
    // Index 0 is the shutdown token, which ends the task; otherwise the wait has elapsed.
    if ((co_await async::select(shutdown, due)).index() == 0) co_return;
    // The client installs the replacement host token before it returns, so
    // the storage token placed here always came with the host token in use.
    Result<std::optional<bucket::StorageToken>> fresh =
        co_await async::with_cancel(shutdown, client->refresh_storage_access());
    // An error during shutdown is expected and ends the task without a warning.
    if (!fresh && shutdown.is_cancelled()) co_return;
    if (fresh) {
      cell->replace(std::move(*fresh));
    } else {
      // The cell is left untouched, so requests keep using the previous token while the loop tries
      // again.
      log::warn(kStorageTarget, "could not refresh host storage credentials",
                {{"error", outermost_message(fresh.error())}});
    }
  }
}

}  // namespace

// The task receives the cell and the client but no pointer to the HostCredentials object. It
// therefore does not keep that object alive, and the destructor can run and abort it.
std::shared_ptr<HostCredentials> HostCredentials::create(HostCredentialsServices services) {
  auto cell = std::make_shared<detail::CredentialCell>(std::move(services.token));
  std::shared_ptr<const clock::Clock> clock =
      services.clock ? std::move(services.clock) : std::make_shared<const clock::SystemClock>();
  // It runs for the host's life and ends with its token.
  async::TaskHandle<void> refresh = async::spawn(
      services.executor, refresh_credentials(cell, services.client, std::move(clock), std::move(services.shutdown)));
  return std::shared_ptr<HostCredentials>(
      new HostCredentials(std::move(cell), std::move(services.client), std::move(refresh)));
}

// Aborts without waiting for the task to end; a caller that needs it gone must await stop() first.
HostCredentials::~HostCredentials() { refresh_.abort(); }

asio::awaitable<void> HostCredentials::stop(std::chrono::steady_clock::duration bound) {
  // Does not cancel the shutdown token itself. Unless that token is already cancelled, the loop
  // keeps running and this waits the whole bound before aborting.
  if (refresh_.is_finished()) co_return;
  (void)co_await async::with_timeout(bound, refresh_.join());
  if (refresh_.is_finished()) co_return;
  log::warn(kStorageTarget, "storage credential refresh cut short at shutdown");
  // The join after the abort makes sure the task has ended when stop() returns.
  refresh_.abort();
  (void)co_await refresh_.join();
}

// Waits until kRefreshAhead before the earlier of the two expiries, within the minimum and
// maximum. With now at 1,000,000 ms, 60,000 ms ahead and expiries at 1,300,000 and 1,500,000, the
// wait is 240,000 ms before clamping.
std::chrono::milliseconds HostCredentials::refresh_wait(const Result<std::uint64_t>& now_ms,
                                                        const Result<std::uint64_t>& host_token_expiry_ms,
                                                        std::optional<std::uint64_t> storage_expiry_ms) {
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  const auto ahead = static_cast<std::uint64_t>(kRefreshAhead.count());
  // An unreadable clock counts as the end of time, so everything looks due and the minimum wait
  // results.
  const std::uint64_t now = now_ms ? *now_ms : kEnd;
  // An unreadable host expiry counts as due now, which also leads to the minimum wait.
  std::uint64_t due = host_token_expiry_ms ? *host_token_expiry_ms : now;
  if (storage_expiry_ms) due = std::min(due, *storage_expiry_ms);
  // Saturates instead of wrapping; a wrapped sum would be small and make the wait far too long.
  const std::uint64_t from = now > kEnd - ahead ? kEnd : now + ahead;
  // The values are unsigned, so a due time already passed must become zero before the subtraction.
  const std::uint64_t wait = due > from ? due - from : 0;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(wait, static_cast<std::uint64_t>(kMinimumWait.count()),
                                                             static_cast<std::uint64_t>(kMaximumWait.count())));
}

asio::awaitable<Result<google::AuthHeaders>> HostCredentials::headers() const {
  std::string value;
  {
    // The token is copied under the shared lock and checked after it is released, so a refresh is
    // held up only briefly.
    std::shared_lock lock(cell_->mu);
    if (!cell_->token) co_return fail("GCS credentials missing", ErrorKind::unauthenticated);
    value = "Bearer " + cell_->token->access_token.reveal();
  }
  // A line break or other control byte in the token would make a malformed header, so the value is
  // refused here as invalid data.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return header_value_byte(static_cast<unsigned char>(c)); })) {
    co_return fail("invalid storage credential", ErrorKind::invalid_data);
  }
  google::AuthHeaders out;
  out.headers.emplace_back("authorization", Secret(std::move(value)));
  // A new tag on every call, even when the token is unchanged, so two results never compare equal
  // by tag.
  out.entity_tag = fresh_credentials_tag();
  co_return out;
}

asio::awaitable<void> HostCredentials::inventory_changed() {
  // Success, failure and time-out all end the notification silently.
  Status outcome = co_await async::with_timeout(kNotificationLimit, client_->inventory_changed());
  (void)outcome;
}

}  // namespace ostrel::host
