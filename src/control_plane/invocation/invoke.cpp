#include "control_plane/invocation/invoke.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/service/service.hpp"
#include "http/body.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"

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

Outcome not_reached() {
  return Outcome::of_value(nlohmann::json{{"reason", "upstream_not_reached"}, {"type", "not_executed"}});
}
Outcome unauthenticated() { return Outcome::of_value(nlohmann::json{{"type", "unauthenticated"}}); }

// The 200 reply of a JSON text whose members are in ascending key order.
http::Response sorted_reply(std::string text) {
  return public_api::with_header(http::Response::json(200, std::move(text)), "cache-control", "no-store");
}

// The members of an outcome that its accepted forms look at: the text of
// each that is a string (as written, between its quotes), and whether
// "result" is there.
struct OutcomeForm {
  std::optional<std::string_view> type, code, message, reason;
  bool has_result = false;
};

bool is_accepted(const OutcomeForm& form) {
  if (!form.type) return false;
  if (*form.type == "completed") return form.has_result;
  if (*form.type == "failed") return form.code && !form.code->empty() && form.message;
  if (*form.type == "not_executed") {
    return form.reason && (*form.reason == "stale_owner" || *form.reason == "host_unavailable" ||
                           *form.reason == "upstream_not_reached");
  }
  return false;
}

OutcomeForm form_of(const nlohmann::json& reply) {
  const auto text_of = [&reply](const char* key) -> std::optional<std::string_view> {
    const auto member = reply.find(key);
    if (member == reply.end() || !member->is_string()) return std::nullopt;
    return std::string_view(member->get_ref<const std::string&>());
  };
  return OutcomeForm{text_of("type"), text_of("code"), text_of("message"), text_of("reason"),
                     reply.contains("result")};
}

// Of a compact value's text: the text between the quotes of a string.
std::optional<std::string_view> string_text(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  return value.substr(1, value.size() - 2);
}

// Of an object as json::sorted_dump writes it. Its strings are written in
// one way only, so a member's text is the value's text whenever it could be
// one of the words the forms name, and empty only when the value is.
OutcomeForm form_of_sorted(std::string_view text) {
  OutcomeForm form;
  json::for_each_member(text, [&form](std::string_view key, std::string_view value) {
    if (key == "type") form.type = string_text(value);
    if (key == "code") form.code = string_text(value);
    if (key == "message") form.message = string_text(value);
    if (key == "reason") form.reason = string_text(value);
    if (key == "result") form.has_result = true;
  });
  return form;
}

// What a request's credential was admitted as, its token's signature checked
// once for the whole request: the discovery path's principal (an
// administrator or an actor session of the project), or the claims of an
// invocation token for this actor (the ticket path's credential).
struct Admitted {
  std::optional<admin::DiscoveryPrincipal> principal;
  std::optional<auth::ActorAuthorization> ticket;
};

// The claims of an invocation token for this actor, or none. The token is
// checked by the gateway component's verifier when there is one (the one
// the ticket path relies on), else by `verifier`.
std::optional<auth::ActorAuthorization> verified_ticket(const ApiState& state, const auth::ActorJwtVerifier& verifier,
                                                        std::string_view authorization,
                                                        const actor::ActorKey& actor) {
  const auto& gateway = state.service->gateway_component();
  Result<auth::ActorAuthorization> token =
      gateway ? gateway->verify_invocation(authorization) : verifier.authenticate_authorization(authorization);
  if (token && token->invocation && token->invocation->actor == actor) return std::move(*token);
  return std::nullopt;
}

// None when the credential may take neither path.
std::optional<Admitted> admitted_credential(const ApiState& state, const auth::ActorJwtVerifier& verifier,
                                            std::string_view authorization, const actor::ActorKey& actor) {
  if (Result<admin::DiscoveryPrincipal> principal = state.admin->authorize_discovery(authorization, actor.project_id))
    return Admitted{std::move(*principal), std::nullopt};
  if (auto ticket = verified_ticket(state, verifier, authorization, actor)) return Admitted{std::nullopt, std::move(*ticket)};
  return std::nullopt;
}

bool is_retried(const Outcome& outcome) {
  return outcome.type() == "unauthenticated" || outcome.type() == "not_executed";
}

asio::awaitable<http::Response> ticket_path(ApiState state, std::string authorization,
                                            std::optional<auth::ActorAuthorization> ticket, std::uint64_t owner_epoch,
                                            actor::ActorInvocation invocation) {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = async::now(executor);
  const auto& gateway = state.service->gateway_component();
  if (!gateway) co_return ApiError(401, "unauthenticated", std::string(kGatewayMissing)).response();
  if (!ticket) co_return credential_rejected().response();
  Result<std::string> route = gateway->invocation_route(invocation.actor, owner_epoch, *ticket);
  // The verifier accepts only texts that begin with exactly "Bearer "; the
  // token forwarded is the rest.
  if (!route || !authorization.starts_with("Bearer ")) co_return credential_rejected().response();
  std::string token = authorization.substr(7);
  if (Status valid = invocation.validate(); !valid) co_return ApiError::invalid_request(valid.error()).response();
  const double routing_ms = elapsed_ms(start, async::now(executor));
  ApiResult<Outcome> outcome =
      co_await forward_invocation(std::move(*route), std::move(token), owner_epoch, routing_ms,
                                  public_api::HostState::warm, state.client, std::move(invocation),
                                  state.settings.host_answer_timeout);
  if (!outcome) co_return outcome.error().response();
  co_return sorted_reply(outcome->text());
}

asio::awaitable<http::Response> discovery_path(ApiState state, http::Headers headers,
                                               std::optional<admin::DiscoveryPrincipal> principal,
                                               std::optional<std::string> home_region,
                                               actor::ActorInvocation invocation, InvokeOptions options) {
  if (!principal) co_return credential_rejected().response();
  if (Status valid = invocation.validate(); !valid) co_return ApiError::invalid_request(valid.error()).response();

  const auto executor = co_await asio::this_coro::executor;
  const auto start = async::now(executor);
  const auto deadline = start + options.retry_window;
  public_api::HostState host_state = public_api::HostState::warm;
  for (;;) {
    ApiResult<public_api::ResolvedTarget> resolved = co_await public_api::resolve_actor_target(
        state, headers, invocation.actor, public_api::ResolutionBody(home_region), *principal);
    if (!resolved) co_return resolved.error().response();
    if (resolved->host_state == public_api::HostState::cold) host_state = public_api::HostState::cold;
    const public_api::ActorTarget& target = resolved->target;
    const double routing_ms = elapsed_ms(start, async::now(executor));
    // Straight to the host: the target's route may be the gateway's.
    ApiResult<Outcome> outcome =
        co_await forward_invocation(resolved->host_route, target.token, target.owner_epoch, routing_ms, host_state,
                                    state.client, invocation, state.settings.host_answer_timeout);
    if (!outcome) co_return outcome.error().response();
    if (is_retried(*outcome) && async::now(executor) < deadline) {
      co_await async::sleep_for(options.retry_pause);
      continue;
    }
    // {"outcome","target"}: the keys in order, and each value's text is.
    std::string reply = R"({"outcome":)";
    reply += outcome->text();
    reply += R"(,"target":)";
    reply += json::dump_value(public_api::to_value(target));
    reply += '}';
    co_return sorted_reply(std::move(reply));
  }
}

asio::awaitable<http::Response> invoke(ApiState state, http::Request request,
                                       std::shared_ptr<const auth::ActorJwtVerifier> verifier, InvokeOptions options) {
  Result<public_api::ActorPath> path = public_api::actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const actor::ActorKey actor = path->key();
  std::string authorization(public_api::authorization_text(request.headers));
  std::optional<Admitted> admitted = admitted_credential(state, *verifier, authorization, actor);
  if (!admitted) co_return credential_rejected().response();

  // The arguments are checked, not built: they stay the spooled body's bytes.
  Result<http::SpooledJson<InvokeRequest>> spooled =
      co_await http::read_spooled_json<InvokeRequest>(request, json::DefaultReader<InvokeRequest>{});
  if (!spooled) co_return ApiError::json(spooled.error()).response();
  InvokeRequest* body = &spooled->value;
  actor::ActorInvocation invocation(std::move(body->request_id), actor, std::move(body->method),
                                    actor::InvocationArguments::of_body(spooled->body, body->args));
  if (body->owner_epoch) {
    // A credential admitted for discovery was not checked as an invocation
    // token (without a secret every credential is admitted, and its token is
    // never read): the ticket path checks it now, once.
    if (!admitted->ticket) admitted->ticket = verified_ticket(state, *verifier, authorization, actor);
    co_return co_await public_api::while_caller_waits(
        ticket_path(std::move(state), std::move(authorization), std::move(admitted->ticket), *body->owner_epoch,
                    std::move(invocation)),
        std::move(request.peer));
  }
  co_return co_await public_api::while_caller_waits(
      discovery_path(std::move(state), std::move(request.headers), std::move(admitted->principal),
                     std::move(body->home_region), std::move(invocation), options),
      std::move(request.peer));
}

}  // namespace

ApiError outcome_unknown() { return ApiError(502, "outcome_unknown", std::string(kOutcomeUnknownMessage)); }

Outcome Outcome::of_value(const nlohmann::json& value) {
  const auto type = value.is_object() ? value.find("type") : value.end();
  std::string type_text = type != value.end() && type->is_string() ? type->get<std::string>() : std::string();
  return Outcome(json::dump_value(value), std::move(type_text));
}

Outcome Outcome::of_sorted_text(std::string text) {
  std::string type(form_of_sorted(text).type.value_or(""));
  return Outcome(std::move(text), std::move(type));
}

bool is_accepted_outcome(const nlohmann::json& reply) {
  return reply.is_object() && is_accepted(form_of(reply));
}

namespace {

// The host body after its arguments: {"hostState", "method", "ownerEpoch",
// "requestId", "routingMs"} written as an object whose "{" becomes the ","
// that follows "args".
payload::Bytes host_body_tail(const actor::ActorInvocation& invocation, std::uint64_t owner_epoch, double routing_ms,
                              public_api::HostState host_state) {
  std::string tail;
  json::Writer w(tail);
  w.begin_object();
  w.key("hostState");
  w.string(public_api::to_string(host_state));
  w.key("method");
  w.string(invocation.method);
  w.key("ownerEpoch");
  w.u64(owner_epoch);
  w.key("requestId");
  w.string(invocation.request_id);
  w.key("routingMs");
  w.f64(routing_ms);
  w.end_object();
  tail.front() = ',';
  return payload::Bytes::copy_of(tail);
}

// The exchange once the request is built: the host's outcome by the rules of
// forward_invocation.
asio::awaitable<ApiResult<Outcome>> exchange_with_host(std::shared_ptr<const http::HttpClient> client,
                                                       http::ClientRequest request) {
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
  // Most replies are put in order as they are read; the parser takes the rest.
  if (std::optional<std::string> sorted = json::sorted_dump(bytes->view())) {
    if (!sorted->starts_with('{') || !is_accepted(form_of_sorted(*sorted)))
      co_return std::unexpected(outcome_unknown());
    co_return Outcome::of_sorted_text(std::move(*sorted));
  }
  nlohmann::json reply = json::parse_value_or_discarded(bytes->view());
  if (reply.is_discarded() || !is_accepted_outcome(reply)) co_return std::unexpected(outcome_unknown());
  co_return Outcome::of_value(reply);
}

}  // namespace

asio::awaitable<ApiResult<Outcome>> forward_invocation(std::string route, std::string token,
                                                       std::uint64_t owner_epoch, double routing_ms,
                                                       public_api::HostState host_state,
                                                       std::shared_ptr<const http::HttpClient> client,
                                                       actor::ActorInvocation invocation,
                                                       std::chrono::milliseconds answer_timeout) {
  // Origin::parse drops the route's trailing "/"; a route with a path or
  // one that is no URL cannot be sent.
  Result<http::Origin> origin = http::Origin::parse(route);
  if (!origin) co_return std::unexpected(outcome_unknown());

  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(*origin);
  // The key's parts go in as they are: they passed the key's rule, and the
  // host's own path check is the one that applies.
  request.target = "/v1/projects/" + invocation.actor.project_id + "/actors/" + invocation.actor.actor_name + "/" +
                   invocation.actor.actor_id + "/invoke";
  request.headers.emplace_back("content-type", "application/json");
  request.secret_headers.emplace_back("authorization", Secret("Bearer " + token));
  // {"args":...,"hostState":...}: the arguments go out as the bytes they
  // came in, never copied into the body.
  request.body = payload::Bytes::copy_of(R"({"args":)");
  request.more_body = {invocation.arguments.bytes(), host_body_tail(invocation, owner_epoch, routing_ms, host_state)};

  // A host that stops answering leaves the outcome unknown once the bound
  // has passed (on the runtime's time, connecting and sending included).
  Result<ApiResult<Outcome>> answered =
      co_await async::with_timeout(answer_timeout, exchange_with_host(std::move(client), std::move(request)));
  if (!answered) co_return std::unexpected(outcome_unknown());
  co_return std::move(*answered);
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
