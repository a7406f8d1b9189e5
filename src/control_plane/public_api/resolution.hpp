// Actor target resolution: from an actor key to the host that serves it,
// with a short-lived invocation token for that host.
//
// A resolution reads the project's launch configuration and the actor's owner
// record, reuses the owner when its host is of the current configuration, holds
// an unexpired lease and is ready, and otherwise ensures a host through the
// host provisioner, trying the candidate regions in order. It then signs an
// invocation token and logs one "actor_target_resolution" event with the time
// at which each step finished.
//
// POST ".../find-actor" answers the target; the invoke handler resolves and
// then forwards one call (control_plane/invocation/invoke.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "control_plane/public_api.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::public_api {

inline constexpr std::string_view kResolutionLogTarget = "ostrel::control_plane::public_api";
inline constexpr std::string_view kResolutionEvent = "actor_target_resolution";

// Where a caller invokes an actor. JSON members in this order.
struct ActorTarget {
  std::string home_region;         // "homeRegion": the serving host's region
  std::string route;               // the gateway's route when there is one, else the host's
  std::string token;               // bearer invocation token for the host
  std::uint64_t owner_epoch = 0;   // "ownerEpoch"
  std::int64_t expires_at_ms = 0;  // "expiresAtMs": cache deadline, Unix ms

  friend bool operator==(const ActorTarget&, const ActorTarget&) = default;
};

void write_json(json::Writer& w, const ActorTarget& target);
// As a free-form value (members in ascending key order).
nlohmann::json to_value(const ActorTarget& target);

// Warm: the host's live lease already existed; cold: a host was ensured for
// this resolution.
enum class HostState { warm, cold };
std::string_view to_string(HostState state);

struct ResolvedTarget {
  ActorTarget target;
  HostState host_state = HostState::warm;
  // The serving host's own route, which the token names: where the control
  // plane itself forwards a call (the target's route may be the gateway's,
  // whose invoke route takes callers' bodies, not the host's).
  std::string host_route;
};

// When each step of one resolution finished, in milliseconds since it began
// (monotonic time of the resolution's executor).
struct TargetResolutionTimings {
  std::chrono::steady_clock::time_point start;
  std::optional<double> request_validated_at_ms;
  std::optional<double> client_authenticated_at_ms;
  std::optional<double> deployment_loaded_at_ms;
  std::optional<double> placement_loaded_at_ms;
  std::optional<double> lease_checked_at_ms;
  std::optional<double> host_ensured_at_ms;
  std::optional<double> placement_claimed_at_ms;
  std::optional<double> invocation_token_issued_at_ms;
  std::optional<double> route_selected_at_ms;
};

// The body of a resolution: the requested home region (none: any), or the
// rejection of a body that could not be read.
using ResolutionBody = std::expected<std::optional<std::string>, Error>;

inline constexpr std::string_view kActorNotFound = "actor not found";

// The published RPC methods of `actor` when the project's deployment has a
// published contract (none without one); 404 "not_found" "actor not found"
// when the contract does not declare the actor's name (byte for byte), 500
// "internal" when the contract cannot be read. Discovery, invocation and
// find-websocket ask it before anything else is done for the actor.
boost::asio::awaitable<ApiResult<std::optional<std::vector<std::string>>>> declared_methods(
    const ApiState& state, const actor::ActorKey& actor);

// The caller's discovery principal from the "authorization" header: 401
// "unauthenticated" "actor discovery credential was rejected" otherwise. Its
// token's signature is checked here, once per request.
ApiResult<admin::DiscoveryPrincipal> discovery_principal(const ApiState& state, const http::Headers& headers,
                                                         const actor::ActorKey& actor);

// Authorises the caller again ("actor discovery credential was rejected"):
// `principal`, from discovery_principal for this request, is checked for
// what may have changed since (a session may have expired) without its
// signature. Then reports a body rejection, checks the key and the home
// region's form, and resolves. Every resolution that gets past those checks
// logs the event: INFO on success, WARN on failure.
boost::asio::awaitable<ApiResult<ResolvedTarget>> resolve_actor_target(ApiState state, http::Headers headers,
                                                                      actor::ActorKey actor, ResolutionBody body,
                                                                      admin::DiscoveryPrincipal principal);

// The status of the reply to a caller that closed its connection (or its
// sending side) before its request ended; nobody reads it.
inline constexpr int kCallerGoneStatus = 499;

// Runs `work` while the caller waits for it: when the caller closes its
// connection, `work` is cancelled (whatever it awaits: a resolution, a pause,
// a host) and the reply is kCallerGoneStatus. Call it once the body was read.
http::awaitable<http::Response> while_caller_waits(http::awaitable<http::Response> work,
                                                   std::shared_ptr<http::PeerSignal> peer);

// POST "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/find-actor":
// the target as JSON with Cache-Control "no-store". The credential is
// checked before the body is read; a caller that leaves cancels the
// resolution.
http::awaitable<http::Response> find_actor(ApiState state, http::Request request);

}  // namespace ostrel::control_plane::public_api
