// The socket gateway: the component of a control-plane process that owns
// browser WebSocket rooms, under a lease in the socket directory.
//
//   auto gateway = co_await SocketGateway::start(route, directory, run_token, 32768, true);
//   Result<GatewayOwner> owner = co_await (*gateway)->room_owner(actor);
//   if (owner && owner->id == (*gateway)->owner().id) { /* serve the room here */ }
//   Result<HostTarget> target = co_await (*gateway)->host_target(service, ticket);  // where events go
//
// A gateway registers itself under a fresh UUID and may act only while its
// local fence, `safe_until`, lies ahead: the instant taken before its last
// successful registration or renewal started, plus the lease less a safety
// margin (30 s − 5 s), so it stops acting before the directory may hand its
// rooms to another gateway. A background task renews the lease every 5 s.
// Once the fence passes, or the gateway's token is cancelled, the gateway
// has lost its authority for good: every gateway-side operation fails with
// "socket gateway lease expired", the renewal task cancels the token at its
// next pass, and recovery is a new gateway with a new ID, which the
// process's GatewayKeeper (gateway_keeper.hpp) registers.
//
// Thread safety: a started gateway is shared by reference counting and all
// its members may be called from any task at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actor/protocol.hpp"
#include "async/cache.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "host_leases/records.hpp"
#include "host_leases/socket_inventory.hpp"
#include "http/client.hpp"
#include "request_tracking/tracker.hpp"
#include "sockets.hpp"
#include "sockets/ticket.hpp"

namespace ostrel::control_plane::service {
class ControlPlaneService;
}


namespace ostrel::control_plane::socket_gateway {

using socket_directory::GatewayOwner;
using socket_directory::SocketDirectory;
using MonotonicSource = std::function<std::chrono::steady_clock::time_point()>;

// The gateway's times and cache bounds; the defaults are the production
// values.
struct GatewayTiming {
  // The directory's lease, and how far short of it the local fence stops.
  std::chrono::steady_clock::duration lease = socket_directory::kGatewayLease;
  std::chrono::steady_clock::duration safety_margin = std::chrono::seconds(5);
  // How often the lease is renewed, and how long one renewal may take.
  std::chrono::steady_clock::duration renewal_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration renewal_timeout = std::chrono::seconds(5);
  // The pause between delivery attempts.
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(100);
  // How long a room's owner is remembered, and how many are.
  std::chrono::steady_clock::duration room_owner_ttl = std::chrono::seconds(5);
  std::size_t room_owner_capacity = 100000;
  // How long one other gateway may take to answer an inventory request,
  // from connecting until its reply body has been read.
  std::chrono::steady_clock::duration inventory_timeout = std::chrono::seconds(5);
  // How long an actor's host-target slot stays after its last use, and how
  // many slots are kept.
  std::chrono::steady_clock::duration host_target_idle = std::chrono::seconds(300);
  std::size_t host_target_capacity = 100000;
  // How long one socket event may take to find its host (every attempt's
  // target lookup included), and how long a host may take to answer once
  // the event was sent to it.
  std::chrono::steady_clock::duration dispatch_deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration event_reply_bound = std::chrono::seconds(60);
  // After a lapse, how long the keeper (gateway_keeper.hpp) waits after its
  // first failed registration of a new gateway, doubled after each further
  // failure up to the most.
  std::chrono::steady_clock::duration registration_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration registration_retry_max = std::chrono::seconds(10);
  // The monotonic source of the fence and the caches; when empty, the
  // runtime's time of the executor that started the gateway.
  MonotonicSource now;
};

// The connections of a project's rooms across all of its gateways, and
// whether every gateway asked has answered.
struct GatewayInventory {
  std::vector<host_leases::ActorSocketInventory> actors;
  bool complete = true;
};

// Where an actor's socket events go: its host's route with an invocation
// token for it. `expires_at_ms` (wall-clock milliseconds) is the earliest of
// the token's expiry, the host lease's expiry and now plus the host's idle
// timeout; the target is reused while the wall clock lies before it.
struct HostTarget {
  std::string home_region;
  std::string route;  // the host's HTTP origin, from its lease
  Secret token;
  std::uint64_t owner_epoch = 0;
  std::int64_t expires_at_ms = 0;
  // Cold when the host had to be ensured for this lookup.
  request_tracking::HostState host_state = request_tracking::HostState::warm;

  bool warm() const { return host_state == request_tracking::HostState::warm; }
  friend bool operator==(const HostTarget&, const HostTarget&) = default;
};

// One actor's remembered target, behind its own lock: a lookup holds the
// lock for its whole resolution, so one actor is resolved at most once at a
// time in this process. The target kept is always warm.
struct HostTargetSlot {
  async::AsyncMutex lock;
  std::optional<HostTarget> target;  // GUARDED_BY(lock)
};

class SocketGateway {
 public:
  // Builds a gateway: checks `route` with gateway::backend_origin (its error
  // comes back unchanged and nothing is registered), takes a new UUID as its
  // ID, registers {id, route} with `accepts_rooms` (a refusal is returned),
  // builds its socket registry (rooms of at most `max_connections`), its
  // room-owner and host-target caches and its shared HTTP client (the host
  // client: redirects returned to the caller, plain http allowed to any
  // host for in-cluster routes, 5 s to connect, no overall bound, a request
  // never sent twice), and
  // starts the lease renewal. The gateway's token is a child of
  // `cancellation`. The renewal task runs on the caller's executor.
  static boost::asio::awaitable<Result<std::shared_ptr<SocketGateway>>> start(
      std::string route, std::shared_ptr<SocketDirectory> directory, async::CancellationToken cancellation,
      std::uint32_t max_connections, bool accepts_rooms, GatewayTiming timing = {});

  SocketGateway(const SocketGateway&) = delete;
  SocketGateway& operator=(const SocketGateway&) = delete;

  const GatewayOwner& owner() const { return owner_; }
  const std::shared_ptr<SocketDirectory>& directory() const { return directory_; }
  // Cancelled when the gateway stops or loses its lease.
  const async::CancellationToken& cancellation() const { return cancel_; }
  // A handle on the gateway's rooms (copies share one table).
  sockets::SocketRegistry registry() const { return registry_; }
  const std::shared_ptr<http::HttpClient>& client() const { return client_; }
  const GatewayTiming& timing() const { return timing_; }
  std::chrono::steady_clock::time_point safe_until() const { return safe_until_.load(); }

  // Succeeds while the token is not cancelled and the current monotonic
  // instant lies strictly before `safe_until`; otherwise "socket gateway
  // lease expired".
  Status ensure_authority() const;

  // Waits the retry pause (100 ms); fails with "socket gateway stopped" when
  // the token is cancelled first, or already is.
  boost::asio::awaitable<Status> pause() const;

  // The owner of the actor's room: after the authority check (its failure
  // wins over a remembered answer), the answer remembered for 5 s, else the
  // directory's claim with this gateway preferred. Concurrent misses for one
  // actor share one claim. A failed claim is not remembered; its error comes
  // back as one message holding the whole chain.
  boost::asio::awaitable<Result<GatewayOwner>> room_owner(actor::ActorKey actor);

  // The project's connections across every live gateway owning one of its
  // rooms, this one answered from its own registry and the others asked at
  // once over HTTP with `authorization` as their Authorization value
  // (socket_inventory::fetch_gateway_inventory). The lists come in the
  // directory's order of the owners. A 401 or 403 from any gateway fails the
  // whole call with that error; any other failure of one gateway logs a WARN
  // "socket inventory gateway unavailable" with `error` and clears
  // `complete`. The authority is checked before and after the gathering; a
  // lapse at either point fails with "socket gateway lease expired" and
  // discards what was gathered. A directory error is returned. Defined in
  // socket_inventory.cpp.
  boost::asio::awaitable<Result<GatewayInventory>> inventory(std::string project_id, std::string authorization);

  // The target for the ticket's actor, from the actor's slot while the slot's
  // target is unexpired (no other call made), else resolved anew under the
  // slot's lock through `service`: the launch configuration, the placement, the
  // live owner host or a host ensured region by region, and a fresh invocation
  // token. A resolved target is stored (warm) and returned with the host state
  // of this resolution. A failure leaves the slot as it was: "sandbox region is
  // invalid", "project has no registered actor code", region_conflict, "host
  // readiness returned no ownership epoch" (as a failed attempt), "actor has no
  // eligible sandbox region", or the error of a call made (host_not_ready among
  // them). A caller that cancels the call releases the lock and stores nothing.
  // Defined in host_targets.cpp.
  boost::asio::awaitable<Result<HostTarget>> host_target(std::shared_ptr<const service::ControlPlaneService> service,
                                                         sockets::SocketTicket ticket);

  // Empties the actor's slot when it still holds a target with the route
  // and owner epoch of `failed`; a slot refreshed meanwhile is left alone.
  boost::asio::awaitable<void> forget_host_target(actor::ActorKey actor, HostTarget failed);

  // The slots held now, for tests.
  std::size_t host_target_slots() const { return host_targets_.size(); }

  // Starts the renewal task on `executor`: every renewal period it checks
  // the authority (cancelling the token when it is lost), renews the lease
  // within the renewal timeout and moves `safe_until` to the renewal's start
  // plus the lease less the margin; a failed or late renewal logs one WARN
  // "socket gateway lease renewal failed" with `gateway_id`. The task holds
  // the gateway only weakly between passes and ends with the token or the
  // gateway. Called once, by start.
  static void maintain_lease(const std::shared_ptr<SocketGateway>& gateway, boost::asio::any_io_executor executor);

 private:
  SocketGateway(GatewayOwner owner, std::shared_ptr<SocketDirectory> directory, async::CancellationToken cancel,
                sockets::SocketRegistry registry, std::chrono::steady_clock::time_point safe_until,
                std::shared_ptr<http::HttpClient> client, GatewayTiming timing);

  boost::asio::awaitable<std::shared_ptr<HostTargetSlot>> host_target_slot(actor::ActorKey actor);

  static boost::asio::awaitable<void> renew_lease_task(std::weak_ptr<SocketGateway> weak,
                                                       async::CancellationToken cancel, GatewayTiming timing);

  const GatewayOwner owner_;
  const std::shared_ptr<SocketDirectory> directory_;
  const async::CancellationToken cancel_;
  const sockets::SocketRegistry registry_;
  // Written by the renewal task only; an atomic, so no lock is ever held.
  std::atomic<std::chrono::steady_clock::time_point> safe_until_;
  const std::shared_ptr<http::HttpClient> client_;
  const GatewayTiming timing_;
  async::Cache<actor::ActorKey, GatewayOwner> room_owners_;
  async::Cache<actor::ActorKey, std::shared_ptr<HostTargetSlot>> host_targets_;
};

}  // namespace ostrel::control_plane::socket_gateway
