/*
 * Serves an actor host's three POST routes: invoking an actor method, publishing socket effects
 * and running a socket event. A handler takes the actor key from the path, authenticates the
 * caller from the headers and reads the JSON body. It then authorizes the credential against the
 * path's actor and the body's owner epoch before it touches the host or the sockets. Invocations
 * and socket events go through the host's submit, and what became of them, failures included, is
 * told in a 200 JSON reply; refusals before that carry an HTTP error status, except a grant that
 * does not cover the method. The handlers share one const service, which the router keeps alive.
 */
#include "host/http.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "http/body.hpp"
#include "host/sockets.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "sockets/events.hpp"

namespace ostrel::host::http {

namespace failure_code = actor::failure_code;

namespace asio = boost::asio;
using ostrel::http::Headers;
using ostrel::http::Request;
using ostrel::http::Response;
using request_tracking::HostState;
using sockets::SocketEventReply;
using sockets::SocketEventRequest;

namespace {

// The largest epoch that survives a reader holding JSON numbers as doubles: up to here each
// integer is distinct, while 2^53 + 1 would round to 2^53 and two owners could look the same.
constexpr std::uint64_t kMaxOwnerEpoch = 9007199254740991ULL;  // 2^53 - 1

// An absent hostState is kept apart from a given one, and invoke reads it as warm. The args range
// has meaning only together with the spooled body it was read from.
struct InvokeRequest {
  std::optional<HostState> host_state;
  double routing_ms = 0;
  std::string request_id;
  std::uint64_t owner_epoch = 0;
  std::string method;
  // Where the arguments lie in the spooled body, checked but not built: the
  // host passes them on to the executor as they came.
  actor::ArgumentsRange args;
};

// Built on the first call and shared afterwards; initialization of a local static is thread-safe,
// so concurrent requests may call this. The args field has its own reader, which records a range
// instead of building values.
const json::Record<InvokeRequest>& invoke_request_json() {
  static const auto record = json::Record<InvokeRequest>("InvokeRequest")
                                 .field("hostState", &InvokeRequest::host_state)
                                 .field("routingMs", &InvokeRequest::routing_ms)
                                 .field("requestId", &InvokeRequest::request_id)
                                 .field("ownerEpoch", &InvokeRequest::owner_epoch)
                                 .field("method", &InvokeRequest::method)
                                 .field("args", &InvokeRequest::args, &actor::read_arguments_text);
  return record;
}

// An epoch of 0, the default here, is below the range authorize accepts.
struct PublishRequest {
  std::uint64_t owner_epoch = 0;
  std::vector<actor::ActorSocketEffect> effects;
};

// Gives the effects parser the plain function form that the record's field takes as a custom
// reader.
bool read_effects(json::Decoder& d, std::vector<actor::ActorSocketEffect>& out) {
  return actor::deserialize_socket_effects(d, out);
}

const json::Record<PublishRequest>& publish_request_json() {
  static const auto record = json::Record<PublishRequest>("PublishRequest")
                                 .field("ownerEpoch", &PublishRequest::owner_epoch)
                                 .field("effects", &PublishRequest::effects, &read_effects);
  return record;
}

// A missing header gives an empty string, so callers need no separate case for it.
std::string content_type(const Headers& headers) {
  return std::string(headers.get("content-type").value_or(""));
}

// The body as the endpoint's record, or the rejection (its status on the error).
template <class T, class R>
asio::awaitable<Result<T>> take_json_body(Request& request, const R& reader) {
  const std::string type = content_type(request.headers);
  // Checked before the body is read, so a request of the wrong type is turned away without waiting
  // for its bytes.
  if (!json::is_json_content_type(type)) co_return std::unexpected(json::content_type_error());
  CO_TRY(auto body, co_await ostrel::http::read_request_body(request));
  co_return json::read_json_body<T>(type, body, reader);
}

// The error's own HTTP status wins, and 400 stands in when it carries none. into_response later
// turns this into the JSON error form.
HttpError rejection_error(const Error& rejection) {
  return HttpError{rejection.to_string(), rejection.http_status().value_or(400)};
}

// The same choice of status as rejection_error, but as plain text; socket_events answers an
// unreadable body this way.
Response rejection_response(const Error& rejection) {
  return Response::text(rejection.http_status().value_or(400), rejection.to_string());
}

// Accepts tab and the bytes 0x20 to 0x7e; an empty value passes. The bytes are taken as unsigned
// so that 0xC3, for example, compares as 195 and is refused whatever the signedness of char.
bool header_text_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Null means the credential carries no grant, which the callers treat as not restricted by one.
// The pointer leads into the credential, so it must not outlive it.
const InvocationGrant* grant_of(const ActorAuthorization& credential) {
  if (!credential.invocation || !credential.invocation->grant) return nullptr;
  return &*credential.invocation->grant;
}

// JSON has no NaN or infinity, so these are written as null, just like an absent value.
void write_optional_ms(json::Writer& w, std::optional<double> value) {
  if (value && std::isfinite(*value))
    w.f64(*value);
  else
    w.null();
}

void write_ms(json::Writer& w, double value) { write_optional_ms(w, value); }

// The keys are written in every case; a time that is unknown or not finite shows as null rather
// than being left out.
void write_metadata(json::Writer& w, const request_tracking::RequestTiming& timing) {
  w.begin_object();
  w.key("routingMs");
  write_ms(w, timing.routing_ms);
  w.key("durationMs");
  write_ms(w, timing.duration_ms);
  w.key("queueWaitMs");
  write_optional_ms(w, timing.queue_wait_ms);
  w.key("hostState");
  w.string(request_tracking::to_string(timing.host_state));
  w.end_object();
}

Response reply_json(const std::string& body) { return Response::json(200, body); }

// ---- route handlers ----------------------------------------------------------

using Shared = std::shared_ptr<const ActorHostHttpService>;

// The path's actor key, or the plain-text 400 of the path extractor.
std::expected<actor::ActorKey, Response> path_key(const Request& request) {
  auto key = actor::read_actor_key_path(request.params.all());
  if (!key) return std::unexpected(Response::text(400, "Invalid URL: " + key.error().to_string()));
  return std::move(*key);
}

// The service and request are taken by value so that the coroutine's frame owns them across its
// suspensions.
asio::awaitable<Response> invoke(Shared service, Request request) {
  auto key = path_key(request);
  if (!key) co_return std::move(key.error());
  // Done before the body is spooled, so a caller without a valid ticket gets a 401 without its
  // body being read.
  auto credential = service->authenticate(request.headers);
  if (!credential) co_return credential.error().into_response();
  // Spooled, and read without building the arguments: a large argument
  // costs its bytes in the spool, and the executor's line.
  auto spooled = co_await ostrel::http::read_spooled_json<InvokeRequest>(request, invoke_request_json());
  if (!spooled) co_return rejection_error(spooled.error()).into_response();
  // Points into spooled, which stays in the frame until the reply is made.
  InvokeRequest* body = &spooled->value;
  // Has to wait for the body, because the owner epoch it checks is a body field.
  if (auto ok = service->authorize(*credential, *key, body->owner_epoch); !ok)
    co_return ok.error().into_response();
  const InvocationGrant* grant = grant_of(*credential);
  // A method outside the grant is answered as a failed invocation with status 200, unlike the 403
  // that the other two handlers give to a credential with a grant.
  if (auto allowed = authorize_grant(grant, body->method); !allowed)
    co_return reply_json(InvocationReply::failed(failure_code::kForbidden, allowed.error().message).to_json());
  // Logged before the request id and method are moved out of the body below.
  if (grant) {
    log::info(kLogTarget, "",
              {{"event", "delegated_actor_invocation"},
               {"subject", grant->subject},
               {"grant_id", grant->grant_id},
               {"project_id", key->project_id},
               {"actor_name", key->actor_name},
               {"actor_id", key->actor_id},
               {"request_id", body->request_id},
               {"method", body->method}});
  }
  // The request id and method are gone from the body after this; only its epoch, routing time and
  // host state are read further on. The key is copied, and the arguments are handed over as the
  // spooled body plus their range in it.
  actor::ActorInvocation invocation(std::move(body->request_id), *key, std::move(body->method),
                                    actor::InvocationArguments::of_body(spooled->body, body->args));
  if (Status valid = invocation.validate(); !valid) co_return bad_request(valid.error()).into_response();
  InvocationReply reply = co_await service->execute(
      std::move(invocation), body->owner_epoch, body->routing_ms, body->host_state.value_or(HostState::warm));
  co_return reply_json(reply.to_json());
}

asio::awaitable<Response> publish(Shared service, Request request) {
  auto key = path_key(request);
  if (!key) co_return std::move(key.error());
  auto credential = service->authenticate(request.headers);
  if (!credential) co_return credential.error().into_response();
  // A grant covers only methods, so any credential that has one is refused here, before the body
  // is read.
  if (grant_of(*credential)) co_return HttpError{"operation is outside the actor grant", 403}.into_response();
  auto body = co_await take_json_body<PublishRequest>(request, publish_request_json());
  if (!body) co_return rejection_error(body.error()).into_response();
  if (auto ok = service->authorize(*credential, *key, body->owner_epoch); !ok)
    co_return ok.error().into_response();
  if (Status valid = actor::validate_socket_effects(body->effects); !valid)
    co_return bad_request(valid.error()).into_response();
  Status delivered = co_await service->sockets->deliver_effects(std::move(body->effects), *key,
                                                                service->host->host_id(), body->owner_epoch);
  // The cause goes to the log only; the caller sees a fixed message with a 503.
  if (!delivered) {
    log::warn(kLogTarget, "socket effects could not be delivered", {{"error", delivered.error()}});
    co_return HttpError{"socket effects could not be delivered", 503}.into_response();
  }
  co_return Response::empty(204);
}

asio::awaitable<Response> socket_events(Shared service, Request request) {
  auto key = path_key(request);
  if (!key) co_return std::move(key.error());
  // Read before the ticket is checked, so a request with both a malformed body and a bad ticket
  // gets the body's error, not a 401.
  auto body = co_await ostrel::http::read_spooled_json_body<SocketEventRequest>(
      request, json::DefaultReader<SocketEventRequest>{});
  if (!body) co_return rejection_response(body.error());
  auto credential = service->authenticate(request.headers);
  if (!credential) co_return credential.error().into_response();
  if (auto ok = service->authorize(*credential, *key, body->owner_epoch); !ok)
    co_return ok.error().into_response();
  if (grant_of(*credential)) co_return HttpError{"operation is outside the actor grant", 403}.into_response();
  // The actor is named in the path and again in the body. Authorization covered the path's actor,
  // so without this check an event for another actor could run under it.
  if (!(body->invocation.actor == *key))
    co_return HttpError{"socket event actor mismatch", 403}.into_response();

  Submission submission{ActorOperation{ActorOperation::SocketEvent{std::move(body->invocation)}},
                        std::chrono::steady_clock::now(), body->owner_epoch, body->routing_ms,
                        body->host_state.value_or(HostState::warm)};
  SubmitResult result = co_await service->host->submit(std::move(submission));
  // Effects of a completed event are returned to the caller in the reply, where execute delivers
  // them itself. Outcomes other than the three tested here, such as Reroute and HostUnavailable,
  // become NotExecuted.
  SocketEventReply reply;
  if (auto* completed = std::get_if<OperationOutcome::Completed>(&result.outcome.value))
    reply.value = SocketEventReply::Completed{std::move(completed->effects)};
  else if (auto* failed = std::get_if<OperationOutcome::Failed>(&result.outcome.value))
    reply.value = SocketEventReply::Failed{std::move(failed->failure.message)};
  else if (auto* error = std::get_if<OperationOutcome::HostError>(&result.outcome.value))
    reply.value = SocketEventReply::Failed{error->error.to_string()};
  else
    reply.value = SocketEventReply::NotExecuted{};
  co_return reply_json(sockets::to_json(reply));
}

}  // namespace

// ---- errors --------------------------------------------------------------------

Response HttpError::into_response() const {
  // The status is repeated in the body as a string: a 403 gives
  // {"error":{"code":"403","message":"..."}}.
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(std::to_string(status));
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return Response::json(status, std::move(body));
}

// Takes the first context when the error has one, and otherwise its message; further contexts and
// the message beneath them are not sent.
HttpError bad_request(const Error& error) {
  std::vector<std::string> contexts = error.contexts();
  return HttpError{contexts.empty() ? error.message() : contexts.front(), 400};
}

// ---- replies ---------------------------------------------------------------------

std::string InvocationReply::to_json() const {
  // A reply without metadata leaves the key out, for example
  // {"type":"not_executed","reason":"stale_owner"}.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  if (auto* completed = std::get_if<Completed>(&outcome)) {
    w.string("completed");
    w.key("result");
    json::write_json(w, completed->result);
  } else if (auto* failed = std::get_if<Failed>(&outcome)) {
    w.string("failed");
    w.key("code");
    w.string(failed->code);
    w.key("message");
    w.string(failed->message);
  } else {
    w.string("not_executed");
    w.key("reason");
    w.string(std::get<NotExecuted>(outcome).reason == NotExecutedReason::stale_owner ? "stale_owner"
                                                                                     : "host_unavailable");
  }
  if (metadata) {
    w.key("metadata");
    write_metadata(w, *metadata);
  }
  w.end_object();
  return out;
}

// ---- the service -------------------------------------------------------------------

HttpResult<ActorAuthorization> ActorHostHttpService::authenticate(const Headers& headers) const {
  std::string_view value = headers.get("authorization").value_or("");
  // A value with refused bytes is treated like a missing header: the verifier gets an empty string
  // and decides.
  if (!header_text_ok(value)) value = {};
  auto credential = verifier->authenticate_authorization(value);
  // Whatever the verifier's reason, the caller sees the same 401 text.
  if (!credential) return std::unexpected(HttpError{"invalid actor invocation ticket", 401});
  return std::move(*credential);
}

HttpResult<void> ActorHostHttpService::authorize(const ActorAuthorization& credential,
                                                 const actor::ActorKey& path_key,
                                                 std::uint64_t owner_epoch) const {
  if (Status valid = path_key.validate(); !valid) return std::unexpected(bad_request(valid.error()));
  // Also catches a body whose epoch stayed at its default of 0.
  if (owner_epoch < 1 || owner_epoch > kMaxOwnerEpoch)
    return std::unexpected(HttpError{"actor ownership capability is incomplete", 400});
  const std::string& host_id = host->host_id();
  // The credential must name this host, this session of it and the actor in the path; one from an
  // earlier session with another id fails even if the host id is unchanged.
  if (credential.process_id != host_id || credential.session_id != session_id || !(credential.actor == path_key))
    return std::unexpected(HttpError{"actor credential belongs to another actor or host session", 403});
  // Without an invocation capability there is no epoch in the credential to compare, so the checks
  // above decide alone.
  if (!credential.invocation) return {};
  const auto& capability = *credential.invocation;
  // The epoch must match exactly: a capability for epoch 7 is refused when the body says 8.
  if (!(capability.actor == path_key) || capability.host_id != host_id ||
      capability.owner_epoch != owner_epoch)
    return std::unexpected(HttpError{"actor invocation does not match its direct capability", 403});
  return {};
}

asio::awaitable<InvocationReply> ActorHostHttpService::execute(actor::ActorInvocation invocation,
                                                               std::uint64_t owner_epoch, double routing_ms,
                                                               HostState host_state) const {
  // Copied now because the invocation is moved into the submission, while both are still needed
  // for delivery and logging.
  const std::string request_id = invocation.request_id;
  const actor::ActorKey actor = invocation.actor;
  Submission submission{ActorOperation{ActorOperation::Invoke{std::move(invocation)}}, std::chrono::steady_clock::now(),
                        owner_epoch, routing_ms, host_state};
  SubmitResult result = co_await host->submit(std::move(submission));
  InvocationReply reply;
  if (auto* completed = std::get_if<OperationOutcome::Completed>(&result.outcome.value)) {
    reply.outcome = InvocationReply::Completed{std::move(completed->result)};
    // Delivery is awaited before the reply, so a completed reply means that the effects' delivery
    // reported success.
    if (!completed->effects.empty()) {
      Status delivered = co_await sockets->deliver_effects(std::move(completed->effects), actor,
                                                           host->host_id(), owner_epoch);
      if (!delivered) {
        log::warn(kLogTarget, "actor completed but socket delivery failed",
                  {{"request_id", request_id}, {"error", delivered.error()}});
        // Replaces the result set above. The actor has already run, so the reply must not say
        // not_executed, which would invite a caller to run it again.
        reply.outcome = InvocationReply::Failed{failure_code::kOutcomeUnknown,
                                                "actor completed but socket effects could not be delivered"};
      }
    }
  } else if (auto* failed = std::get_if<OperationOutcome::Failed>(&result.outcome.value)) {
    reply.outcome =
        InvocationReply::Failed{std::move(failed->failure.code), std::move(failed->failure.message)};
  } else if (std::holds_alternative<OperationOutcome::Reroute>(result.outcome.value)) {
    // The host did not run the call and asks for it to go elsewhere, which the caller learns as a
    // stale owner.
    reply.outcome = InvocationReply::NotExecuted{InvocationReply::NotExecutedReason::stale_owner};
  } else if (std::holds_alternative<OperationOutcome::HostUnavailable>(result.outcome.value)) {
    reply.outcome = InvocationReply::NotExecuted{InvocationReply::NotExecutedReason::host_unavailable};
  } else {
    // HostError is the one outcome left; std::get would throw on another. Its detail is logged,
    // and the reply carries only a general message.
    log::warn(
        kLogTarget, "actor invocation failed before execution",
        {{"request_id", request_id}, {"error", std::get<OperationOutcome::HostError>(result.outcome.value).error}});
    reply.outcome =
        InvocationReply::Failed{"unavailable", "actor could not start because its state was unavailable"};
  }
  // Set for every outcome, so failed and not executed calls also report their timing.
  reply.metadata = std::move(result.metadata);
  co_return reply;
}

// A null grant allows everything, and a grant with no method given allows nothing.
HttpResult<void> authorize_grant(const InvocationGrant* grant, std::optional<std::string_view> method) {
  static constexpr std::array<std::string_view, 6> never_granted = {"then",      "connect",   "onConnect",
                                                                    "onMessage", "broadcast", "onDisconnect"};
  if (!grant) return {};
  const HttpError refused{"operation is outside the actor grant", 403};
  if (!method) return std::unexpected(refused);
  // Tested before the grant's own list, so these names stay refused even when listed: a grant for
  // "connect" and "add" allows only "add".
  for (std::string_view name : never_granted)
    if (*method == name) return std::unexpected(refused);
  for (const std::string& allowed : grant->methods)
    if (*method == allowed) return {};
  return std::unexpected(refused);
}

ostrel::http::Router ActorHostHttpService::router(ActorHostHttpService service) {
  // The route lambdas each hold a copy of this pointer and pass one by value to the handler, so
  // the service outlives both the routes and the requests still running.
  auto shared = std::make_shared<const ActorHostHttpService>(std::move(service));
  // Bodies are read by the handlers, after the ticket where the order of
  // errors allows it; the size is bounded only by the spool's cap.
  const ostrel::http::RouteOptions options{.body_limit = ostrel::http::spooled_body_limit, .defer_body = true};
  // path_key reads the actor key from the parameters captured by the names in braces.
  const std::string base = "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/";
  ostrel::http::Router router;
  // Routes are added in turn and the first failure skips the rest, so the error reported below is
  // that of the route that failed.
  auto added = router.add(
      "POST", base + "socket-events", [shared](Request r) { return socket_events(shared, std::move(r)); },
      options);
  if (added)
    added = router.add(
        "POST", base + "invoke", [shared](Request r) { return invoke(shared, std::move(r)); }, options);
  if (added)
    added = router.add(
        "POST", base + "socket-effects", [shared](Request r) { return publish(shared, std::move(r)); },
        options);
  // Thrown while the router is being built, so a bad route stops the setup instead of leaving a
  // router with routes absent.
  if (!added) throw std::logic_error("host routes: " + added.error().to_string());
  return router;
}

}  // namespace ostrel::host::http
