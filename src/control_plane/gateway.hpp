// The control plane's socket gateway component: what puts the process's
// socket gateway on the network and lets the public API use it.
//
//   auto gateway = Gateway::create(issuer, "https://gw.example", sockets);
//   Result<std::string> route = gateway->invocation_route(actor, owner_epoch, authorization);
//
// A `Gateway` bundles the public endpoint browsers reach the gateway under
// (the base of socket tickets' URLs), a verifier of the control plane's own
// invocation tokens, a verifier of socket tickets, and the keeper of the
// process's socket gateway. Its three routes — GET "/v1/socket", POST
// "/internal/socket-operation", POST "/internal/socket-inventory" — are
// built by socket_gateway::gateway_router (control_plane/socket_gateway/
// front_door.hpp), which needs the socket gateway's machinery.
//
// The one rule for what counts as the HTTP origin of a host or a gateway,
// `backend_origin`, is in control_plane/host_origin.hpp.
//
// A Gateway is immutable; copies share the verifiers' keys and the socket
// gateway, and every member may be called from any task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "auth/verifier.hpp"
#include "control_plane/host_origin.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/socket_ticket.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::socket_gateway {
class GatewayKeeper;
}

namespace ostrel::control_plane::gateway {


class Gateway {
 public:
  // The invocation verifier over the issuer's own key set (its error
  // unchanged), then the ticket verifier over the issuer's JWK set, name and
  // authority audience + ":websocket" (its error unchanged). The issuer is
  // only read; `endpoint` is not validated here.
  static Result<Gateway> create(const issuer::ActorJwtIssuer& issuer, std::string endpoint,
                                std::shared_ptr<socket_gateway::GatewayKeeper> sockets);

  Gateway(std::string endpoint, auth::ActorJwtVerifier invocation_verifier,
          socket_ticket::SocketTicketVerifier ticket_verifier,
          std::shared_ptr<socket_gateway::GatewayKeeper> sockets);

  // The host route signed into a cached target's invocation token, for the
  // invoke and socket-effects handlers. The first failure wins: the
  // verifier's error for `authorization` (the raw Authorization value, empty
  // when absent), "invocation capability missing", "invocation target
  // mismatch" (another actor, compared byte for byte, or another owner
  // epoch), the capability route's backend_origin error. The result is the
  // route's normalised origin text, ending in "/". Synchronous, no I/O.
  Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                       std::string_view authorization) const;
  // The same for claims invocation_verifier() already accepted (the token's
  // signature is not checked again).
  Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                       const auth::ActorAuthorization& claims) const;

  const std::string& endpoint() const { return endpoint_; }
  const auth::ActorJwtVerifier& invocation_verifier() const { return invocation_verifier_; }
  const socket_ticket::SocketTicketVerifier& ticket_verifier() const { return ticket_verifier_; }
  const std::shared_ptr<socket_gateway::GatewayKeeper>& sockets() const { return sockets_; }

 private:
  std::string endpoint_;
  auth::ActorJwtVerifier invocation_verifier_;
  socket_ticket::SocketTicketVerifier ticket_verifier_;
  std::shared_ptr<socket_gateway::GatewayKeeper> sockets_;
};

}  // namespace ostrel::control_plane::gateway
