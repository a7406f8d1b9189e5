/*
 * Resolves an actor to the host that serves it and issues a token for that host. find_actor checks
 * the credential, reads the body, then runs target_reply, which goes through resolve_actor_target,
 * resolve_inner and locate, and gives up when the caller disconnects. locate prefers the live host
 * of the recorded owner, else asks the provisioner region by region, and adopts an owner that
 * another resolution recorded meanwhile. One timings record in the frame of resolve_actor_target
 * is filled by pointer along the way, so the log event shows how far a failed resolution got.
 */
#include "control_plane/public_api/resolution.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/time.hpp"
#include "control_plane/service/live_host.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/regions.hpp"
#include "control_plane/service/service.hpp"
#include "core/log.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::public_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDiscoveryRejected = "actor discovery credential was rejected";

// Converts whole seconds and the remainder apart, so a large nanosecond count is never squeezed
// into one double. 1234567890 ns becomes 1 + 0.23456789 seconds, then 1234.56789 ms.
double elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return (static_cast<double>(seconds.count()) + static_cast<double>((elapsed - seconds).count()) / 1e9) * 1000.0;
}

// Stamps the steps of one resolution on its executor's monotonic time.
class Stamps {
 public:
  // Keeps a reference to the timings, which must outlive this object and have start set already,
  // because each stamp is measured from it.
  Stamps(asio::any_io_executor executor, TargetResolutionTimings& timings)
      : executor_(std::move(executor)), timings_(timings) {}
  // The pointer to member names the field to fill; stamping the same step again overwrites it.
  void stamp(std::optional<double> TargetResolutionTimings::*step) { timings_.*step = elapsed(); }
  double elapsed() const { return elapsed_ms(timings_.start, async::now(executor_)); }

 private:
  asio::any_io_executor executor_;
  TargetResolutionTimings& timings_;
};

// The request ID of the event: the header when it is visible ASCII (tab
// allowed), else empty.
std::string event_request_id(const http::Headers& headers) {
  const std::optional<std::string_view> value = headers.get("x-request-id");
  if (!value) return {};
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    // One bad byte drops the whole ID, so a line break sent by a client does not reach the log
    // field.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  return std::string(*value);
}

// A null failure means the target was resolved; otherwise the event is a warning with the error's
// code and message.
void log_resolution(const std::string& request_id, const actor::ActorKey& actor,
                    const TargetResolutionTimings& timings, double completed_at_ms, const ApiError* failure) {
  const log::Level level = failure ? log::Level::warn : log::Level::info;
  // Leaves before the field list is built when nobody listens at this level.
  if (!log::enabled(level, kResolutionLogTarget)) return;
  std::vector<log::Field> fields = {
      {"event", kResolutionEvent},
      {"request_id", request_id},
      {"actor_name", actor.actor_name},
      {"actor_id", actor.actor_id},
      {"started_at_ms", 0.0},
  };
  // Pointers to the optionals let one loop write the steps in this order. A step that was not
  // reached is left out, not logged as 0, so the last one present shows where a failed resolution
  // stopped.
  const std::pair<const char*, const std::optional<double>*> steps[] = {
      {"request_validated_at_ms", &timings.request_validated_at_ms},
      {"client_authenticated_at_ms", &timings.client_authenticated_at_ms},
      {"deployment_loaded_at_ms", &timings.deployment_loaded_at_ms},
      {"placement_loaded_at_ms", &timings.placement_loaded_at_ms},
      {"lease_checked_at_ms", &timings.lease_checked_at_ms},
      {"host_ensured_at_ms", &timings.host_ensured_at_ms},
      {"placement_claimed_at_ms", &timings.placement_claimed_at_ms},
      {"invocation_token_issued_at_ms", &timings.invocation_token_issued_at_ms},
      {"route_selected_at_ms", &timings.route_selected_at_ms},
  };
  for (const auto& [name, value] : steps) {
    if (value->has_value()) fields.emplace_back(name, **value);
  }
  fields.emplace_back("completed_at_ms", completed_at_ms);
  fields.emplace_back("outcome", failure ? "failed" : "resolved");
  if (failure) {
    fields.emplace_back("error_code", failure->code());
    fields.emplace_back("error", failure->message());
  }
  log::write(level, kResolutionLogTarget,
             failure ? "actor target resolution failed" : "actor target resolution completed", fields);
}

// The host a resolution settled on.
struct Chosen {
  placement::ObjectPlacement owner;
  host_leases::HostLease lease;
  admin::HostLaunchSpec spec;
  // A host that locate had to ensure is marked cold; for a live one, from_live takes the state
  // from its warm flag.
  HostState state = HostState::warm;
};

// Used both for the owner found at the start and for one adopted after a failed attempt, so a live
// host may still be reported as cold.
Chosen from_live(service::LiveActorHost live) {
  return Chosen{std::move(live.owner), std::move(live.lease), std::move(live.spec),
                live.warm ? HostState::warm : HostState::cold};
}

// Inner steps 4 to 18; every error here is a routing failure.
asio::awaitable<Result<ResolvedTarget>> locate(ApiState state, actor::ActorKey actor,
                                               std::optional<std::string> home_region,
                                               std::optional<auth::InvocationGrant> grant,
                                               TargetResolutionTimings* timings) {
  // state is held by value in this coroutine's frame, which keeps the referenced service alive
  // across every suspension. The service and its provisioner must be set, as both are dereferenced
  // without a test.
  const service::ControlPlaneService& service = *state.service;
  const service::HostProvisioner& provisioner = *service.provisioner();
  Stamps stamps(co_await asio::this_coro::executor, *timings);

  const std::string control_plane_region =
      service.region().value_or(std::string(service::kDefaultControlPlaneRegion));
  CO_TRY(std::optional<admin::HostLaunchSpec> found, co_await service.registry()->launch_spec(actor.project_id));
  // Reaches the caller as a 503, since resolve_inner passes every error from here through
  // ApiError::routing.
  if (!found) co_return fail("project has no registered actor code");
  admin::HostLaunchSpec spec = std::move(*found);

  const auto sandbox = spec.sandboxes.find(actor.actor_name);
  // True only when the sandbox lists at least one region; an empty list counts as no list.
  const bool allowed_regions = sandbox != spec.sandboxes.end() && sandbox->second.regions.has_value() &&
                               !sandbox->second.regions->empty();
  // Without a region list the actor can be asked for only in this control plane's own region: a
  // home region "r2" on a service in "r1" is a conflict (409). With a list, the choice is left to
  // placement_regions, and a service with no region skips this test.
  if (!allowed_regions && home_region && service.region() && *home_region != *service.region())
    co_return fail(service::region_conflict());
  stamps.stamp(&TargetResolutionTimings::deployment_loaded_at_ms);

  // The owner and the hint come from one read, and the hint goes on to the provisioner with the
  // owner it belongs to.
  CO_TRY(std::optional<placement::PlacementWithHint> current,
         co_await service.placements()->get_owner_with_hint(actor));
  std::optional<placement::ObjectPlacement> owner;
  std::shared_ptr<const bucket::runtime::OwnershipHint> hint;
  if (current) {
    owner = current->placement;
    hint = current->hint;
  }
  // An owner on record fixes the region; a request for another one is refused and does not move
  // the actor.
  if (home_region && owner && *home_region != owner->region) co_return fail(service::region_conflict());
  // Computed even when an owner exists, because the list is also what an owner adopted later is
  // checked against.
  CO_TRY(std::vector<std::string> candidates,
         service::placement_regions(spec, actor, control_plane_region, home_region, owner));
  stamps.stamp(&TargetResolutionTimings::placement_loaded_at_ms);

  // Decides only whether the lease step is stamped. live_actor_host is called either way.
  const bool same_config = owner && service::host_matches_config(owner->owner_host_id, spec.host_config_key());
  CO_TRY(std::optional<service::LiveActorHost> live,
         co_await service::live_actor_host(provisioner, service.clock(), owner, spec));
  if (same_config) stamps.stamp(&TargetResolutionTimings::lease_checked_at_ms);

  std::optional<Chosen> chosen;
  // With a live owner the whole provisioning block is skipped, and its two stamps stay empty in
  // the log event.
  if (live) chosen = from_live(std::move(*live));
  if (!chosen) {
    std::optional<Error> last_failure;
    for (const std::string& candidate : candidates) {
      // With an owner on record every pass uses the owner's region, whatever the candidate. Only
      // an actor without one moves through the candidate regions.
      const std::string region = owner ? owner->region : candidate;
      Result<service::EnsuredActorHost> ensured =
          co_await provisioner.ensure_actor_host(spec, region, actor, !owner.has_value(), hint);
      // Epoch 0 counts as no ownership. The result is turned into a failure here, so it takes the
      // same path as a host that did not start, including the look for another owner.
      if (ensured && ensured->owner_epoch == 0) ensured = fail("host readiness returned no ownership epoch");
      if (ensured) {
        // Built from the provisioner's answer and not read back from the store; the lease's ID
        // serves as the owner's host ID.
        placement::ObjectPlacement record;
        record.lease = ensured->lease;
        record.storage_key = actor.storage_key();
        record.owner_host_id = ensured->lease.id;
        record.region = region;
        record.owner_epoch = ensured->owner_epoch;
        chosen = Chosen{std::move(record), ensured->lease, spec, HostState::cold};
        break;
      }
      // Another resolution may have taken the actor meanwhile: adopt its
      // owner when that host is live.
      CO_TRY(std::optional<placement::ObjectPlacement> now_owner, co_await service.placements()->get_owner(actor));
      // Nobody owns the actor, so the next region may be tried. Only the latest error is kept: if
      // "r1" and then "r2" fail, the caller sees the error of "r2".
      if (!now_owner) {
        last_failure = std::move(ensured).error();
        continue;
      }
      // The new owner must sit in a region this request may use, otherwise the caller would be
      // sent to a region that was ruled out.
      if (std::find(candidates.begin(), candidates.end(), now_owner->region) == candidates.end())
        co_return fail(service::region_conflict());
      CO_TRY(std::optional<service::LiveActorHost> adopted,
             co_await service::live_actor_host(provisioner, service.clock(), std::move(now_owner), spec));
      // An owner is on record but its host is not live. Further regions are not tried, and the
      // provisioner's error is reported because it tells why no host came up.
      if (!adopted) co_return fail(std::move(ensured).error());
      chosen = from_live(std::move(*adopted));
      break;
    }
    // Each pass ends in a host, a return or a recorded error, so last_failure is empty here only
    // when there were no candidates at all.
    if (!chosen) {
      if (last_failure) co_return fail(std::move(*last_failure));
      co_return fail("actor has no eligible sandbox region");
    }
    // The host and its ownership epoch arrive in one answer, so both steps are stamped together
    // and their times nearly match.
    stamps.stamp(&TargetResolutionTimings::host_ensured_at_ms);
    stamps.stamp(&TargetResolutionTimings::placement_claimed_at_ms);
  }

  // Token and cache deadline.
  CO_TRY(std::uint64_t now_ms, service.clock().now_ms());
  // The sandbox's own idle timeout wins over the provisioner's default. It is read from the chosen
  // spec, which for a live host is the one that came with it.
  std::uint64_t idle_ms = provisioner.default_idle_timeout_ms();
  if (const auto options = chosen->spec.sandboxes.find(actor.actor_name);
      options != chosen->spec.sandboxes.end() && options->second.idle_timeout_ms)
    idle_ms = *options->second.idle_timeout_ms;
  // Adds without wrapping: with now_ms at the maximum less 5 and idle_ms 10, the test holds and
  // the deadline becomes the maximum instead of 4.
  std::uint64_t deadline = now_ms > std::numeric_limits<std::uint64_t>::max() - idle_ms
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now_ms + idle_ms;
  // The target must not be used past the host's lease. At 1000 with an idle time of 500 and a
  // lease ending at 1200, the deadline is 1200.
  deadline = std::min(deadline, chosen->lease.expires_at_ms);
  // Must come before the cast to a signed value below, where a larger number would turn negative
  // and win the min.
  if (deadline > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return fail("out of range integral type conversion attempted");
  // The token is tied to this host, its session and the owner's epoch. It gets the host's own
  // route even when the caller is given the gateway's, and the grant is empty unless the principal
  // is an actor session.
  CO_TRY(issuer::IssuedActorToken token,
         service.issuer().issue_invocation_target(actor, chosen->lease.id, chosen->lease.session_id,
                                                  chosen->spec.host_config_key(), chosen->owner.region,
                                                  chosen->owner.owner_epoch, std::move(grant), chosen->lease.route));
  stamps.stamp(&TargetResolutionTimings::invocation_token_issued_at_ms);

  ResolvedTarget resolved;
  resolved.host_state = chosen->state;
  resolved.target.home_region = chosen->owner.region;
  // Callers go through the gateway when there is one; host_route keeps the direct route to the
  // host in both cases.
  resolved.target.route =
      service.gateway_component() ? service.gateway_component()->route() : chosen->lease.route;
  resolved.host_route = chosen->lease.route;
  resolved.target.token = std::move(token.token);
  resolved.target.owner_epoch = chosen->owner.owner_epoch;
  // Whichever ends first, the deadline or the token, sets the expiry, so a cached target is not
  // used with an expired token.
  resolved.target.expires_at_ms = std::min(static_cast<std::int64_t>(deadline), token.expires_at_ms);
  stamps.stamp(&TargetResolutionTimings::route_selected_at_ms);
  co_return resolved;
}

// Inner steps 1 to 3, then the location.
asio::awaitable<ApiResult<ResolvedTarget>> resolve_inner(ApiState state, actor::ActorKey actor,
                                                         admin::DiscoveryPrincipal principal,
                                                         std::optional<std::string> home_region,
                                                         TargetResolutionTimings* timings) {
  if (Status valid = actor.validate(); !valid) co_return std::unexpected(ApiError::invalid_request(valid.error()));
  Stamps stamps(co_await asio::this_coro::executor, *timings);
  // The principal was authenticated before this call, so both steps are stamped at once and the
  // second adds no time of its own.
  stamps.stamp(&TargetResolutionTimings::request_validated_at_ms);
  stamps.stamp(&TargetResolutionTimings::client_authenticated_at_ms);

  // Whoever asks, an actor the published contract does not declare is not
  // found: no host is started and no owner record written for a name that
  // no deployed code serves.
  ApiResult<std::optional<std::vector<std::string>>> declared = co_await declared_methods(state, actor);
  if (!declared) co_return std::unexpected(std::move(declared).error());
  std::optional<auth::InvocationGrant> grant;
  // Only an actor session needs a grant naming the methods it may call. Other principals keep an
  // empty grant and go on even without a published contract.
  if (const auto* session = std::get_if<session::ActorSession>(&principal)) {
    // A session's grant is made from the declared methods, so without a contract there is nothing
    // to grant.
    if (!*declared) co_return std::unexpected(ApiError(404, "not_found", "actor contract not found"));
    Result<auth::InvocationGrant> granted = session->invocation(actor, std::move(**declared));
    // The reason is replaced by one fixed text, whatever made the grant fail.
    if (!granted) co_return std::unexpected(ApiError(403, "forbidden", "actor has no published RPC methods"));
    grant = std::move(*granted);
  }

  Result<ResolvedTarget> located =
      co_await locate(std::move(state), std::move(actor), std::move(home_region), std::move(grant), timings);
  if (!located) co_return std::unexpected(ApiError::routing(located.error()));
  co_return std::move(*located);
}

}  // namespace

// Has three outcomes: an error (500 when the contract cannot be read, 404 when it lacks the
// actor), an empty optional when no contract is published, or the method names. The arguments are
// references, so the caller must keep them alive until the result has been awaited.
asio::awaitable<ApiResult<std::optional<std::vector<std::string>>>> declared_methods(const ApiState& state,
                                                                                    const actor::ActorKey& actor) {
  Result<std::optional<contracts::PublishedContract>> contract =
      co_await state.admin->deployment_contract(actor.project_id);
  if (!contract) co_return std::unexpected(ApiError::internal(contract.error()));
  if (!*contract) co_return std::optional<std::vector<std::string>>();
  Result<std::vector<std::string>> methods = (*contract)->rpc_methods(actor.actor_name);
  // Any failure of the lookup is answered as an unknown actor.
  if (!methods) co_return std::unexpected(ApiError(404, "not_found", std::string(kActorNotFound)));
  co_return std::optional<std::vector<std::string>>(std::move(*methods));
}

void write_json(json::Writer& w, const ActorTarget& target) {
  w.begin_object();
  w.key("homeRegion");
  w.string(target.home_region);
  w.key("route");
  w.string(target.route);
  w.key("token");
  w.string(target.token);
  w.key("ownerEpoch");
  w.u64(target.owner_epoch);
  w.key("expiresAtMs");
  w.i64(target.expires_at_ms);
  w.end_object();
}

// nlohmann::json sorts its keys, so this form starts with expiresAtMs, while write_json keeps its
// own order and starts with homeRegion.
nlohmann::json to_value(const ActorTarget& target) {
  return nlohmann::json{{"expiresAtMs", target.expires_at_ms},
                        {"homeRegion", target.home_region},
                        {"ownerEpoch", target.owner_epoch},
                        {"route", target.route},
                        {"token", target.token}};
}

std::string_view to_string(HostState state) { return state == HostState::warm ? "warm" : "cold"; }

// Checks the credential for the actor's project only; whether the actor exists is left to
// declared_methods. Every refusal gets the same text, so the caller does not learn the reason.
ApiResult<admin::DiscoveryPrincipal> discovery_principal(const ApiState& state, const http::Headers& headers,
                                                         const actor::ActorKey& actor) {
  Result<admin::DiscoveryPrincipal> principal =
      state.admin->authorize_discovery(authorization_text(headers), actor.project_id);
  if (!principal) return std::unexpected(ApiError(401, "unauthenticated", std::string(kDiscoveryRejected)));
  return std::move(*principal);
}

asio::awaitable<ApiResult<ResolvedTarget>> resolve_actor_target(ApiState state, http::Headers headers,
                                                                actor::ActorKey actor, ResolutionBody body,
                                                                admin::DiscoveryPrincipal principal) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TargetResolutionTimings timings;
  // Set before anything is stamped, since all later times count from it.
  timings.start = async::now(executor);
  const std::string request_id = event_request_id(headers);

  // The principal's signature was checked once, for the request; what can
  // change since (a session's expiry) is checked again.
  if (!state.admin->still_authorized(principal, actor.project_id))
    co_return std::unexpected(ApiError(401, "unauthenticated", std::string(kDiscoveryRejected)));
  // The body's error was carried this far so that a credential no longer valid is answered first,
  // with 401 and not 400 or 413.
  if (!body) co_return std::unexpected(ApiError::json(body.error()));
  if (Status valid = actor.validate(); !valid) co_return std::unexpected(ApiError::invalid_request(valid.error()));
  std::optional<std::string> home_region = std::move(*body);
  if (home_region) {
    if (Status valid = placement::validate_region(*home_region); !valid)
      co_return std::unexpected(ApiError::assignment(valid.error()));
  }

  // The returns above leave no log event; from here on every returned result is logged. actor is
  // copied, not moved, because the event needs it afterwards, and timings stays valid because this
  // frame waits for the call.
  ApiResult<ResolvedTarget> result =
      co_await resolve_inner(std::move(state), actor, std::move(principal), std::move(home_region), &timings);
  log_resolution(request_id, actor, timings, elapsed_ms(timings.start, async::now(executor)),
                 result ? nullptr : &result.error());
  co_return result;
}

http::awaitable<http::Response> while_caller_waits(http::awaitable<http::Response> work,
                                                   std::shared_ptr<http::PeerSignal> peer) {
  // Without a signal there is nothing to race, so the work runs to its end.
  if (!peer) co_return co_await std::move(work);
  const auto executor = co_await asio::this_coro::executor;
  // Runs both until one finishes, then cancels the other. The group completes only when both have
  // ended, so work that ignores cancellation delays the reply. The shared handle in this frame
  // keeps the signal alive meanwhile.
  auto [order, work_error, response, peer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, peer->closed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)peer_error;
  // order lists the operations as they finished, with 0 for the work and 1 for the signal. With
  // {1, 0} the caller left first, and the work's result is dropped even if it still produced one.
  if (order[0] == 0) {
    // Passes the exception on, as a plain co_await of the work would.
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(response);
  }
  co_return http::Response::empty(kCallerGoneStatus);
}

namespace {

// Takes its arguments by value because the coroutine starts only later, inside the group, and must
// own what it uses.
http::awaitable<http::Response> target_reply(ApiState state, http::Headers headers, actor::ActorKey actor,
                                             ResolutionBody body, admin::DiscoveryPrincipal principal) {
  ApiResult<ResolvedTarget> resolved = co_await resolve_actor_target(
      std::move(state), std::move(headers), std::move(actor), std::move(body), std::move(principal));
  if (!resolved) co_return resolved.error().response();
  // Only the target is sent; the host's state and direct route stay inside the control plane. The
  // reply holds a token, hence no-store.
  co_return with_header(json_reply(resolved->target), "cache-control", "no-store");
}

}  // namespace

http::awaitable<http::Response> find_actor(ApiState state, http::Request request) {
  Result<ActorPath> path = actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const actor::ActorKey actor = path->key();
  // The credential before the body: a caller without one never has its body
  // read. The resolution checks it again, in its own order.
  ApiResult<admin::DiscoveryPrincipal> principal = discovery_principal(state, request.headers, actor);
  if (!principal) co_return principal.error().response();
  // Reads with the plain reader and not read_json_body, because the raw error must be kept for the
  // resolution to answer in its own order.
  Result<FindActorRequest> decoded =
      co_await http::read_spooled_json_body<FindActorRequest>(request, json::DefaultReader<FindActorRequest>{});
  // Holds one of three things: a home region, no home region, or the reason the body was rejected.
  ResolutionBody body;
  if (decoded)
    body = std::move(decoded->home_region);
  else
    body = std::unexpected(std::move(decoded).error());
  // Only the resolution is raced against the disconnect, as the body has been read by now. The
  // headers are copied into the coroutine's arguments, so it does not depend on the request.
  co_return co_await while_caller_waits(
      target_reply(std::move(state), request.headers, actor, std::move(body), std::move(*principal)),
      std::move(request.peer));
}

}  // namespace ostrel::control_plane::public_api
