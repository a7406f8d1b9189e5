/*
 * Serves two POST routes that each issue a signed credential through the admin service. Both run
 * their checks in a fixed order and leave at the first failure: path, credential from the headers,
 * body, the values in it, then what the project has deployed. The body is read only after the
 * credential has passed. Successful replies carry a secret and therefore go through no_store.
 */
#include "control_plane/public_api/grants.hpp"

#include <optional>
#include <string>
#include <utility>

#include "actor/socket.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/public_api/resolution.hpp"
#include "control_plane/service/service.hpp"
#include "json/writer.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::public_api {

namespace {

constexpr std::size_t kMaxProjectIdBytes = 64;

// Keeps replies that hold a token or ticket out of HTTP caches. Both strings pass the checks of
// with_header, so the reply is never swapped for its 500.
http::Response no_store(http::Response response) {
  return with_header(std::move(response), "cache-control", "no-store");
}

// {"expiresAtMs","token"}, in this order.
std::string session_reply(const admin::IssuedSession& session) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("expiresAtMs");
  w.i64(session.expires_at_ms);
  w.key("token");
  w.string(session.token);
  w.end_object();
  return out;
}

}  // namespace

http::awaitable<http::Response> issue_session(ApiState state, http::Request request) {
  Result<ProjectPath> path = project_from_path(request.params);
  // A path that cannot be read is answered in plain text, before the credential check; the errors
  // after it use the JSON form.
  if (!path) co_return http::Response::text(400, path.error().to_string());
  const admin::AdminService& admin = *state.admin;
  // Issuing sessions needs the key: with none configured nobody may.
  if (!admin.has_api_key() || !admin.authenticate(authorization_text(request.headers))) {
    co_return ApiError(401, "unauthenticated", std::string(kAdministrativeCredentialRequired)).response();
  }
  // Comes after the credential and before the body, so a bad project ID is refused without reading
  // the body.
  if (Status valid = admin::validate_component("project ID", path->project_id, kMaxProjectIdBytes); !valid) {
    co_return ApiError::invalid_request(valid.error()).response();
  }
  ApiResult<IssueSessionRequest> body = co_await read_json_body<IssueSessionRequest>(request);
  if (!body) co_return body.error().response();

  // Signing comes before the deployment lookup, so an issuing error answers 400 even for a project
  // that has no deployment.
  Result<admin::IssuedSession> session =
      admin.issue_session(path->project_id, std::move(body->subject), body->expires_at_ms);
  if (!session) co_return ApiError::invalid_request(session.error()).response();
  // Two levels of failure: an error means the lookup itself failed (500), an empty optional means
  // it worked and found nothing (404).
  Result<std::optional<admin::HostLaunchSpec>> spec = co_await admin.launch_spec(path->project_id);
  if (!spec) co_return ApiError::internal(spec.error()).response();
  if (!*spec) co_return ApiError(404, "not_found", std::string(kDeploymentNotFound)).response();
  co_return no_store(http::Response::json(200, session_reply(*session)));
}

http::awaitable<http::Response> find_websocket(ApiState state, http::Request request) {
  Result<ActorPath> path = actor_from_path(request.params);
  if (!path) co_return http::Response::text(400, path.error().to_string());
  if (auto admitted = authorized_admin(state, request.headers); !admitted)
    co_return admitted.error().response();
  ApiResult<FindWebSocketRequest> body = co_await read_json_body<FindWebSocketRequest>(request);
  if (!body) co_return body.error().response();
  // Checked ahead of the actor key, so a request with both a bad home region and a bad key gets
  // the region's error.
  if (body->home_region) {
    if (Status valid = placement::validate_region(*body->home_region); !valid)
      co_return ApiError::invalid_request(valid.error()).response();
  }

  // A control plane without a service counts as one without a configured region.
  const std::optional<std::string> configured =
      state.service ? state.service->region() : std::optional<std::string>();
  // region always has a value, while home_region stays empty unless the caller asked for one. With
  // no homeRegion and "r1" configured, region is "r1" and home_region is empty.
  admin::SocketTicketRequest socket{
      .actor = path->key(),
      .region = body->home_region.value_or(configured.value_or(std::string(kDefaultSocketRegion))),
      .home_region = body->home_region,
      .metadata = std::move(body->metadata),
  };
  if (Status valid = socket.actor.validate(); !valid)
    co_return ApiError::invalid_request(valid.error()).response();
  // Also covers a region that came from the service's configuration, which the earlier check of
  // the body did not see.
  if (Status valid = placement::validate_region(socket.region); !valid)
    co_return ApiError::invalid_request(valid.error()).response();
  if (socket.home_region) {
    if (Status valid = placement::validate_region(*socket.home_region); !valid)
      co_return ApiError::invalid_request(valid.error()).response();
  }
  if (Status valid = actor::validate_metadata(socket.metadata); !valid)
    co_return ApiError::invalid_request(valid.error()).response();
  // A ticket for an actor the deployment does not declare would open a
  // socket that closes at once.
  ApiResult<std::optional<std::vector<std::string>>> declared = co_await declared_methods(state, socket.actor);
  // Only an error stops the request. A project with no published contract yields an empty
  // optional, and its ticket is still issued.
  if (!declared) co_return declared.error().response();

  // The shared handle keeps the gateway alive while its route is read. No service and no gateway
  // end in the same reply.
  const std::shared_ptr<const service::GatewayComponent> gateway =
      state.service ? state.service->gateway_component() : nullptr;
  if (!gateway) co_return ApiError::socket_gateway_missing().response();
  Result<admin::SocketGrant> grant = state.admin->issue_socket(std::move(socket), gateway->route());
  if (!grant) co_return ApiError::internal(grant.error()).response();
  co_return no_store(json_reply(*grant));
}

}  // namespace ostrel::control_plane::public_api
