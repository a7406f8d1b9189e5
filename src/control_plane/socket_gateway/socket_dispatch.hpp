// Socket-event delivery: the gateway's SocketDispatcher, which sends each
// socket event of a browser session to the actor's current host and hands
// back the effects the actor produced.
//
//   auto dispatcher = std::make_shared<GatewaySocketDispatcher>(service, keeper);
//   co_await sockets::browser::serve_session(socket, ticket, gateway->registry(), dispatcher, stop);
//
// One dispatch: within 30 s of its start (the target lookups of all its
// attempts), it finds the actor's host target and POSTs a SocketEventRequest
// to "<route>/v1/projects/<p>/actors/<name>/<id>/socket-events" with the
// target's token. The event is sent again, after the gateway's 100 ms pause,
// only when the host certainly did not run it: no connection could be made,
// the host refused the token (401, 403) or answered "not_executed"; each of
// these first forgets the target, so the next attempt resolves a fresh one.
// Every other doubt ends the dispatch: a transport failure after connecting,
// or no answer within 60 s of sending, is "socket event outcome unknown;
// event was not replayed". A failed dispatch logs one WARN "socket event
// delivery failed" with `actor` (the storage key) and `error`.
//
// Thread safety: one dispatcher per session; its calls may come from any
// thread, and many dispatchers share one gateway.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/socket.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "core/error.hpp"
#include "sockets/browser.hpp"
#include "sockets/ticket.hpp"

namespace ostrel::control_plane::socket_gateway {

inline constexpr std::string_view kDispatchLogTarget = "ostrel::control_plane::socket_gateway::dispatch";
inline constexpr std::string_view kOutcomeUnknown = "socket event outcome unknown; event was not replayed";
inline constexpr std::string_view kHandoffUnavailable = "actor remained unavailable during socket handoff";

// The host's socket-events address for `actor` on `route` (every trailing
// "/" of the route removed).
std::string socket_events_url(std::string_view route, const actor::ActorKey& actor);

class GatewaySocketDispatcher final : public sockets::browser::SocketDispatcher {
 public:
  // Each call acts for the keeper's current gateway: a session of a gateway
  // that lapsed has ended before (its token is cancelled) a successor
  // answers here.
  GatewaySocketDispatcher(std::shared_ptr<const service::ControlPlaneService> service,
                          std::shared_ptr<GatewayKeeper> gateway);

  // The gateway's authority.
  Status ensure_authority() override;
  // Delivers the invocation as the file comment says.
  boost::asio::awaitable<Result<std::vector<actor::ActorSocketEffect>>> dispatch(
      const sockets::SocketTicket& ticket, actor::ActorSocketInvocation invocation) override;
  // Reports the handled event to the control plane (browser messages reach
  // its socket message event sink).
  void notify(const sockets::SocketTicket& ticket, const actor::ActorSocketEvent& event) override;

 private:
  std::shared_ptr<const service::ControlPlaneService> service_;
  std::shared_ptr<GatewayKeeper> gateway_;
};

}  // namespace ostrel::control_plane::socket_gateway
