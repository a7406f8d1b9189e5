// The contract API: GET "/v1/projects/{project_id}/deployment/contract"
// answers the public actor contract of a project's current deployment with
// its fingerprint, {"contractHash","contract"}, the contract in the canonical
// form it was stored in. An administrative route: the caller presents the
// API key. A 200 reply carries Cache-Control "no-store"; refusals are the
// public API's JSON error replies without it.
//
// The public router merges this router (public_api::MergedRouters::contract).
// The handler reads the registry without the deployment lock and changes
// nothing.
#pragma once

#include "control_plane/public_api.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace ostrel::control_plane::contract_api {

// In this order: the path's project ID (a path that does not decode is the
// router's own plain-text rejection); the admin credential (401); the
// project ID's name rule (400); the stored contract: a read failure 500
// "internal", none 404 "not_found" "no public actor contract is published for
// this deployment", else 200.
http::awaitable<http::Response> get_contract(public_api::ApiState state, http::Request request);

// The single route, GET only, over the shared state.
Result<http::Router> router(public_api::ApiState state);

}  // namespace ostrel::control_plane::contract_api
