/*
 * Delivers one socket event to its actor's host as an HTTP POST and returns the effects the host
 * replies with. `dispatch` hands the work to `deliver_event`, which runs one `Delivery` and logs
 * its failure; there `run` looks up a host and `send` posts to it, in a loop. Another attempt
 * follows only results taken to mean that the event did not run. Once a request may have reached
 * the host and no answer came, the dispatch ends with an unknown outcome, since a second POST
 * could run the handler twice.
 */
#include "control_plane/socket_gateway/socket_dispatch.hpp"

#include <chrono>
#include <utility>

#include "async/timeout.hpp"
#include "control_plane/service/service.hpp"
#include "core/log.hpp"
#include "http/client.hpp"
#include "sockets/events.hpp"

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;
using request_tracking::HostState;
using Effects = std::vector<actor::ActorSocketEffect>;

namespace {

// What one attempt came to, when it did not end the dispatch.
enum class Attempt { delivered, retry };

Error handoff_unavailable() { return Error(std::string(kHandoffUnavailable), ErrorKind::unavailable); }

// For failures where the handler may already have run; `handoff_unavailable` covers those where no
// host was found in time.
Error outcome_unknown(Error cause) { return std::move(cause).context(std::string(kOutcomeUnknown)); }

std::string socket_events_path(const actor::ActorKey& actor) {
  return "/v1/projects/" + actor.project_id + "/actors/" + actor.actor_name + "/" + actor.actor_id +
         "/socket-events";
}

std::string_view without_trailing_slashes(std::string_view route) {
  while (route.ends_with('/')) route.remove_suffix(1);
  return route;
}

// The steps of one dispatch, without the failure's log event.
class Delivery {
 public:
  Delivery(std::shared_ptr<const service::ControlPlaneService> service, std::shared_ptr<SocketGateway> gateway,
           sockets::SocketTicket ticket, actor::ActorSocketInvocation invocation)
      : service_(std::move(service)),
        gateway_(std::move(gateway)),
        ticket_(std::move(ticket)),
        invocation_(std::move(invocation)),
        start_(gateway_->timing().now()),
        deadline_(start_ + gateway_->timing().dispatch_deadline) {}

  // The deadline bounds the search for a host, not the POST. It is checked at the top of each
  // round and limits the lookup, while `send` waits under its own `event_reply_bound`. With 200 ms
  // left and a lookup of 150 ms, the POST still gets that whole bound.
  asio::awaitable<Result<Effects>> run() {
    for (;;) {
      CO_TRY_VOID(gateway_->ensure_authority());
      const auto now = gateway_->timing().now();
      if (now >= deadline_) co_return fail(handoff_unavailable());
      const Error expired = handoff_unavailable();
      Result<HostTarget> target =
          co_await async::with_timeout(deadline_ - now, gateway_->host_target(service_, ticket_), expired);
      if (!target) {
        // No host was tried here, so there is no target to forget; the loop just waits and asks
        // again until the deadline.
        if (target.error().is(ErrorKind::host_not_ready)) {
          CO_TRY_VOID(co_await gateway_->pause());
          continue;
        }
        // A lookup that the deadline cut short, whatever it ended with.
        if (gateway_->timing().now() >= deadline_ &&
            (target.error().is(ErrorKind::timed_out) || target.error().is(ErrorKind::cancelled)))
          co_return fail(handoff_unavailable());
        co_return fail(std::move(target.error()));
      }
      // Once cold, the state stays cold for the rest of the dispatch: if a cold target leads to a
      // retry and the next one is warm, the second request still reports cold.
      if (!target->warm()) host_state_ = HostState::cold;
      CO_TRY(Attempt attempt, co_await send(*target));
      if (attempt == Attempt::delivered) co_return std::move(effects_);
      // The target goes before the pause and the next lookup, so that the retry does not rest on
      // the one that just failed.
      co_await gateway_->forget_host_target(ticket_.actor, *target);
      CO_TRY_VOID(co_await gateway_->pause());
    }
  }

 private:
  // One POST to the target's host.
  asio::awaitable<Result<Attempt>> send(const HostTarget& target) {
    CO_TRY(http::Origin origin, http::Origin::parse(without_trailing_slashes(target.route)));
    // Measured from the start of the dispatch, so it includes earlier attempts and pauses: a
    // request built 1.25 s in reports 1250 ms.
    const std::chrono::duration<double, std::milli> routing = gateway_->timing().now() - start_;
    // `invocation_` must not be moved from here, as a retry sends it again.
    sockets::SocketEventRequest body{host_state_, routing.count(), target.owner_epoch, invocation_};

    http::ClientRequest request;
    request.method = "POST";
    request.origin = origin;
    request.target = socket_events_path(ticket_.actor);
    request.headers.emplace_back("content-type", "application/json");
    request.secret_headers.emplace_back("authorization", Secret("Bearer " + target.token.reveal()));
    request.body = payload::Bytes::copy_of(sockets::to_json(body));
    // Copied out because `request` is moved into the exchange, while the status error below still
    // needs the path.
    const std::string path = request.target;

    const Error unanswered("no answer from the actor's host", ErrorKind::timed_out);
    auto answered = co_await async::with_timeout(gateway_->timing().event_reply_bound,
                                                 gateway_->client()->exchange(std::move(request)), unanswered);
    // Two layers of result: the outer one fails when the wait itself ended, with the request
    // possibly at the host; the inner one carries the HTTP client's own failure.
    if (!answered) co_return fail(outcome_unknown(std::move(answered.error())));
    if (!*answered) {
      http::ClientFailure& failure = answered->error();
      // Without a connection the event cannot have reached the host, so sending it again is
      // harmless.
      if (failure.kind == http::FailureKind::not_connected) co_return Attempt::retry;
      if (failure.kind == http::FailureKind::after_connect) co_return fail(outcome_unknown(std::move(failure.error)));
      co_return fail(std::move(failure.error));
    }
    const http::BufferedResponse& response = **answered;
    // Must come before the general range check, which would turn these two into final errors. The
    // token is part of the target, so a retry after a fresh lookup can carry another one.
    if (response.status == 401 || response.status == 403) co_return Attempt::retry;
    // Final even for 5xx: an error status does not tell whether the handler ran.
    if (response.status >= 400 && response.status <= 599)
      co_return fail(http::status_error("POST", origin, path, response.status));

    CO_TRY(sockets::SocketEventReply reply, with_context(sockets::socket_event_reply_from_json(response.body.view()),
                                                         "read socket event reply"));
    if (std::holds_alternative<sockets::SocketEventReply::NotExecuted>(reply.value)) co_return Attempt::retry;
    if (auto* failed = std::get_if<sockets::SocketEventReply::Failed>(&reply.value))
      co_return fail("socket handler failed: " + failed->message, ErrorKind::other);
    // The host worked while the lease may have lapsed: its effects are then
    // not this gateway's to apply.
    CO_TRY_VOID(gateway_->ensure_authority());
    effects_ = std::move(std::get<sockets::SocketEventReply::Completed>(reply.value).effects);
    co_return Attempt::delivered;
  }

  // `gateway_` must stay declared before `start_` and `deadline_`: members are initialized in this
  // order, and both read the gateway's timing.
  std::shared_ptr<const service::ControlPlaneService> service_;
  std::shared_ptr<SocketGateway> gateway_;
  sockets::SocketTicket ticket_;
  actor::ActorSocketInvocation invocation_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  HostState host_state_ = HostState::warm;
  Effects effects_;
};

asio::awaitable<Result<Effects>> deliver_event(std::shared_ptr<const service::ControlPlaneService> service,
                                               std::shared_ptr<SocketGateway> gateway, sockets::SocketTicket ticket,
                                               actor::ActorSocketInvocation invocation) {
  // Taken before `ticket` is moved away, for the log event below.
  const std::string storage_key = ticket.actor.storage_key();
  Delivery delivery(std::move(service), std::move(gateway), std::move(ticket), std::move(invocation));
  Result<Effects> effects = co_await delivery.run();
  if (!effects)
    log::warn(kDispatchLogTarget, "socket event delivery failed", {{"actor", storage_key}, {"error", effects.error()}});
  co_return effects;
}

}  // namespace

std::string socket_events_url(std::string_view route, const actor::ActorKey& actor) {
  return std::string(without_trailing_slashes(route)) + socket_events_path(actor);
}

GatewaySocketDispatcher::GatewaySocketDispatcher(std::shared_ptr<const service::ControlPlaneService> service,
                                                 std::shared_ptr<GatewayKeeper> gateway)
    : service_(std::move(service)), gateway_(std::move(gateway)) {}

Status GatewaySocketDispatcher::ensure_authority() { return gateway_->ensure_authority(); }

asio::awaitable<Result<Effects>> GatewaySocketDispatcher::dispatch(const sockets::SocketTicket& ticket,
                                                                   actor::ActorSocketInvocation invocation) {
  // Not a coroutine itself: the ticket is copied and the current gateway picked during this call.
  // The caller's reference need not outlive it, and all retries stay with that one gateway.
  return deliver_event(service_, gateway_->current(), ticket, std::move(invocation));
}

// Goes straight to the service, with no host lookup, retry or result for the caller.
void GatewaySocketDispatcher::notify(const sockets::SocketTicket& ticket, const actor::ActorSocketEvent& event) {
  service_->record_socket_message(ticket.actor, std::nullopt, event);
}

}  // namespace ostrel::control_plane::socket_gateway
