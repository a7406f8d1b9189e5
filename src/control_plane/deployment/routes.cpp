/*
 * Answers the three deployment requests by turning each HTTP request into checked values, calling
 * the control plane and writing the result back as JSON. Helpers return either a value or a ready
 * failure, and a handler stops at the first failure, so the order of the calls decides which error
 * a client sees. PUT uses the admission check alone and tests the project ID later; GET and DELETE
 * use the variant that includes the ID check. The handlers are coroutines that take state and
 * request by value, which keeps both alive across each suspension. PUT and DELETE need the service
 * to be configured, while GET reads through the admin object only.
 */
#include "control_plane/deployment/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "artifacts/manifest.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/contracts.hpp"
#include "control_plane/deployment/sequence.hpp"
#include "core/component.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::deployment {

namespace {

using public_api::ApiError;
using public_api::ApiResult;

constexpr int kPathRejectionStatus = 400;
constexpr std::size_t kMaxProjectIdBytes = 64;

// The path's project ID, or the plain-text rejection of a path that does not
// decode.
std::expected<std::string, http::Response> path_project(const http::Request& request) {
  Result<public_api::ProjectPath> path = public_api::project_from_path(request.params);
  if (!path) return std::unexpected(http::Response::text(kPathRejectionStatus, path.error().to_string()));
  return std::move(path->project_id);
}

// Turns the validator's status into an ApiError rather than a finished response, so each caller
// converts it at its own point in the order of checks.
ApiResult<void> valid_project(std::string_view project_id) {
  if (Status valid = validate_component("project ID", project_id, kMaxProjectIdBytes); !valid) {
    return std::unexpected(ApiError::invalid_request(valid.error()));
  }
  return {};
}

// The path's project ID once the admin credential has passed.
std::expected<std::string, http::Response> admitted_project(const public_api::ApiState& state,
                                                            const http::Request& request) {
  // The path is decoded before the credential is looked at, so a path that does not decode gets
  // its plain-text 400 even when the request carries no key.
  auto project_id = path_project(request);
  if (!project_id) return project_id;
  if (auto admitted = public_api::authorized_admin(state, request.headers); !admitted) {
    return std::unexpected(admitted.error().response());
  }
  return project_id;
}

// The same, the project ID checked as well (GET and DELETE check it before
// anything else; PUT only after reading its body).
std::expected<std::string, http::Response> admitted_valid_project(const public_api::ApiState& state,
                                                                  const http::Request& request) {
  auto project_id = admitted_project(state, request);
  if (!project_id) return project_id;
  if (auto valid = valid_project(*project_id); !valid) return std::unexpected(valid.error().response());
  return project_id;
}

// The writer fills the string it was given, so the string may be moved into the response only
// after the object is closed. A true value yields an object whose single member "changed" is true.
http::Response changed_reply(bool changed) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("changed");
  w.boolean(changed);
  w.end_object();
  return http::Response::json(200, std::move(body));
}

// Built where a handler finds a null service pointer, before that pointer would be dereferenced.
ApiError service_missing() { return ApiError(500, "internal", "control-plane service is not configured"); }

// The launch configuration of a request, and its supplied contract.
struct RequestedDeployment {
  admin::HostLaunchSpec spec;
  std::optional<contracts::PublicActorContract> contract;
};

// Translates the body without suspending or touching the registry, so a failure here leaves
// nothing to undo. It takes the body by value and moves its parts into the result; the caller must
// not use the body afterwards.
ApiResult<RequestedDeployment> requested_deployment(std::string project_id,
                                                    public_api::RegisterDeploymentRequest body) {
  // Equal flags mean both sources are present or both are missing, and either case is refused.
  // Past this line exactly one is set, which is why the else branch below can dereference
  // local_source without testing it.
  if (body.bundle.has_value() == body.local_source.has_value()) {
    return std::unexpected(ApiError::invalid_request_message("provide exactly one bundle or localSource"));
  }
  RequestedDeployment requested;
  admin::HostLaunchSpec& spec = requested.spec;
  spec.project_id = std::move(project_id);
  spec.secret_refs = std::move(body.secret_refs);
  if (body.bundle) {
    Result<std::string> snapshot = body.bundle->encode();
    if (!snapshot) return std::unexpected(ApiError::invalid_request_message(snapshot.error().to_string()));
    Result<std::string> entrypoint = body.bundle->entrypoint();
    if (!entrypoint) return std::unexpected(ApiError::invalid_request_message(entrypoint.error().to_string()));
    // A bundle fills code_snapshot and leaves source empty, and a local source does the reverse.
    // get_deployment decides which member to write by looking at these two fields, so a new kind
    // of source needs a matching branch there.
    spec.image_ref = "bundle";
    spec.working_directory = "/customer";
    spec.actor_entrypoint = std::move(*entrypoint);
    spec.code_snapshot = std::move(*snapshot);
  } else {
    spec.image_ref = "local";
    spec.working_directory = body.local_source->working_directory;
    spec.actor_entrypoint = body.local_source->actor_entrypoint;
    // This move must stay last in the branch: the two lines above copy strings out of
    // local_source, which would be in a moved-from state if it were handed over first.
    spec.source = admin::DeploymentSource{std::move(*body.local_source)};
  }
  if (body.contract) {
    // The contract is optional at this stage. When it is missing, the deployment sequence decides
    // whether one is required.
    Result<contracts::PublicActorContract> contract = contracts::PublicActorContract::create(std::move(*body.contract));
    if (!contract) return std::unexpected(ApiError::invalid_request_message(contract.error().to_string()));
    requested.contract = std::move(*contract);
  }
  return requested;
}

}  // namespace

http::awaitable<http::Response> register_deployment(public_api::ApiState state, http::Request request) {
  auto project_id = admitted_project(state, request);
  if (!project_id) co_return std::move(project_id).error();
  auto body = co_await public_api::read_json_body<public_api::RegisterDeploymentRequest>(request);
  if (!body) co_return body.error().response();
  // The project ID is copied, not moved, because it is still needed for the check that follows.
  ApiResult<RequestedDeployment> requested = requested_deployment(*project_id, std::move(*body));
  if (!requested) co_return requested.error().response();
  // The launch configuration already carries the ID, but no lock has been taken and nothing
  // registered yet, so refusing it here has no side effects. A request with both a bad body and a
  // bad ID is told about the body.
  if (auto valid = valid_project(*project_id); !valid) co_return valid.error().response();
  if (!state.service) co_return service_missing().response();

  // The origin has to be passed explicitly. The parameter defaults to developer, so leaving it out
  // would still compile but would treat a client's entry point like the development runtime's own.
  Result<bool> changed = co_await register_launch_spec(state.service, state.admin, std::move(requested->spec),
                                                       std::move(requested->contract),
                                                       local_build::EntrypointOrigin::request);
  if (!changed) co_return ApiError::invalid_request(changed.error()).response();
  co_return changed_reply(*changed);
}

http::awaitable<http::Response> get_deployment(public_api::ApiState state, http::Request request) {
  auto project_id = admitted_valid_project(state, request);
  if (!project_id) co_return std::move(project_id).error();

  // Two layers are unwrapped in turn: the outer Result tells whether the read worked, the inner
  // optional whether a deployment exists. The reference taken below points into this local, which
  // therefore has to live until the body is written.
  Result<std::optional<admin::HostLaunchSpec>> current = co_await state.admin->launch_spec(*project_id);
  if (!current) co_return ApiError::internal(current.error()).response();
  if (!*current) co_return ApiError(404, "not_found", "deployment not found").response();
  const admin::HostLaunchSpec& spec = **current;
  std::optional<artifacts::ArtifactManifest> bundle;
  // Decoding comes before any writing, so a snapshot that fails to decode ends in an error
  // response and not in a partly built document.
  if (spec.code_snapshot) {
    Result<artifacts::ArtifactManifest> decoded = artifacts::ArtifactManifest::decode(*spec.code_snapshot);
    if (!decoded) co_return ApiError::internal(decoded.error()).response();
    bundle = std::move(*decoded);
  }

  // The contract's place in the deployment document stays empty here.
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (bundle) {
    w.key("bundle");
    artifacts::write_json(w, *bundle);
  }
  if (spec.source) {
    w.key("localSource");
    admin::write_json(w, spec.source->local);
  }
  w.key("secretRefs");
  w.begin_array();
  for (const std::string& name : spec.secret_refs) w.string(name);
  w.end_array();
  w.end_object();
  co_return http::Response::json(200, std::move(body));
}

http::awaitable<http::Response> delete_deployment(public_api::ApiState state, http::Request request) {
  auto project_id = admitted_valid_project(state, request);
  if (!project_id) co_return std::move(project_id).error();
  // Tested after admission and the ID check, so a request that fails either of those gets that
  // error even when no service is configured.
  if (!state.service) co_return service_missing().response();

  Result<bool> changed = co_await state.service->remove_deployment(state.admin, *project_id);
  if (!changed) co_return ApiError::internal(changed.error()).response();
  co_return changed_reply(*changed);
}

// Overwrites these three slots and leaves the rest of the handler table as it was.
void install(public_api::PublicHandlers& handlers) {
  handlers.register_deployment = register_deployment;
  handlers.get_deployment = get_deployment;
  handlers.delete_deployment = delete_deployment;
}

}  // namespace ostrel::control_plane::deployment
