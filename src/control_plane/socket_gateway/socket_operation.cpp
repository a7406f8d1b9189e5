/*
 * Applies one host operation to the gateway's own socket registry. handle_operation takes the
 * request as far as a known host and a decoded body, then apply makes the checks that need both
 * and performs the change. Errors from the content type or the body keep the status they carry,
 * while a failed credential and every error out of apply go through refused.
 */
#include "control_plane/socket_gateway/socket_operation.hpp"

#include <utility>

#include "control_plane/service/service.hpp"
#include "http/body.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::socket_operation {

namespace asio = boost::asio;

namespace {

// Built once, on first use, and shared by read_json, write_json and the handler, so the forms read
// and written cannot drift apart.
const json::Record<GatewayOperationRequest>& operation_request_json() {
  static const auto record = json::Record<GatewayOperationRequest>("GatewayOperationRequest")
                                 .field("actor", &GatewayOperationRequest::actor)
                                 .field("gateway_id", &GatewayOperationRequest::gateway_id)
                                 .field("operation", &GatewayOperationRequest::operation)
                                 .ignore_unknown();
  return record;
}

// The error's kind does not choose the status: an unavailable gateway or an ownership conflict
// answers 403 too.
http::Response refused(const Error& error) { return http::Response::text(403, error.to_string()); }

// An error that carries no HTTP status of its own answers 400.
http::Response rejected(const Error& rejection) {
  return http::Response::text(rejection.http_status().value_or(400), rejection.to_string());
}

Error ownership_changed() { return Error("socket gateway ownership changed", ErrorKind::conflict); }

// Steps after the body was read: the actor, the host's authorization, this
// gateway's ownership of the room and its lease, then the operation.
asio::awaitable<Result<sockets::SocketOperationReply>> apply(OperationState state, auth::ActorAuthorization host,
                                                             GatewayOperationRequest body) {
  CO_TRY_VOID(body.actor.validate());
  // A credential acts only on its own actor: a host authenticated for actor A that names B in the
  // body stops here.
  if (host.actor != body.actor) co_return fail("host actor scope mismatch", ErrorKind::permission_denied);
  CO_TRY_VOID(co_await state.service->authorize_host(host));
  if (!state.gateway) co_return fail("socket gateway unavailable", ErrorKind::unavailable);
  SocketGateway& gateway = *state.gateway;
  CO_TRY_VOID(gateway.ensure_authority());
  CO_TRY(auto owner, co_await gateway.room_owner(body.actor));
  // Both IDs must match this gateway. If the room moved from g1 to g2, a request reaching g1 fails
  // on the owner, and one reaching g2 that still says g1 fails on the body.
  if (owner.id != gateway.owner().id || body.gateway_id != gateway.owner().id) co_return fail(ownership_changed());
  // Checked again because the lookup above may suspend, and authority can be lost meanwhile. Keep
  // co_await out of the lines between this check and the registry call.
  CO_TRY_VOID(gateway.ensure_authority());

  co_return gateway.registry().apply(body.actor, std::move(body.operation));
}

}  // namespace

bool read_json(json::Decoder& d, GatewayOperationRequest& out) { return operation_request_json().read(d, out); }
void write_json(json::Writer& w, const GatewayOperationRequest& request) { operation_request_json().write(w, request); }

asio::awaitable<http::Response> handle_operation(OperationState state, http::Request request) {
  const std::string type(request.headers.get("content-type").value_or(""));
  if (!json::is_json_content_type(type)) co_return rejected(json::content_type_error());

  // A value that is not visible ASCII (tab allowed) counts as none.
  auto host = state.service->verifier()->authenticate_authorization(public_api::authorization_text(request.headers));
  if (!host) co_return refused(host.error());

  auto spooled = co_await http::spool_request_body(request);
  if (!spooled) co_return rejected(spooled.error());
  auto body = json::read_json_body<GatewayOperationRequest>(type, spooled->view(), operation_request_json());
  if (!body) co_return rejected(body.error());

  auto reply = co_await apply(std::move(state), std::move(*host), std::move(*body));
  if (!reply) co_return refused(reply.error());
  co_return http::Response::json(200, sockets::to_json(*reply));
}

public_api::ApiHandler api_handler(std::shared_ptr<socket_gateway::GatewayKeeper> gateway) {
  return [gateway = std::move(gateway)](public_api::ApiState state, http::Request request) {
    // The gateway is looked up per request, and the shared pointer in the state keeps it alive
    // until the request ends. A null keeper gives a null gateway, which apply reports as
    // unavailable.
    return handle_operation(OperationState{std::move(state.service), gateway ? gateway->current() : nullptr},
                            std::move(request));
  };
}

}  // namespace ostrel::control_plane::socket_operation
