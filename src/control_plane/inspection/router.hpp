// The observe API's routes: nine GET routes under
// "/v1/projects/{project_id}/observe/", merged into the public API's router
// (public_api::MergedRouters::observe) and so served on its listener.
//
//   state, state/history, actors, events, requests, metrics, queue-waits,
//   websockets, requests/events
//
// The pages of the trace store are in trace_pages.hpp, the state and actors
// pages in actor_pages.hpp, the two event streams in streams.hpp.
#pragma once

#include <memory>

#include "control_plane/admin_service.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace ostrel::control_plane::inspection {

// The access check in front of every route of `router`: the request's
// (first) Authorization header, or the empty text when it is missing or
// holds a byte other than tab and 0x20..0x7E, is asked of
// AdminService::authenticate (every credential passes when no API key is
// configured). A refusal is answered 401 "unauthenticated" "admin credential
// was rejected" without the reason and without running `next`; otherwise
// the untouched request goes to `next`.
http::awaitable<http::Response> require_admin(std::shared_ptr<const admin::AdminService> admin,
                                              http::Request request, http::Handler next);

// The nine routes over InspectionState {admin, inspector}, each behind
// require_admin. The development server mounts them too: without an API key
// they admit every request, with one they ask for the key as every other
// admin route does. Fails only on a route table fault.
Result<http::Router> router(ActorInspector inspector, std::shared_ptr<const admin::AdminService> admin);

}  // namespace ostrel::control_plane::inspection
