#include "control_plane/invocation/socket_effects.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "actor/socket.hpp"
#include "async/timeout.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/public_api/resolution.hpp"
#include "control_plane/service/service.hpp"
#include "http/client.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::control_plane::invocation {

namespace {

using public_api::ApiError;
using public_api::ApiState;

ApiError unauthenticated_reply(std::string_view message) {
  return ApiError(401, "unauthenticated", std::string(message));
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

// The host's answer read whole: its status and body.
struct HostAnswer {
  int status = 0;
  payload::Bytes body;
};

http::awaitable<Result<HostAnswer>> answer_of(std::shared_ptr<const http::HttpClient> client,
                                              http::ClientRequest request) {
  http::ClientResult<http::ClientResponse> answered = co_await client->call(std::move(request));
  if (!answered) co_return fail(std::move(answered).error().error);
  CO_TRY(payload::Bytes body, co_await answered->read_body());
  co_return HostAnswer{answered->status(), std::move(body)};
}

// The one exchange with the host: its answer relayed, or outcome_unknown()
// (also when the host has not answered within `answer_timeout`).
http::awaitable<http::Response> forward_effects(actor::ActorKey actor, std::string route,
                                                std::string authorization, std::string body,
                                                std::shared_ptr<const http::HttpClient> client,
                                                std::chrono::milliseconds answer_timeout) {
  // The route is the normalised origin of a verified capability; the path's
  // parts go in as they are.
  std::string_view origin_text = route;
  while (origin_text.ends_with('/')) origin_text.remove_suffix(1);
  Result<http::Origin> origin = http::Origin::parse(origin_text);
  if (!origin) co_return outcome_unknown().response();
  http::ClientRequest forwarded;
  forwarded.method = "POST";
  forwarded.origin = std::move(*origin);
  forwarded.target = "/v1/projects/" + actor.project_id + "/actors/" + actor.actor_name + "/" +
                     actor.actor_id + "/socket-effects";
  forwarded.headers.emplace_back("content-type", "application/json");
  forwarded.secret_headers.emplace_back("authorization", Secret(std::move(authorization)));
  forwarded.body = payload::Bytes::copy_of(body);

  // One attempt: effects may already have been applied when it fails.
  Result<HostAnswer> answer =
      co_await async::with_timeout(answer_timeout, answer_of(std::move(client), std::move(forwarded)));
  if (!answer) co_return outcome_unknown().response();
  http::Response reply;
  reply.status = answer->status;
  reply.headers.set("cache-control", "no-store");
  reply.headers.set("content-type", "application/octet-stream");
  reply.body = std::string(answer->body.view());
  co_return reply;
}

http::awaitable<http::Response> publish(ApiState state, http::Request request) {
  Result<public_api::ActorPath> path = public_api::actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const actor::ActorKey actor = path->key();
  const std::string authorization(public_api::authorization_text(request.headers));

  const std::shared_ptr<const service::GatewayComponent> gateway =
      state.service ? state.service->gateway_component() : nullptr;
  if (!gateway) co_return unauthenticated_reply(kGatewayMissing).response();
  if (authorization.empty()) co_return unauthenticated_reply(kBearerTokenRequired).response();
  // The token's signature is checked once; its claims serve both checks.
  Result<auth::ActorAuthorization> token = gateway->verify_invocation(authorization);
  if (!token || !token->invocation || !(token->invocation->actor == actor))
    co_return unauthenticated_reply(kCredentialRejected).response();
  public_api::ApiResult<PublishRequest> body = co_await public_api::read_json_body<PublishRequest>(request);
  if (!body) co_return body.error().response();

  Result<std::string> route = gateway->invocation_route(actor, body->owner_epoch, *token);
  if (!route) co_return unauthenticated_reply(kCredentialRejected).response();
  if (Status valid = actor::validate_socket_effects(body->effects); !valid)
    co_return ApiError::invalid_request(valid.error()).response();
  if (!state.client) co_return ApiError(500, "internal", "actor host client is not configured").response();

  // Nothing is left to do for a caller who has gone: the wait for the host
  // ends with it. (Built first: g++ 12 mishandles temporaries in the
  // arguments of a co_await expression.)
  http::awaitable<http::Response> work =
      forward_effects(actor, std::move(*route), authorization, host_body(body->owner_epoch, body->effects),
                      state.client, state.settings.host_answer_timeout);
  co_return co_await public_api::while_caller_waits(std::move(work), std::move(request.peer));
}

}  // namespace

public_api::ApiHandler publish_socket_effects_handler() {
  return [](ApiState state, http::Request request) { return publish(std::move(state), std::move(request)); };
}

}  // namespace ostrel::control_plane::invocation
