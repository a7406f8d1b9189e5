// The socket operation endpoint: POST "/internal/socket-operation", where
// the command service hands a host's operation on an actor's room to the
// gateway that owns the room.
//
//   routes.socket_operation = socket_operation::api_handler(keeper);  // socket_gateway::gateway_router
//
// The endpoint trusts neither the caller nor the command service's view of
// the room: it authenticates the host again with the host's own credential
// (forwarded unchanged), repeats the command service's host authorization
// (ControlPlaneService::authorize_host), proves that this gateway still owns
// the room and still holds its lease, and only then applies the operation to
// its own registry.
//
// Order of refusals: a content type that is not JSON (the JSON layer's
// rejection); then the credential, checked before any byte of the body is
// read, so an unauthenticated caller cannot make the gateway buffer a body;
// then the body (read into a payload spool, without a limit of its own
// beyond the spool's cap) and its decoding (the JSON layer's rejections);
// then the checks. Every refusal from the credential on, the body's own
// rejections apart, is 403 with the error and its causes as plain text.
//
// Thread safety: requests run concurrently; the state is read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sockets/operations.hpp"

namespace ostrel::control_plane::socket_operation {

using socket_gateway::SocketGateway;

inline constexpr std::string_view kOperationPath = "/internal/socket-operation";

// The body: the actor, the gateway the command service believes owns its
// room, and the operation. Written compactly in this order; read as
// "struct GatewayOperationRequest" with all three members required, other
// members ignored, or as the array [actor, gateway_id, operation].
struct GatewayOperationRequest {
  actor::ActorKey actor;
  std::string gateway_id;
  sockets::SocketOperation operation;
  friend bool operator==(const GatewayOperationRequest&, const GatewayOperationRequest&) = default;
};
bool read_json(json::Decoder& d, GatewayOperationRequest& out);
void write_json(json::Writer& w, const GatewayOperationRequest& request);

struct OperationState {
  // The host authorization and the verifier of host credentials.
  std::shared_ptr<const service::ControlPlaneService> service;
  // This process's gateway; none when it runs no gateway.
  std::shared_ptr<SocketGateway> gateway;
};

// The handler of POST "/internal/socket-operation".
boost::asio::awaitable<http::Response> handle_operation(OperationState state, http::Request request);

// The handler as the gateway's router mounts it beside the public API
// (socket_gateway::gateway_router: the body deferred, no limit below the
// spool's cap): the service taken from the API state, the gateway the
// keeper's current one when the request arrives.
public_api::ApiHandler api_handler(std::shared_ptr<socket_gateway::GatewayKeeper> gateway);

}  // namespace ostrel::control_plane::socket_operation
