#include "control_plane/public_api.hpp"

#include <array>
#include <stdexcept>

#include "json/writer.hpp"

namespace ostrel::control_plane::public_api {

namespace {

// The last context added, without its causes; the root message when none was.
std::string outermost_message(const Error& error) {
  // contexts() hands back a vector of its own, so the front text can be moved out. Error("failed
  // to parse header value") with the context "invalid HTTP header x" gives "invalid HTTP header
  // x".
  std::vector<std::string> contexts = error.contexts();
  return contexts.empty() ? error.message() : std::move(contexts.front());
}

bool is_region_conflict(const Error& error) { return error.is(ErrorKind::region_conflict); }

constexpr std::string_view kMediaYaml = "application/yaml";

// Bytes from 0x80 up pass here but fail is_visible_or_tab, so a reply header may hold non-ASCII
// text while a credential may not. CR and LF fail both, which keeps a value from ending its header
// line early.
bool is_header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool is_visible_or_tab(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

bool is_token_byte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61). The
  // neighbours stay outside the range, since '@' becomes 0x60 and '[' becomes 0x7B.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The stand-in of a handler that is not wired yet: an "internal" reply that
// names it, the body left unread.
ApiHandler missing_handler(std::string name) {
  // The name lives in the closure, not in the coroutine's frame, so the stored handler must
  // outlive the reply it is producing.
  return [name = std::move(name)](ApiState, http::Request) -> http::awaitable<http::Response> {
    co_return ApiError::handler_missing(name).response();
  };
}

}  // namespace

ApiError ApiError::invalid_request(const Error& error) { return invalid_request_message(outermost_message(error)); }

ApiError ApiError::invalid_request_message(std::string message) {
  return ApiError(400, "invalid_request", std::move(message));
}

// Unlike invalid_request, this keeps the full display text of the rejection and not just its
// outermost message.
ApiError ApiError::query(const Error& rejection) { return invalid_request_message(rejection.to_string()); }

// The length limit is recognised by the status the error carries. Whatever other status it has is
// answered as 400.
ApiError ApiError::json(const Error& rejection) {
  if (rejection.http_status() == 413) return ApiError(413, "payload_too_large", rejection.to_string());
  return invalid_request_message(rejection.to_string());
}

ApiError ApiError::internal(const Error& error) { return ApiError(500, "internal", outermost_message(error)); }

ApiError ApiError::assignment(const Error& error) {
  if (is_region_conflict(error)) return ApiError(409, "conflict", outermost_message(error));
  return invalid_request(error);
}

// Everything but a region conflict becomes 503, even a cause that is no outage: a project without
// code gives "actor host is unavailable: project has no registered actor code".
ApiError ApiError::routing(const Error& error) {
  if (is_region_conflict(error)) return ApiError(409, "conflict", outermost_message(error));
  return ApiError(503, "unavailable", "actor host is unavailable: " + error.to_string());
}

ApiError ApiError::socket_gateway_missing() { return ApiError(500, "internal", "socket gateway is not configured"); }

ApiError ApiError::handler_missing(std::string_view name) {
  return ApiError(500, "internal", "the " + std::string(name) + " handler is not available on this control plane");
}

http::Response ApiError::response() const {
  std::string body;
  // The writer puts its output into body, so body may be moved out only after the last end_object.
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code_);
  w.key("message");
  w.string(message_);
  w.end_object();
  w.end_object();
  return http::Response::json(status_, std::move(body));
}

// The returned view is the one headers.get gave, so use it only while the headers live unchanged.
// One byte out of range drops the whole value, which then counts as an absent header.
std::string_view authorization_text(const http::Headers& headers) {
  const std::optional<std::string_view> value = headers.get("authorization");
  if (!value) return {};
  for (const char c : *value) {
    if (!is_visible_or_tab(static_cast<unsigned char>(c))) return {};
  }
  return *value;
}

ApiResult<void> authorized_admin(const admin::AdminService& admin, const http::Headers& headers) {
  if (admin.authenticate(authorization_text(headers))) return {};
  return std::unexpected(ApiError(401, "unauthenticated", "admin credential was rejected"));
}

ApiResult<void> authorized_admin(const ApiState& state, const http::Headers& headers) {
  return authorized_admin(*state.admin, headers);
}

http::Response healthz(const ApiState& state) {
  // An empty std::function means there is no gateway, and calling it would throw, so it is tested
  // first. The second test runs the lease check and looks at the Status it returns.
  if (state.gateway_authority && !state.gateway_authority()) {
    return http::Response::text(503, "socket gateway lease expired");
  }
  return http::Response::text(200, "ok");
}

http::Response openapi_document() {
  // No status is set here, so the reply goes out with the default of http::Response.
  http::Response response;
  response.headers.set("content-type", std::string(kMediaYaml));
  response.body = std::string(openapi_text());
  return response;
}

http::Response invalid_header_response(const Error& error) { return http::Response::text(500, error.to_string()); }

http::Response with_header(http::Response response, std::string name, std::string value) {
  // The name is checked before the value because the value's error text quotes it. An empty name
  // fails without entering the loop, and on either failure the given response is dropped for the
  // 500.
  bool name_ok = !name.empty();
  for (const char c : name) name_ok = name_ok && is_token_byte(static_cast<unsigned char>(c));
  if (!name_ok) return invalid_header_response(Error("invalid HTTP header name"));
  for (const char c : value) {
    if (!is_header_value_byte(static_cast<unsigned char>(c))) {
      return invalid_header_response(Error("failed to parse header value").context("invalid HTTP header " + name));
    }
  }
  response.headers.set(std::move(name), std::move(value));
  return response;
}

Result<std::shared_ptr<const http::HttpClient>> host_http_client() {
  auto client = http::HttpClient::create(http::ClientOptions::for_hosts());
  if (!client) return fail(std::move(client).error().context("actor invocation HTTP client"));
  return std::shared_ptr<const http::HttpClient>(std::move(*client));
}

Result<http::Router> router(ApiState state, PublicHandlers handlers, MergedRouters merged) {
  // Bodies are read by the handlers after their credential checks, into a
  // spool, up to the configured limit (at most the spool's cap).
  const http::RouteOptions options{.body_limit = static_cast<std::size_t>(state.settings.body_limit),
                                   .defer_body = true};
  // Route paths are built from these prefixes: actor + "/invoke" is
  // "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/invoke".
  const std::string project = "/v1/projects/{project_id}";
  const std::string actor = project + "/actors/{actor_name}/{actor_id}";

  http::Router routes;
  // The route closure owns a copy of the state and passes a fresh copy to the handler on each
  // call, so a handler may suspend without depending on another request's state.
  const auto add = [&](std::string method, const std::string& path, ApiHandler handler) -> Status {
    return routes.add(std::move(method), path,
                      [state, handler = std::move(handler)](http::Request request) {
                        return handler(state, std::move(request));
                      },
                      options);
  };
  // Moves the handler out of the PublicHandlers member, so each member can be used for one route
  // only.
  const auto chosen = [](ApiHandler& handler, std::string name) {
    return handler ? std::move(handler) : missing_handler(std::move(name));
  };
  TRY(add("GET", "/openapi.yaml", [](ApiState, http::Request) -> http::awaitable<http::Response> {
    co_return openapi_document();
  }));
  TRY(add("GET", "/healthz", [](ApiState s, http::Request) -> http::awaitable<http::Response> {
    co_return healthz(s);
  }));
  TRY(add("POST", project + "/sessions", chosen(handlers.issue_session, "issue_session")));
  TRY(add("PUT", project + "/deployment", chosen(handlers.register_deployment, "register_deployment")));
  TRY(add("GET", project + "/deployment", chosen(handlers.get_deployment, "get_deployment")));
  TRY(add("DELETE", project + "/deployment", chosen(handlers.delete_deployment, "delete_deployment")));
  TRY(add("POST", actor + "/invoke", chosen(handlers.invoke, "invoke")));
  TRY(add("POST", actor + "/socket-effects", chosen(handlers.publish_socket_effects, "publish_socket_effects")));
  TRY(add("POST", actor + "/find-actor", chosen(handlers.find_actor, "find_actor")));
  TRY(add("POST", actor + "/find-websocket", chosen(handlers.find_websocket, "find_websocket")));

  // Without a contract router the path is still registered, so it answers 500 with the handler's
  // name and not 404.
  if (merged.contract) {
    TRY(routes.merge(*merged.contract));
  } else {
    TRY(add("GET", project + "/deployment/contract", missing_handler("deployment contract")));
  }
  if (merged.observe) TRY(routes.merge(*merged.observe));
  if (merged.gateway) TRY(routes.merge(*merged.gateway));
  return routes;
}

}  // namespace ostrel::control_plane::public_api
