#include "control_plane/invocation/invoke.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/time.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/service/service.hpp"
#include "json/text.hpp"

namespace ostrel::control_plane::invocation {

namespace asio = boost::asio;
using public_api::ApiError;
using public_api::ApiResult;
using public_api::ApiState;

namespace {

ApiError credential_rejected() { return ApiError(401, "unauthenticated", std::string(kCredentialRejected)); }

double elapsed_ms(async::SteadyClock::time_point start, async::SteadyClock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return (static_cast<double>(seconds.count()) + static_cast<double>((elapsed - seconds).count()) / 1e9) * 1000.0;
}

nlohmann::json not_reached() { return nlohmann::json{{"reason", "upstream_not_reached"}, {"type", "not_executed"}}; }
nlohmann::json unauthenticated() { return nlohmann::json{{"type", "unauthenticated"}}; }

// The 200 reply of a JSON value, members in ascending key order.
http::Response value_reply(const nlohmann::json& value) {
  return public_api::with_header(http::Response::json(200, json::dump_value(value)), "cache-control",
                                 "no-store");
}

// Whether a credential may take one of the two paths: an administrator or an
// actor session of the project, or an invocation token for this actor.
bool credential_admitted(const ApiState& state, const auth::ActorJwtVerifier& verifier,
                         std::string_view authorization, const actor::ActorKey& actor) {
  if (state.admin->authorize_discovery(authorization, actor.project_id)) return true;
  Result<auth::ActorAuthorization> token = verifier.authenticate_authorization(authorization);
  return token && token->invocation && token->invocation->actor == actor;
}

bool is_retried(const nlohmann::json& outcome) {
  const auto type = outcome.find("type");
  if (type == outcome.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text == "unauthenticated" || text == "not_executed";
}

asio::awaitable<http::Response> ticket_path(ApiState state, std::string authorization, std::uint64_t owner_epoch,
                                            actor::ActorInvocation invocation) {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = async::now(executor);
  const auto& gateway = state.service->gateway_component();
  if (!gateway) co_return ApiError(401, "unauthenticated", std::string(kGatewayMissing)).response();
  Result<std::string> route = gateway->invocation_route(invocation.actor, owner_epoch, authorization);
  // The check above accepts only texts that begin with exactly "Bearer ";
  // the token forwarded is the rest.
  if (!route || !authorization.starts_with("Bearer ")) co_return credential_rejected().response();
  std::string token = authorization.substr(7);
  if (Status valid = invocation.validate(); !valid) co_return ApiError::invalid_request(valid.error()).response();
  const double routing_ms = elapsed_ms(start, async::now(executor));
  ApiResult<nlohmann::json> outcome =
      co_await forward_invocation(std::move(*route), std::move(token), owner_epoch, routing_ms,
                                  public_api::HostState::warm, state.client, std::move(invocation));
  if (!outcome) co_return outcome.error().response();
  co_return value_reply(*outcome);
}

asio::awaitable<http::Response> discovery_path(ApiState state, http::Headers headers, std::string authorization,
                                               std::optional<std::string> home_region,
                                               actor::ActorInvocation invocation, InvokeOptions options) {
  if (!state.admin->authorize_discovery(authorization, invocation.actor.project_id))
    co_return credential_rejected().response();
  if (Status valid = invocation.validate(); !valid) co_return ApiError::invalid_request(valid.error()).response();

  const auto executor = co_await asio::this_coro::executor;
  const auto start = async::now(executor);
  const auto deadline = start + options.retry_window;
  public_api::HostState host_state = public_api::HostState::warm;
  for (;;) {
    ApiResult<public_api::ResolvedTarget> resolved = co_await public_api::resolve_actor_target(
        state, headers, invocation.actor, public_api::ResolutionBody(home_region));
    if (!resolved) co_return resolved.error().response();
    if (resolved->host_state == public_api::HostState::cold) host_state = public_api::HostState::cold;
    const public_api::ActorTarget& target = resolved->target;
    const double routing_ms = elapsed_ms(start, async::now(executor));
    // Straight to the host: the target's route may be the gateway's.
    ApiResult<nlohmann::json> outcome = co_await forward_invocation(
        resolved->host_route, target.token, target.owner_epoch, routing_ms, host_state, state.client, invocation);
    if (!outcome) co_return outcome.error().response();
    if (is_retried(*outcome) && async::now(executor) < deadline) {
      co_await async::sleep_for(options.retry_pause);
      continue;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["outcome"] = std::move(*outcome);
    reply["target"] = public_api::to_value(target);
    co_return value_reply(reply);
  }
}

asio::awaitable<http::Response> invoke(ApiState state, http::Request request,
                                       std::shared_ptr<const auth::ActorJwtVerifier> verifier, InvokeOptions options) {
  Result<public_api::ActorPath> path = public_api::actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const actor::ActorKey actor = path->key();
  std::string authorization(public_api::authorization_text(request.headers));
  if (!credential_admitted(state, *verifier, authorization, actor)) co_return credential_rejected().response();

  ApiResult<InvokeRequest> body = co_await public_api::read_json_body<InvokeRequest>(request);
  if (!body) co_return body.error().response();
  actor::ActorInvocation invocation(std::move(body->request_id), actor, std::move(body->method),
                                    std::move(body->args));
  if (body->owner_epoch)
    co_return co_await public_api::while_caller_waits(
        ticket_path(std::move(state), std::move(authorization), *body->owner_epoch, std::move(invocation)),
        std::move(request.peer));
  co_return co_await public_api::while_caller_waits(
      discovery_path(std::move(state), std::move(request.headers), std::move(authorization),
                     std::move(body->home_region), std::move(invocation), options),
      std::move(request.peer));
}

}  // namespace

ApiError outcome_unknown() { return ApiError(502, "outcome_unknown", std::string(kOutcomeUnknownMessage)); }

bool is_accepted_outcome(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  const auto type = reply.find("type");
  if (type == reply.end() || !type->is_string()) return false;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "completed") return reply.contains("result");
  if (kind == "failed") {
    const auto code = reply.find("code");
    const auto message = reply.find("message");
    return code != reply.end() && code->is_string() && !code->get_ref<const std::string&>().empty() &&
           message != reply.end() && message->is_string();
  }
  if (kind == "not_executed") {
    const auto reason = reply.find("reason");
    if (reason == reply.end() || !reason->is_string()) return false;
    const auto& text = reason->get_ref<const std::string&>();
    return text == "stale_owner" || text == "host_unavailable" || text == "upstream_not_reached";
  }
  return false;
}

asio::awaitable<ApiResult<nlohmann::json>> forward_invocation(std::string route, std::string token,
                                                              std::uint64_t owner_epoch, double routing_ms,
                                                              public_api::HostState host_state,
                                                              std::shared_ptr<const http::HttpClient> client,
                                                              actor::ActorInvocation invocation) {
  // Origin::parse drops the route's trailing "/"; a route with a path or
  // one that is no URL cannot be sent.
  Result<http::Origin> origin = http::Origin::parse(route);
  if (!origin) co_return std::unexpected(outcome_unknown());

  nlohmann::json body = nlohmann::json::object();
  body["args"] = nlohmann::json(std::move(invocation.arguments));
  body["hostState"] = std::string(public_api::to_string(host_state));
  body["method"] = invocation.method;
  body["ownerEpoch"] = owner_epoch;
  body["requestId"] = invocation.request_id;
  body["routingMs"] = routing_ms;

  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(*origin);
  // The key's parts go in as they are: they passed the key's rule, and the
  // host's own path check is the one that applies.
  request.target = "/v1/projects/" + invocation.actor.project_id + "/actors/" + invocation.actor.actor_name + "/" +
                   invocation.actor.actor_id + "/invoke";
  request.headers.emplace_back("content-type", "application/json");
  request.secret_headers.emplace_back("authorization", Secret("Bearer " + token));
  request.body = payload::Bytes::copy_of(json::dump_value(body));

  http::ClientResult<http::ClientResponse> response = co_await client->call(std::move(request));
  if (!response) {
    if (response.error().kind == http::FailureKind::not_connected) co_return not_reached();
    co_return std::unexpected(outcome_unknown());
  }
  const int status = response->status();
  if (status == 401) co_return unauthenticated();
  if (status < 200 || status > 299) co_return std::unexpected(outcome_unknown());
  Result<payload::Bytes> bytes = co_await response->read_body();
  if (!bytes) co_return std::unexpected(outcome_unknown());
  nlohmann::json reply = json::parse_value_or_discarded(bytes->view());
  if (reply.is_discarded() || !is_accepted_outcome(reply)) co_return std::unexpected(outcome_unknown());
  co_return reply;
}

public_api::ApiHandler invoke_handler(std::shared_ptr<const auth::ActorJwtVerifier> verifier, InvokeOptions options) {
  return [verifier = std::move(verifier), options](ApiState state, http::Request request) {
    return invoke(std::move(state), std::move(request), verifier, options);
  };
}

Result<public_api::ApiHandler> invoke_handler(const issuer::ActorJwtIssuer& issuer, InvokeOptions options) {
  auto verifier = TRY(issuer.verifier());
  return invoke_handler(std::make_shared<const auth::ActorJwtVerifier>(std::move(verifier)), options);
}

}  // namespace ostrel::control_plane::invocation
