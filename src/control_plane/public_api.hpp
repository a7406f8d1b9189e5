// The control plane's public HTTP API: its route table, the shared state
// every request gets, the one JSON error reply, the admin-credential check,
// the health check and the API's own OpenAPI document.
//
// Every public route defers its body: a handler checks the caller from the
// headers first and only then reads the body, which goes to a payload spool
// (in memory up to 64 KiB, in a temporary file beyond, at most the body
// limit of ApiSettings: 2 GiB unless set lower), never into one memory
// buffer. So a caller without a credential cannot make the
// control plane hold a large body, and an admitted one costs little memory
// until the body is decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "control_plane/admin_service.hpp"
#include "control_plane/api_requests.hpp"
#include "control_plane/api_settings.hpp"
#include "core/error.hpp"
#include "http/body.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace ostrel::control_plane::service {
class ControlPlaneService;
}

namespace ostrel::control_plane::public_api {

// The failure of a public handler, answered with its status and the JSON
// body {"error":{"code","message"}}.
class ApiError {
 public:
  ApiError(std::uint16_t status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}

  // 400 "invalid_request" with the error's outermost message, without its
  // causes.
  static ApiError invalid_request(const Error& error);
  static ApiError invalid_request_message(std::string message);
  // 400 "invalid_request" with the value's display text.
  template <class T>
  static ApiError invalid_request_display(const T& value) {
    std::ostringstream text;
    text << value;
    return invalid_request_message(std::move(text).str());
  }
  // A query-string rejection ("Failed to deserialize query string: ...").
  static ApiError query(const Error& rejection);
  // A JSON-body rejection: 413 "payload_too_large" for the length limit,
  // else 400 "invalid_request"; the rejection's text either way.
  static ApiError json(const Error& rejection);
  // 500 "internal" with the error's outermost message.
  static ApiError internal(const Error& error);
  // A placement error: 409 "conflict" for a region conflict, else 400
  // "invalid_request"; the outermost message.
  static ApiError assignment(const Error& error);
  // A routing error: 409 "conflict" with the outermost message for a region
  // conflict, else 503 "unavailable" with "actor host is unavailable: " and
  // the whole chain, outermost first.
  static ApiError routing(const Error& error);
  // 500 "internal" "socket gateway is not configured".
  static ApiError socket_gateway_missing();
  // The reply of a route whose handler is not wired on this control plane:
  // 500 "internal" naming the handler.
  static ApiError handler_missing(std::string_view name);

  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

  http::Response response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  std::uint16_t status_;
  std::string code_;
  std::string message_;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// What every request of the public API shares; copied per request, every
// member a shared handle.
struct ApiState {
  std::shared_ptr<service::ControlPlaneService> service;
  std::shared_ptr<const admin::AdminService> admin;
  // The gateway component's lease check (the socket gateway's
  // `ensure_authority`), set when this control plane runs a socket gateway.
  std::function<Status()> gateway_authority;
  // The client for actor hosts (host_http_client), shared by the handlers
  // that forward to a host.
  std::shared_ptr<const http::HttpClient> client;
  // The body limit of the public routes and the bound on a host's answer.
  ApiSettings settings;
};

// The client for actor hosts: no redirects, 5 s to connect, no overall
// bound, plain http to any host, a request never sent twice. Fails with
// "actor invocation HTTP client" over the client's error.
Result<std::shared_ptr<const http::HttpClient>> host_http_client();

// The "authorization" header as the admin checks read it: absent, or holding
// a byte other than visible ASCII and tab, it is the empty text.
std::string_view authorization_text(const http::Headers& headers);

// The admin credential of a request: 401 "unauthenticated" "admin credential
// was rejected" for any refusal, without the reason.
ApiResult<void> authorized_admin(const admin::AdminService& admin, const http::Headers& headers);
ApiResult<void> authorized_admin(const ApiState& state, const http::Headers& headers);

// GET "/healthz": 200 "ok", or 503 "socket gateway lease expired" when the
// control plane's socket gateway lost its lease; plain text.
http::Response healthz(const ApiState& state);

// The API's OpenAPI 3.1.0 document, held in the executable.
std::string_view openapi_text();
// GET "/openapi.yaml": 200, "application/yaml", the document.
http::Response openapi_document();

// A reply header that cannot be sent: 500 with the header error's text.
http::Response invalid_header_response(const Error& error);
// `response` with the header set, or the 500 reply of a value that cannot
// be sent (a control byte other than tab) or a name that is no token.
http::Response with_header(http::Response response, std::string name, std::string value);

// A record as the 200 JSON reply, members in declared order.
template <class T>
http::Response json_reply(const T& value) {
  return http::Response::json(200, json::to_json(value));
}

// The request's JSON body as T, spooled while it is read, rejections as
// `ApiError::json` gives them. Call it after the caller's checks.
template <class T, class R>
http::awaitable<ApiResult<T>> read_json_body(http::Request& request, const R& reader) {
  auto body = co_await http::read_spooled_json_body<T>(request, reader);
  if (!body) co_return std::unexpected(ApiError::json(body.error()));
  co_return std::move(*body);
}
template <class T>
http::awaitable<ApiResult<T>> read_json_body(http::Request& request) {
  co_return co_await read_json_body<T>(request, json::DefaultReader<T>{});
}

// A public handler: the state and the request (its body not yet read).
using ApiHandler = std::function<http::awaitable<http::Response>(ApiState, http::Request)>;

// The handlers of the public routes. One left empty answers 500 "internal"
// naming the missing handler.
struct PublicHandlers {
  ApiHandler issue_session;
  ApiHandler register_deployment;
  ApiHandler get_deployment;
  ApiHandler delete_deployment;
  ApiHandler invoke;
  ApiHandler publish_socket_effects;
  ApiHandler find_actor;
  ApiHandler find_websocket;
};

// Routers merged after the public routes, keeping their own state and body
// rules: the contract API (without it, its route answers as a missing
// handler), the observe API (control_plane/inspection/router.hpp) and, only
// when this control plane runs a socket gateway, the gateway's routes,
// merged last.
struct MergedRouters {
  std::optional<http::Router> contract;
  std::optional<http::Router> observe;
  std::optional<http::Router> gateway;
};

// Every public route matches its path exactly (a trailing slash is another
// path); path parameters are percent-decoded per segment and never
// normalised. An unknown path gets the server's empty 404, another method
// its 405, a parameter that is not UTF-8 its plain-text 400. Fails only when
// a merged router takes a route already taken.
Result<http::Router> router(ApiState state, PublicHandlers handlers = {}, MergedRouters merged = {});

}  // namespace ostrel::control_plane::public_api
