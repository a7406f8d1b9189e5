// Socket-effects publishing: POST "/v1/projects/{project_id}/actors/
// {actor_name}/{actor_id}/socket-effects" {"ownerEpoch","effects"} hands
// socket effects (sends, broadcasts, closes, ...) to the connections of one
// actor through the host that owns it.
//
// The caller holds a cached target's invocation token and its owner epoch.
// In order: 401 "gateway is not configured" on a control plane without a
// gateway component; 401 "bearer token required" without a credential; 401
// "actor invocation credential was rejected" unless the credential is an
// invocation token of this actor that the gateway component's
// invocation-mode verifier accepts (checked before the body is read, so a
// caller without one cannot make the control plane read a body); the body's
// rejection; the same 401 unless the token's claims hold for the body's
// owner epoch (the signature is not checked twice); 400 with the first effect that breaks the socket-effect
// limits. The effects then go to the host's "/socket-effects" with the
// caller's "authorization" unchanged, once: the host's status and body are
// relayed byte for byte ("application/octet-stream", Cache-Control
// "no-store"), and a call that fails, or whose answer cannot be read, is
// 502 "outcome_unknown" (some effects may have been applied).
#pragma once

#include <memory>

#include "control_plane/public_api.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::invocation {

inline constexpr std::string_view kBearerTokenRequired = "bearer token required";

// The socket-effects handler of the public router.
public_api::ApiHandler publish_socket_effects_handler();

}  // namespace ostrel::control_plane::invocation
