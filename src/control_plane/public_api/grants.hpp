// The public endpoints that hand a backend a credential for its own callers:
// an actor session token, and a WebSocket URL carrying a signed socket
// ticket. Both need the administrative API key; neither stores anything.
#pragma once

#include <string_view>

#include "control_plane/public_api.hpp"
#include "http/message.hpp"

namespace ostrel::control_plane::public_api {

inline constexpr std::string_view kAdministrativeCredentialRequired = "administrative credential is required";
inline constexpr std::string_view kDeploymentNotFound = "project deployment not found";
inline constexpr std::string_view kDefaultSocketRegion = "north-america-central";

// POST "/v1/projects/{project_id}/sessions" {"subject","expiresAtMs"}: 200
// {"expiresAtMs","token"} with Cache-Control "no-store". In order: 401
// "administrative credential is required" without a configured API key or
// without the key as the bearer credential; 400 for the project ID (the
// component rule, 64 bytes); the body's rejection; 400 with the issuing
// error's message; 500 for a deployment store failure, 404 "project
// deployment not found" (the signed token is then dropped).
http::awaitable<http::Response> issue_session(ApiState state, http::Request request);

// POST ".../actors/{actor_name}/{actor_id}/find-websocket" {"homeRegion"?,
// "metadata"}: 200 {"connectByMs","homeRegion","websocketUrl"} with
// Cache-Control "no-store". In order: 401 "admin credential was rejected"
// (actor sessions are not accepted); the body's rejection; 400 "sandbox
// region is invalid" for a home region off the region rule; 400 for the
// actor key, the region and the metadata (at most 16384 bytes of compact
// JSON); 404 "not_found" "actor not found" for an actor name the published
// contract does not declare (500 when the contract cannot be read); 500
// "socket gateway is not configured" without a gateway; 500 with the admin
// service's error. The region is the home region, else the
// control plane's configured region, else "north-america-central".
http::awaitable<http::Response> find_websocket(ApiState state, http::Request request);

}  // namespace ostrel::control_plane::public_api
