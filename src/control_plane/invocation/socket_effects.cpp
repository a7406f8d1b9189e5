#include "control_plane/invocation/socket_effects.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "actor/socket.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/service/service.hpp"
#include "http/client.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::control_plane::invocation {

namespace {

using public_api::ApiError;
using public_api::ApiState;

ApiError unauthenticated_reply(std::string_view message) { return ApiError(401, "unauthenticated", std::string(message)); }

// Whether the credential is an invocation token of `actor` that the
// verifier accepts, at any owner epoch.
bool invocation_token_of(const auth::ActorJwtVerifier& verifier, std::string_view authorization,
                         const actor::ActorKey& actor) {
  Result<auth::ActorAuthorization> token = verifier.authenticate_authorization(authorization);
  return token && token->invocation && token->invocation->actor == actor;
}

// {"ownerEpoch","effects"}, in this order.
std::string host_body(std::uint64_t owner_epoch, const std::vector<actor::ActorSocketEffect>& effects) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ownerEpoch");
  w.u64(owner_epoch);
  actor::serialize_socket_effects(w, "effects", effects);
  w.end_object();
  return out;
}

http::awaitable<http::Response> publish(ApiState state, http::Request request,
                                        std::shared_ptr<const auth::ActorJwtVerifier> verifier) {
  Result<public_api::ActorPath> path = public_api::actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const actor::ActorKey actor = path->key();
  const std::string authorization(public_api::authorization_text(request.headers));

  const std::shared_ptr<const service::GatewayComponent> gateway =
      state.service ? state.service->gateway_component() : nullptr;
  if (!gateway) co_return unauthenticated_reply(kGatewayMissing).response();
  if (authorization.empty()) co_return unauthenticated_reply(kBearerTokenRequired).response();
  if (!invocation_token_of(*verifier, authorization, actor)) co_return unauthenticated_reply(kCredentialRejected).response();
  public_api::ApiResult<PublishRequest> body = co_await public_api::read_json_body<PublishRequest>(request);
  if (!body) co_return body.error().response();

  Result<std::string> route = gateway->invocation_route(actor, body->owner_epoch, authorization);
  if (!route) co_return unauthenticated_reply(kCredentialRejected).response();
  if (Status valid = actor::validate_socket_effects(body->effects); !valid)
    co_return ApiError::invalid_request(valid.error()).response();
  if (!state.client) co_return ApiError(500, "internal", "actor host client is not configured").response();

  // The route is the normalised origin of a verified capability; the path's
  // parts go in as they are.
  std::string_view origin_text = *route;
  while (origin_text.ends_with('/')) origin_text.remove_suffix(1);
  Result<http::Origin> origin = http::Origin::parse(origin_text);
  if (!origin) co_return outcome_unknown().response();
  http::ClientRequest forwarded;
  forwarded.method = "POST";
  forwarded.origin = std::move(*origin);
  forwarded.target =
      "/v1/projects/" + actor.project_id + "/actors/" + actor.actor_name + "/" + actor.actor_id + "/socket-effects";
  forwarded.headers.emplace_back("content-type", "application/json");
  forwarded.secret_headers.emplace_back("authorization", Secret(authorization));
  forwarded.body = payload::Bytes::copy_of(host_body(body->owner_epoch, body->effects));

  // One attempt: effects may already have been applied when it fails.
  http::ClientResult<http::ClientResponse> answered = co_await state.client->call(std::move(forwarded));
  if (!answered) co_return outcome_unknown().response();
  Result<payload::Bytes> answer = co_await answered->read_body();
  if (!answer) co_return outcome_unknown().response();
  http::Response reply;
  reply.status = answered->status();
  reply.headers.set("cache-control", "no-store");
  reply.headers.set("content-type", "application/octet-stream");
  reply.body = std::string(answer->view());
  co_return reply;
}

}  // namespace

public_api::ApiHandler publish_socket_effects_handler(std::shared_ptr<const auth::ActorJwtVerifier> verifier) {
  return [verifier = std::move(verifier)](ApiState state, http::Request request) {
    return publish(std::move(state), std::move(request), verifier);
  };
}

Result<public_api::ApiHandler> publish_socket_effects_handler(const issuer::ActorJwtIssuer& issuer) {
  auto verifier = TRY(issuer.verifier());
  return publish_socket_effects_handler(std::make_shared<const auth::ActorJwtVerifier>(std::move(verifier)));
}

}  // namespace ostrel::control_plane::invocation
