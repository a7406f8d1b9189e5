/*
 * Serves one read-only route that turns a project's stored contract into a JSON reply. The
 * router's closure keeps the shared state and copies it into each handler coroutine, which works
 * as a ladder of early returns: the registry is queried only for an admitted caller with a valid
 * project ID, and the body is written only once a contract is known to exist.
 */
#include "control_plane/contract_api.hpp"

#include <optional>
#include <string>

#include "control_plane/api_requests.hpp"
#include "core/component.hpp"
#include "json/exact_value.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::contract_api {

namespace {

constexpr int kPathRejectionStatus = 400;

}  // namespace

http::awaitable<http::Response> get_contract(public_api::ApiState state, http::Request request) {
  using public_api::ApiError;
  Result<public_api::ProjectPath> path = public_api::project_from_path(request.params);
  if (!path) co_return http::Response::text(kPathRejectionStatus, path.error().to_string());
  if (auto admitted = public_api::authorized_admin(state, request.headers); !admitted) {
    co_return admitted.error().response();
  }
  if (Status valid = validate_component("project ID", path->project_id, 64); !valid) {
    co_return ApiError::invalid_request(valid.error()).response();
  }
  Result<std::optional<contracts::PublishedContract>> stored =
      co_await state.admin->deployment_contract(path->project_id);
  if (!stored) co_return ApiError::internal(stored.error()).response();
  // `stored` wraps an optional in a Result: the test above catches a failed read, this one a read
  // that worked and found nothing.
  if (!*stored) {
    co_return ApiError(404, "not_found", "no public actor contract is published for this deployment").response();
  }
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("contractHash");
  w.string((*stored)->contract_hash);
  w.key("contract");
  json::write_json(w, (*stored)->contract);
  w.end_object();
  co_return public_api::with_header(http::Response::json(200, std::move(body)), "cache-control", "no-store");
}

Result<http::Router> router(public_api::ApiState state) {
  http::Router routes;
  TRY(routes.add("GET", "/v1/projects/{project_id}/deployment/contract",
                 [state = std::move(state)](http::Request request) { return get_contract(state, std::move(request)); }));
  return routes;
}

}  // namespace ostrel::control_plane::contract_api
