// The deployment resource of the public API, "/v1/projects/{project_id}/
// deployment": PUT registers a deployment through the deployment sequence,
// GET reads the current one (without its contract, which has a route of its
// own) and DELETE stops its hosts and removes it. All three accept only the
// administrative API key (anyone while none is configured); saved actor
// state is never touched.
//
// The control-plane assembly installs these handlers into the public router
// (public_api::PublicHandlers) together with the contract API's router.
#pragma once

#include "control_plane/public_api.hpp"
#include "http/message.hpp"

namespace ostrel::control_plane::deployment {

// PUT, in this order: the admin credential (401 before anything about the
// body); the body as a RegisterDeploymentRequest (413 or 400 with the reader's
// text); exactly one of "bundle" and "localSource" (400 "provide exactly one
// bundle or localSource"; a null counts as absent); the bundle's code snapshot
// and entrypoint; the supplied contract's validation; the project ID; then
// register_launch_spec with the launch configuration marked as built from a
// request. Every failure is 400 "invalid_request"; success {"changed": …}.
http::awaitable<http::Response> register_deployment(public_api::ApiState state, http::Request request);

// GET: the admin credential (401), the project ID (400), the launch
// configuration (a read failure 500 "internal", none 404 "not_found"
// "deployment not found"), its code snapshot decoded (500 when it does not
// decode); 200 {"bundle"?, "localSource"?, "secretRefs"}, absent members left
// out and "secretRefs" always written.
http::awaitable<http::Response> get_deployment(public_api::ApiState state, http::Request request);

// DELETE: the admin credential (401), the project ID (400), then
// ControlPlaneService::remove_deployment: {"changed": true} when a deployment
// was removed, {"changed": false} when there was none, any failure 500
// "internal" with its outermost message.
http::awaitable<http::Response> delete_deployment(public_api::ApiState state, http::Request request);

// Sets the three handlers above.
void install(public_api::PublicHandlers& handlers);

}  // namespace ostrel::control_plane::deployment
