// The gateway's front door, GET "/v1/socket", and the gateway's router.
//
//   auto router = socket_gateway::gateway_router(gateway, api_state, admin,
//                                                {.socket_operation = handle_operation, .dispatcher = dispatcher});
//
// A browser opens its WebSocket at any gateway with its socket ticket in the
// query parameter "key". The front door checks the upgrade request, verifies
// the ticket, finds the gateway owning the actor's room (claiming it for
// this one when it has no live owner), and either serves the room here (a
// browser session) or relays the connection to the owner's own "/v1/socket"
// with the same ticket. Every refusal is a bare status: 400, 405 or 426
// with the upgrade check's text, then 401 (no ticket, or a rejected one),
// 503 (no owner), 502 (an owner that is not usable or refused), 504 (an
// owner that did not connect in time).
//
// The ticket is a credential: nothing here logs the query, the owner's URL
// or the reason a ticket failed.
#pragma once

#include <memory>
#include <optional>

#include "control_plane/admin_service.hpp"
#include "control_plane/gateway.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/socket_gateway/relay.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "sockets/browser.hpp"

namespace ostrel::control_plane::socket_gateway {

// The refusal of a request that is no well-formed WebSocket upgrade, checked
// in this order: 405 "Request method must be `GET`", 400 "Connection header
// did not include 'upgrade'", 400 "`Upgrade` header did not include
// 'websocket'", 400 "`Sec-WebSocket-Version` header did not include '13'",
// 400 "`Sec-WebSocket-Key` header missing"; none for an upgrade.
std::optional<http::Response> upgrade_refusal(const http::Request& request);

// What a gateway's routes need beyond the Gateway.
struct GatewayRoutes {
  // POST "/internal/socket-operation", given the API state; when empty the
  // route answers 500 "internal" naming the missing handler.
  public_api::ApiHandler socket_operation;
  // How the sessions of rooms this gateway owns reach their actors; without
  // one a room this gateway owns is refused with 503.
  std::shared_ptr<sockets::browser::SocketDispatcher> dispatcher;
  relay::RelayTiming relay;
  sockets::browser::SessionLimits session_limits;
};

// The handler of GET "/v1/socket".
http::Handler open_socket(gateway::Gateway gateway, GatewayRoutes routes);

// The gateway's three routes: GET "/v1/socket"; POST
// "/internal/socket-operation" with the body deferred to the handler (which
// authenticates first) and no size limit; POST "/internal/socket-inventory"
// with the server's default 2 MiB limit. Fails only if the routes collide.
Result<http::Router> gateway_router(gateway::Gateway gateway, public_api::ApiState state,
                                    std::shared_ptr<const admin::AdminService> admin, GatewayRoutes routes = {});

}  // namespace ostrel::control_plane::socket_gateway
