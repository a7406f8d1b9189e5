// The socket gateway: the component of a control-plane process that owns
// browser WebSocket rooms, under a lease in the socket directory.
//
//   auto gateway = co_await SocketGateway::start(route, directory, run_token, 32768, true);
//   Result<GatewayOwner> owner = co_await (*gateway)->room_owner(actor);
//   if (owner && owner->id == (*gateway)->owner().id) { /* serve the room here */ }
//
// A gateway registers itself under a fresh UUID and may act only while its
// local fence, `safe_until`, lies ahead: the instant taken before its last
// successful registration or renewal started, plus the lease less a safety
// margin (30 s − 5 s), so it stops acting before the directory may hand its
// rooms to another gateway. A background task renews the lease every 5 s.
// Once the fence passes, or the gateway's token is cancelled, the gateway
// has lost its authority for good: every gateway-side operation fails with
// "socket gateway lease expired", the renewal task cancels the token at its
// next pass, and recovery is a new gateway with a new ID.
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
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "http/client.hpp"
#include "sockets.hpp"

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

class SocketGateway {
 public:
  // Builds a gateway: checks `route` with gateway::backend_origin (its error
  // comes back unchanged and nothing is registered), takes a new UUID as its
  // ID, registers {id, route} with `accepts_rooms` (a refusal is returned),
  // builds its socket registry (rooms of at most `max_connections`), its
  // room-owner cache and its shared HTTP client (redirects are returned to
  // the caller; plain http allowed to any host, for in-cluster routes), and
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
};

}  // namespace ostrel::control_plane::socket_gateway
