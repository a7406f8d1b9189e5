// SocketGateway::host_target and forget_host_target: the hosts that socket
// events go to, one slot per actor.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "control_plane/service/live_host.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/regions.hpp"
#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;
using request_tracking::HostState;

namespace {

// A host found for the actor, before its token is signed.
struct ResolvedHost {
  host_leases::HostLease lease;
  // Zero stands for no epoch; resolve_host takes an ensured host only when this is nonzero.
  std::uint64_t owner_epoch = 0;
  std::string home_region;
  // Warm when a live owner was found at the first look, cold when an ensure call came first, even
  // if the host finally adopted was placed by another resolution.
  HostState host_state = HostState::warm;
};

ResolvedHost from_live(const service::LiveActorHost& live, HostState state) {
  return ResolvedHost{live.lease, live.owner.owner_epoch, live.owner.region, state};
}

// Null when the spec has no entry for the actor name, and the callers then use defaults. The
// pointer leads into spec, so it is valid only while spec lives unchanged.
const contracts::SandboxOptions* sandbox_of(const admin::HostLaunchSpec& spec, const std::string& actor_name) {
  auto entry = spec.sandboxes.find(actor_name);
  return entry == spec.sandboxes.end() ? nullptr : &entry->second;
}

// The slot cache takes an awaitable computation that may fail, so making an empty slot has that
// shape too.
asio::awaitable<Result<std::shared_ptr<HostTargetSlot>>> empty_host_target_slot() {
  co_return std::make_shared<HostTargetSlot>();
}

// Steps of the resolution: the live owner, else a host ensured in the first
// candidate region that yields one.
asio::awaitable<Result<ResolvedHost>> resolve_host(std::shared_ptr<const service::ControlPlaneService> service,
                                                   sockets::SocketTicket ticket, admin::HostLaunchSpec spec) {
  // The ticket is a by-value parameter held in the coroutine frame, so these references stay valid
  // across every co_await below.
  const actor::ActorKey& actor = ticket.actor;
  const std::optional<std::string>& home_region = ticket.home_region;
  const service::HostProvisioner& provisioner = *service->provisioner();
  const clock::Clock& clock = service->clock();
  const std::string default_region =
      service->region().value_or(std::string(service::kDefaultControlPlaneRegion));

  // Without a region list of its own the actor runs in the control plane's
  // region, so a different home region cannot hold.
  const contracts::SandboxOptions* options = sandbox_of(spec, actor.actor_name);
  // With the service in region "a", a ticket for "b" and no region list, this refuses before any
  // placement is read.
  if ((options == nullptr || !options->regions) && home_region && service->region() &&
      *home_region != *service->region())
    co_return fail(service::region_conflict());

  CO_TRY(auto found, co_await service->placements()->get_owner_with_hint(actor));
  std::optional<placement::ObjectPlacement> placement;
  std::shared_ptr<const bucket::runtime::OwnershipHint> hint;
  if (found) {
    placement = found->placement;
    hint = found->hint;
  }
  // An existing placement fixes the region: a ticket naming another one is a conflict, not a
  // reason to move the actor.
  if (placement && home_region && *home_region != placement->region) co_return fail(service::region_conflict());

  CO_TRY(auto candidates, service::placement_regions(spec, actor, default_region, home_region, placement));
  // Looks for a live host before trying the candidates, so an actor that is already running causes
  // no launch.
  CO_TRY(auto live, co_await service::live_actor_host(provisioner, clock, placement, spec));
  if (live) co_return from_live(*live, HostState::warm);

  std::optional<Error> last_failure;
  for (const std::string& candidate : candidates) {
    // A placed actor is launched in its placement's region whatever the candidate is; the
    // candidates then only bound the number of tries.
    const std::string launch_region = placement ? placement->region : candidate;
    Result<service::EnsuredActorHost> ensured =
        co_await provisioner.ensure_actor_host(spec, launch_region, actor, !placement.has_value(), hint);
    // The epoch goes into the signed token and the target, so a host that came back without one is
    // treated as a failure below.
    if (ensured && ensured->owner_epoch != 0)
      co_return ResolvedHost{std::move(ensured->lease), ensured->owner_epoch, launch_region, HostState::cold};
    Error failure = ensured ? Error("host readiness returned no ownership epoch", ErrorKind::unavailable)
                            : std::move(ensured.error());
    // Another resolution may have placed the actor meanwhile.
    CO_TRY(auto again, co_await service->placements()->get_owner(actor));
    // Still no owner, so the next candidate may be tried. Each failure overwrites the one before,
    // and the last is what the caller gets.
    if (!again) {
      last_failure = std::move(failure);
      continue;
    }
    // The actor now has a placement, but in a region outside this ticket's candidates, so its host
    // cannot be adopted.
    if (std::find(candidates.begin(), candidates.end(), again->region) == candidates.end())
      co_return fail(service::region_conflict());
    CO_TRY(auto adopted, co_await service::live_actor_host(provisioner, clock, again, spec));
    if (adopted) co_return from_live(*adopted, HostState::cold);
    // The actor is bound to a region but has no live host there. Trying another candidate would go
    // against that placement, so this attempt's own failure is returned.
    co_return fail(std::move(failure));
  }
  // Reached when no candidate yielded a host or an owner; without a stored failure the candidate
  // list was empty.
  if (last_failure) co_return fail(std::move(*last_failure));
  co_return fail("actor has no eligible sandbox region", ErrorKind::unavailable);
}

// The token for the resolved host and the target's reuse deadline.
Result<HostTarget> issue_target(const service::ControlPlaneService& service, const actor::ActorKey& actor,
                                const admin::HostLaunchSpec& spec, ResolvedHost host) {
  const std::uint64_t now = TRY(service.clock().now_ms());
  const contracts::SandboxOptions* options = sandbox_of(spec, actor.actor_name);
  const std::uint64_t idle_timeout = options != nullptr && options->idle_timeout_ms
                                         ? *options->idle_timeout_ms
                                         : service.provisioner()->default_idle_timeout_ms();
  // The sum saturates instead of wrapping. With now at 1000 and an idle timeout of 2^64-1, the
  // test is 1000 > 0, so the deadline becomes the maximum.
  std::uint64_t deadline = now > std::numeric_limits<std::uint64_t>::max() - idle_timeout
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + idle_timeout;
  // Must come before the return below, which moves the region and the route out of host.
  auto issued = TRY(service.issuer().issue_invocation_target(actor, host.lease.id, host.lease.session_id,
                                                            spec.host_config_key(), host.home_region,
                                                            host.owner_epoch, std::nullopt, host.lease.route));
  deadline = std::min(deadline, host.lease.expires_at_ms);
  // A real lease ends within seconds; a deadline past the signed range is
  // refused rather than wrapped.
  if (deadline > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("host lease expiry is out of range", ErrorKind::invalid_data);
  // The earliest of three ends wins. With now 1000, an idle timeout of 60000, a lease ending at
  // 31000 and a token ending at 41000, the deadline goes from 61000 to 31000 and the target
  // expires at 31000.
  const std::int64_t expires_at_ms = std::min(issued.expires_at_ms, static_cast<std::int64_t>(deadline));
  return HostTarget{std::move(host.home_region), std::move(host.lease.route), Secret(std::move(issued.token)),
                    host.owner_epoch,            expires_at_ms,                host.host_state};
}

// The sign is tested first because a negative expiry cast to unsigned would look far in the
// future. A target whose expiry equals now is already unusable.
bool usable(const HostTarget& target, std::uint64_t now_ms) {
  return target.expires_at_ms > 0 && now_ms < static_cast<std::uint64_t>(target.expires_at_ms);
}

}  // namespace

asio::awaitable<std::shared_ptr<HostTargetSlot>> SocketGateway::host_target_slot(actor::ActorKey actor) {
  // The computation never fails: an empty slot.
  const decltype(host_targets_)::Compute empty_slot = &empty_host_target_slot;
  Result<std::shared_ptr<HostTargetSlot>> slot = co_await host_targets_.get_or_insert(std::move(actor), empty_slot);
  co_return std::move(*slot);
}

// Answers the slot's target while it is usable, else resolves a host, signs a token and stores the
// result. The slot's lock is held throughout, so callers sharing the slot wait and then find the
// stored target instead of each launching a host. A failure stores nothing, and the next caller
// resolves again.
asio::awaitable<Result<HostTarget>> SocketGateway::host_target(
    std::shared_ptr<const service::ControlPlaneService> service, sockets::SocketTicket ticket) {
  std::shared_ptr<HostTargetSlot> slot = co_await host_target_slot(ticket.actor);
  async::AsyncMutex::Guard held = co_await slot->lock.lock();
  // Read after the lock is won, since the wait may outlast the stored target's remaining time.
  CO_TRY(std::uint64_t now, service->clock().now_ms());
  if (slot->target && usable(*slot->target, now)) co_return *slot->target;

  CO_TRY_VOID(ticket.actor.validate());
  if (ticket.home_region) CO_TRY_VOID(placement::validate_region(*ticket.home_region));
  CO_TRY(auto spec, co_await service->registry()->launch_spec(ticket.actor.project_id));
  if (!spec) co_return fail("project has no registered actor code", ErrorKind::not_found);
  // Copied because the ticket is moved into resolve_host while issue_target still needs the actor.
  const actor::ActorKey actor = ticket.actor;
  CO_TRY(ResolvedHost host, co_await resolve_host(service, std::move(ticket), *spec));
  CO_TRY(HostTarget target, issue_target(*service, actor, *spec, std::move(host)));

  // A caller that gave up meanwhile gets nothing stored on its behalf.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none)
    co_return fail("host target resolution was cancelled", ErrorKind::cancelled);
  // The stored copy is marked warm: only the caller that did the resolving can see cold, and later
  // ones reuse a running host.
  HostTarget kept = target;
  kept.host_state = HostState::warm;
  slot->target = std::move(kept);
  co_return target;
}

// Clears the slot only if it still holds the target that failed. A caller reporting epoch 4 after
// another has stored epoch 5 leaves the newer target in place.
asio::awaitable<void> SocketGateway::forget_host_target(actor::ActorKey actor, HostTarget failed) {
  std::shared_ptr<HostTargetSlot> slot = co_await host_target_slot(std::move(actor));
  async::AsyncMutex::Guard held = co_await slot->lock.lock();
  if (slot->target && slot->target->route == failed.route && slot->target->owner_epoch == failed.owner_epoch)
    slot->target.reset();
}

}  // namespace ostrel::control_plane::socket_gateway
