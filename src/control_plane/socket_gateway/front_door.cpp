/*
 * Builds the gateway's router: the socket inventory routes, the browser's WebSocket entry and the
 * operation call between gateways. A browser request passes the query, upgrade-header and ticket
 * checks in that order; then the owner of the actor's room decides whether the socket is served
 * here or relayed to another gateway. Failures found before the upgrade are answered with plain
 * HTTP statuses.
 */
#include "control_plane/socket_gateway/front_door.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "control_plane/socket_gateway/socket_inventory.hpp"
#include "core/env_config.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::socket_gateway {

namespace {

// The query of "/v1/socket": the ticket in "key", other parameters ignored.
struct SocketTicketQuery {
  // Optional so that a missing ticket gets its own 401 after the upgrade checks, instead of
  // failing the query decoding with 400.
  std::optional<std::string> key;
};

const json::Record<SocketTicketQuery>& socket_ticket_query_record() {
  static const auto record = json::Record<SocketTicketQuery>("SocketTicketQuery")
                                 .field("key", &SocketTicketQuery::key)
                                 .ignore_unknown()
                                 .no_positional();
  return record;
}

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value lists `token`, ASCII case ignored.
bool header_lists(const http::Headers& headers, std::string_view name, std::string_view token) {
  // A header may be sent on several lines, so each value is split in turn: "keep-alive, Upgrade"
  // gives "keep-alive" and, once trimmed, "Upgrade", which matches "upgrade".
  for (std::string_view value : headers.get_all(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (ascii_iequal(item, token)) return true;
      // This must come before the removal below: npos + 1 wraps to 0, nothing would be removed,
      // and the loop would never end.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Stands in when no operation handler is configured, so the route still exists and answers with an
// API error.
http::awaitable<http::Response> socket_operation_missing(public_api::ApiState, http::Request) {
  co_return public_api::ApiError::handler_missing("socket operation").response();
}

// Takes its arguments by value because the coroutine can still be suspended after the calling
// handler has returned.
http::awaitable<http::Response> serve_socket(gateway::Gateway gateway, GatewayRoutes routes,
                                             http::Request request) {
  Result<SocketTicketQuery> query = json::read_query<SocketTicketQuery>(request.query, socket_ticket_query_record());
  if (!query) co_return http::Response::text(400, query.error().to_string());
  if (auto refusal = upgrade_refusal(request)) co_return std::move(*refusal);
  if (!query->key) co_return http::Response::empty(401);

  Result<sockets::SocketTicket> ticket = gateway.ticket_verifier().verify(*query->key);
  // The verifier's reason is dropped; the browser sees the same bare 401 as for a missing ticket.
  if (!ticket) co_return http::Response::empty(401);

  // The gateway of this request: one that lapses meanwhile is not swapped
  // for its successor half-way.
  const std::shared_ptr<SocketGateway> sockets = gateway.sockets() ? gateway.sockets()->current() : nullptr;
  if (!sockets) co_return http::Response::empty(503);
  Result<GatewayOwner> owner = co_await sockets->room_owner(ticket->actor);
  if (!owner) co_return http::Response::empty(503);

  // Owner IDs are compared, not routes, to tell whether the room is held by the gateway picked
  // above. The session then takes its registry and cancellation from that same gateway object.
  if (owner->id == sockets->owner().id) {
    if (!routes.dispatcher) co_return http::Response::empty(503);
    co_return http::Response::upgrade(sockets::browser::session_handler(
        std::move(*ticket), sockets->registry(), routes.dispatcher, sockets->cancellation(), routes.session_limits));
  }

  // The owner's own front door, with the ticket exactly as the browser sent it.
  Result<std::string> origin = gateway::backend_origin(owner->route);
  if (!origin) co_return http::Response::empty(502);
  Result<std::string> url = config::websocket_url(*origin, "/v1/socket", *query->key, "invalid host origin");
  if (!url) co_return http::Response::empty(502);
  // The owner is connected before the browser's upgrade is accepted, since after the switch to
  // WebSocket a failure could no longer be reported as an HTTP status.
  auto connecting = relay::connect_owner(std::move(*url), routes.relay);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // A timeout is told apart as 504; other connection failures give 502, as an unusable owner
    // route does above.
    co_return http::Response::empty(connected.error() == relay::ConnectFailure::timed_out ? 504 : 502);
  }
  co_return http::Response::upgrade(relay::relay_handler(std::move(*connected), routes.relay));
}

}  // namespace

// Checks in a fixed order and returns the first refusal; an empty result means that the handshake
// may go on. Connection and Upgrade are searched as lists, while the version must be exactly "13".
// The key only has to be present; its value is not examined here.
std::optional<http::Response> upgrade_refusal(const http::Request& request) {
  if (request.method != "GET") return http::Response::text(405, "Request method must be `GET`");
  if (!header_lists(request.headers, "connection", "upgrade"))
    return http::Response::text(400, "Connection header did not include 'upgrade'");
  if (!header_lists(request.headers, "upgrade", "websocket"))
    return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
  const std::optional<std::string_view> version = request.headers.get("sec-websocket-version");
  if (!version || *version != "13")
    return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.headers.contains("sec-websocket-key")) return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

http::Handler open_socket(gateway::Gateway gateway, GatewayRoutes routes) {
  // The captures are copied into the coroutine on each call, so the handler can serve many
  // requests, and one still running does not depend on the handler's own copies.
  return [gateway = std::move(gateway), routes = std::move(routes)](http::Request request) {
    return serve_socket(gateway, routes, std::move(request));
  };
}

Result<http::Router> gateway_router(gateway::Gateway gateway, public_api::ApiState state,
                                    std::shared_ptr<const admin::AdminService> admin, GatewayRoutes routes) {
  // Reads the gateway's sockets here, before the gateway is moved into the socket route below.
  http::Router router = socket_inventory::router(gateway.sockets(), std::move(admin));

  // Copied out first because routes is moved into the socket handler on the next line.
  public_api::ApiHandler operation = routes.socket_operation;
  TRY(router.add("GET", "/v1/socket", open_socket(std::move(gateway), std::move(routes))));

  if (!operation) operation = socket_operation_missing;
  http::Handler operation_route = [operation = std::move(operation), state = std::move(state)](http::Request request) {
    return operation(state, std::move(request));
  };
  // The handler authenticates its caller before it reads the body, which
  // has no size limit.
  TRY(router.add("POST", "/internal/socket-operation", std::move(operation_route),
                 http::RouteOptions{.body_limit = std::numeric_limits<std::size_t>::max(), .defer_body = true}));
  return router;
}

}  // namespace ostrel::control_plane::socket_gateway
