/*
 * Turns a request's path into a checked project ID, and errors and bodies into replies. page_front
 * runs path_project first and checks the ID only once the path was read, so the first failure is
 * the reply.
 */
#include "control_plane/inspection/front.hpp"

#include "control_plane/api_requests.hpp"

namespace ostrel::control_plane::inspection {

namespace {
constexpr int kPathRejectionStatus = 400;
}  // namespace

std::expected<std::string, PageRejection> path_project(const http::Request& request) {
  Result<public_api::ProjectPath> path = public_api::project_from_path(request.params);
  if (!path) return std::unexpected(http::Response::text(kPathRejectionStatus, path.error().to_string()));
  // Moved by hand, because a member of a local is not moved implicitly on return.
  return std::move(path->project_id);
}

PageRejection project_id_rejection(const Error& error) { return trace_query_error(error).response(); }

// Never looks at request.query, so a query string sent to such a page is ignored.
std::expected<std::string, PageRejection> page_front(const http::Request& request) {
  auto project = path_project(request);
  // Both functions return the same type, so the rejection passes through unchanged.
  if (!project) return project;
  if (Status checked = check_project_id(*project); !checked)
    return std::unexpected(project_id_rejection(checked.error()));
  return project;
}

public_api::ApiError trace_query_error(const Error& error) {
  if (error.is(ErrorKind::invalid_trace_query))
    return public_api::ApiError::invalid_request_message(error.message());
  return public_api::ApiError::internal(error);
}

http::Response page_reply(std::string body) {
  http::Response response = http::Response::json(200, std::move(body));
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace ostrel::control_plane::inspection
