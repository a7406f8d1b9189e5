/*
 * Registers a gateway in the directory, keeps its lease renewed from a background task, and
 * answers which gateway owns a room. start sets the first fence from an instant read before the
 * registration; after that the renewal task alone moves it. That task and the callers share the
 * atomic fence and the cancellation token, and ensure_authority tests both. room_owner asks for
 * that test before it looks in its cache or claims through the directory. GatewayAccess at the end
 * hands the same answer to the service in the service's own type.
 */
#include "control_plane/socket_gateway/socket_gateway.hpp"

#include "control_plane/socket_gateway/gateway_access.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "control_plane/gateway.hpp"
#include "core/log.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGatewayLogTarget = "ostrel::control_plane::socket_gateway";

Error lease_expired() { return Error("socket gateway lease expired", ErrorKind::unavailable); }

// The claim of a room as the cache's computation. Built outside any
// coroutine: g++ 12 copies the captures of a lambda made inside one wrongly.
async::Cache<actor::ActorKey, GatewayOwner>::Compute claim_of(SocketDirectory* directory, actor::ActorKey actor,
                                                               GatewayOwner preferred) {
  // The directory is captured as a plain pointer, so the gateway, which holds the shared one, has
  // to outlive a claim in progress.
  return [directory, actor = std::move(actor), preferred = std::move(preferred)] {
    return directory->claim(actor, preferred);
  };
}

}  // namespace

// The caches read timing_, since the parameter has been moved from by then; this relies on timing_
// being declared before both caches. A room owner expires a fixed time after it was stored,
// however often it is read, while a host-target slot expires after disuse.
SocketGateway::SocketGateway(GatewayOwner owner, std::shared_ptr<SocketDirectory> directory,
                             async::CancellationToken cancel, sockets::SocketRegistry registry,
                             std::chrono::steady_clock::time_point safe_until,
                             std::shared_ptr<http::HttpClient> client, GatewayTiming timing)
    : owner_(std::move(owner)),
      directory_(std::move(directory)),
      cancel_(std::move(cancel)),
      registry_(std::move(registry)),
      safe_until_(safe_until),
      client_(std::move(client)),
      timing_(std::move(timing)),
      room_owners_(async::CacheSettings{.max_entries = timing_.room_owner_capacity,
                                        .expiry = timing_.room_owner_ttl,
                                        .policy = async::CacheExpiry::time_to_live,
                                        .now = timing_.now}),
      host_targets_(async::CacheSettings{.max_entries = timing_.host_target_capacity,
                                         .expiry = timing_.host_target_idle,
                                         .policy = async::CacheExpiry::time_to_idle,
                                         .now = timing_.now}) {}

asio::awaitable<Result<std::shared_ptr<SocketGateway>>> SocketGateway::start(
    std::string route, std::shared_ptr<SocketDirectory> directory, async::CancellationToken cancellation,
    std::uint32_t max_connections, bool accepts_rooms, GatewayTiming timing) {
  // The route text is kept as given; only its form is checked.
  CO_TRY_VOID(gateway::backend_origin(route));
  GatewayOwner owner{sys::random_uuid_text(), std::move(route)};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Filled in before the first reading below, so that the fence, the caches and the renewal task
  // go by one time source.
  if (!timing.now) timing.now = [executor] { return async::now(executor); };

  // Read before the registration is sent, so a slow reply cannot push the fence too far. With the
  // defaults, a call begun at 0 s and answered at 2 s gives a fence at 25 s, while a lease counted
  // from within those 2 s ends at 30 s or later.
  const std::chrono::steady_clock::time_point lease_start = timing.now();
  CO_TRY_VOID(co_await directory->register_(owner, accepts_rooms));
  sockets::SocketRegistry registry = sockets::SocketRegistry::with_max_connections(max_connections);
  const auto safe_until = lease_start + timing.lease - timing.safety_margin;
  // A registration made before a failure here lapses with its lease.
  CO_TRY(std::shared_ptr<http::HttpClient> client,
         http::HttpClient::create(http::ClientOptions::for_hosts()));

  std::shared_ptr<SocketGateway> gateway(new SocketGateway(std::move(owner), std::move(directory),
                                                           cancellation.child(), std::move(registry), safe_until,
                                                           std::move(client), std::move(timing)));
  maintain_lease(gateway, executor);
  co_return gateway;
}

// Tests but does not cancel. After the fence has passed, the token may stay live until the renewal
// task's next pass, so looking at the token alone is not enough.
Status SocketGateway::ensure_authority() const {
  if (cancel_.is_cancelled()) return std::unexpected(lease_expired());
  if (!(timing_.now() < safe_until_.load())) return std::unexpected(lease_expired());
  return {};
}

asio::awaitable<Status> SocketGateway::pause() const {
  if (!cancel_.is_cancelled()) {
    Status slept = co_await async::with_cancel(cancel_, async::sleep_for(timing_.retry_pause));
    if (slept) co_return Status{};
  }
  co_return fail("socket gateway stopped", ErrorKind::cancelled);
}

asio::awaitable<Result<GatewayOwner>> SocketGateway::room_owner(actor::ActorKey actor) {
  // Tested first because a remembered owner can outlast the fence: stored at 24 s, it would be
  // served until 29 s although the fence stood at 25 s.
  CO_TRY_VOID(ensure_authority());
  Result<GatewayOwner> owner =
      co_await room_owners_.get_or_insert(actor, claim_of(directory_.get(), actor, owner_));
  // The new error keeps the kind, so callers can still branch on it.
  if (!owner) co_return fail(Error(owner.error().to_string(), owner.error().kind()));
  co_return owner;
}

void SocketGateway::maintain_lease(const std::shared_ptr<SocketGateway>& gateway, asio::any_io_executor executor) {
  // The handle is dropped: the task ends on its own, with the token or the
  // gateway.
  (void)async::spawn(std::move(executor), renew_lease_task(gateway, gateway->cancel_, gateway->timing_));
}

// The token and the times are passed by value because the task uses them between passes, when it
// may hold no gateway.
asio::awaitable<void> SocketGateway::renew_lease_task(std::weak_ptr<SocketGateway> weak,
                                                      async::CancellationToken cancel, GatewayTiming timing) {
  async::Interval ticks(co_await asio::this_coro::executor, timing.renewal_period, async::MissedTicks::skip);
  ticks.reset();  // the first pass comes one period after the start
  for (;;) {
    if ((co_await async::select(cancel, ticks)).index() == 0) co_return;
    // Local to one pass, so the strong reference is gone before the next wait and an idle task
    // does not keep the gateway alive.
    std::shared_ptr<SocketGateway> gateway = weak.lock();
    if (!gateway) co_return;
    if (!gateway->ensure_authority()) {
      cancel.cancel();
      co_return;
    }
    // A failed pass leaves the fence where it was and the loop goes on. With the defaults and a
    // start at 0 s, failures at 5, 10, 15 and 20 s still leave authority until 25 s; the pass
    // after that finds it lost and cancels the token.
    const std::chrono::steady_clock::time_point renewal_start = timing.now();
    Status renewed = co_await async::with_cancel(
        cancel, async::with_timeout(timing.renewal_timeout, gateway->directory_->renew(gateway->owner_)));
    if (cancel.is_cancelled()) co_return;
    // Authority is tested again: a gateway that lapsed meanwhile is not
    // extended, and is cancelled at the next pass.
    if (renewed && gateway->ensure_authority()) {
      gateway->safe_until_.store(renewal_start + timing.lease - timing.safety_margin);
    } else {
      // Also reached when the directory accepted the renewal but the fence passed while waiting
      // for it.
      log::warn(kGatewayLogTarget, "socket gateway lease renewal failed", {{"gateway_id", gateway->owner_.id}});
    }
  }
}

GatewayAccess::GatewayAccess(std::shared_ptr<SocketGateway> gateway)
    : gateway_(std::move(gateway)), registry_(gateway_->registry()) {}

asio::awaitable<Result<service::RoomOwner>> GatewayAccess::room_owner(actor::ActorKey actor) const {
  CO_TRY(GatewayOwner owner, co_await gateway_->room_owner(std::move(actor)));
  co_return service::RoomOwner{std::move(owner.id), std::move(owner.route)};
}

}  // namespace ostrel::control_plane::socket_gateway
