// The public HTTP API through a real server on the loopback interface: the
// route table and its method and path rules, the JSON error replies, the
// admin-credential check, request bodies read strictly and spooled after the
// caller's check, the health check and the OpenAPI document.
#include "control_plane/public_api.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/raw_client.hpp"
#include "support/test_admin.hpp"

#if defined(__SANITIZE_ADDRESS__)
// This program measures peak memory, which under AddressSanitizer also
// counts freed blocks held back to catch late uses: the server's read loop
// frees many small blocks per chunk. A small quarantine keeps the figure
// the process's own.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }
#endif

namespace ostrel::control_plane::public_api {
namespace {
namespace public_api_test {

using testing::RawResponse;

// Servers built with state_with(Secret(kKey)) admit this key as `Authorization: Bearer`.
const std::string kKey = "public-api-key";
// Ends in a slash, so a test appends just the last path segment, such as `invoke`.
const std::string kActorBase = "/v1/projects/proj/actors/counter/a1/";

// Built with the JSON library so that replies can be compared byte for byte. nlohmann::json sorts
// object keys, which puts `code` before `message`.
std::string error_body(const std::string& code, const std::string& message) {
  return json::dump_value(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

// A route of the test router: the handler gets the shared state.
using TestRoute = std::function<http::awaitable<http::Response>(ApiState, http::Request)>;

// The public router with test routes beside it, served on 127.0.0.1.
class Served {
 public:
  // Builds the real router first, then a second one for the test routes, and merges the two before
  // the server starts. The state is taken by value, so a change to the caller's ApiState
  // afterwards does not reach this server; a test that needs another setting builds another
  // Served.
  explicit Served(ApiState state, PublicHandlers handlers = {},
                  std::vector<std::pair<std::string, TestRoute>> test_routes = {}) {
    http::Router routes = router(state, std::move(handlers)).value();
    http::Router extra;
    for (auto& [path, route] : test_routes) {
      // The deferred body is what lets a test route answer from the headers alone: the handler
      // runs before the body is read and decides for itself whether to read it. Without that, the
      // order of credential and body could not be tested here.
      EXPECT_TRUE(extra
                      .add("POST", path,
                           [state, route = std::move(route)](http::Request request) {
                             // The route receives its own copy of the state. As a by-value
                             // coroutine parameter it lives in the coroutine's frame, across
                             // suspensions.
                             return route(state, std::move(request));
                           },
                           {.body_limit = http::spooled_body_limit, .defer_body = true})
                      .has_value());
    }
    // Fails the test if the extra routes cannot be combined with the public ones.
    EXPECT_TRUE(routes.merge(extra).has_value());
    server_ = std::make_unique<testing::LoopbackHost>(std::move(routes));
  }
  std::uint16_t port() const { return server_->port(); }
  // Sends any method, but no body and no credential. The route table uses it for POST, PUT and
  // DELETE as well, since its rows are answered without reading a body.
  RawResponse get(const std::string& target, const std::string& method = "GET") const {
    return testing::raw_exchange(port(), method + " " + target +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  RawResponse post(const std::string& target, const std::string& body, const std::string& authorization = "",
                   const std::string& content_type = "application/json") const {
    return testing::raw_exchange(port(), testing::post_request(target, body, authorization, content_type));
  }

 private:
  std::unique_ptr<testing::LoopbackHost> server_;
};

// Passing nullopt gives an admin without a key, and the guarded route then admits a request with
// any Authorization header or none.
ApiState state_with(std::optional<Secret> key) {
  ApiState state;
  state.admin = testing::make_test_admin(std::move(key));
  return state;
}

// The admin-guarded test route: the credential first, then the body.
http::awaitable<http::Response> guarded(ApiState state, http::Request request) {
  // A refused caller gets its reply here, before the spool is touched, so a large body from
  // someone without the key costs no reading. Moving this below the spool would break the
  // large-body test.
  if (auto admitted = authorized_admin(state, request.headers); !admitted) co_return admitted.error().response();
  auto body = co_await http::spool_request_body(request);
  if (!body) co_return ApiError::json(body.error()).response();
  // The reply reports what the spool did: how many bytes it took, and whether it has a file path
  // and so lives on disk instead of in memory.
  co_return http::Response::json(
      200, json::dump_value(
               nlohmann::json{{"size", body->size()}, {"spooledToFile", body->file_path() != nullptr}}));
}

// The requests carry no credential although the state has a key, and they still reach the handlers
// or their placeholders. The router itself therefore does not check the key; each handler has to
// do that.
TEST(PublicApi, RoutesMethodsAndPaths) {
  ApiState state = state_with(Secret(kKey));
  PublicHandlers handlers;
  // The path record as the handler sees it.
  handlers.find_actor = [](ApiState, http::Request request) -> http::awaitable<http::Response> {
    // Reads the parameters after percent-decoding, which is why the rows below expect `a/b` and
    // `pr oj` in the answer.
    auto path = actor_from_path(request.params);
    if (!path) co_return ApiError::internal(path.error()).response();
    co_return http::Response::text(200, path->project_id + "|" + path->actor_name + "|" + path->actor_id);
  };
  const Served served(state, std::move(handlers));

  // A known path with a wrong method gives 405, and an unknown path gives 404, as does a trailing
  // slash or a missing actor ID, both with empty bodies. Segments are split before decoding, so
  // `a%2Fb` stays one ID, `a/b`, and `.` and `..` are plain names that are not resolved. A route
  // whose handler was not supplied answers 500 and names that handler.
  const struct {
    const char* method;
    std::string target;
    int status;
    std::string body;  // exact, for the listed status
  } cases[] = {
      {"PATCH", "/v1/projects/proj/deployment", 405, ""},
      {"GET", kActorBase + "invoke", 405, ""},
      {"GET", kActorBase + "find-actor", 405, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/v1/projects/proj/unknown", 404, ""},
      {"GET", "/v1/projects/proj/deployment/", 404, ""},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/v1/projects/proj/actors/counter/find-actor", 404, ""},
      {"POST", kActorBase + "find-actor", 200, "proj|counter|a1"},
      {"POST", "/v1/projects/./actors/../a%2Fb/find-actor", 200, ".|..|a/b"},
      {"POST", "/v1/projects/pr%20oj/actors/counter/%2e%2e/find-actor", 200, "pr oj|counter|.."},
      {"POST", "/v1/projects/proj/sessions", 500,
       error_body("internal", "the issue_session handler is not available on this control plane")},
      {"PUT", "/v1/projects/proj/deployment", 500,
       error_body("internal", "the register_deployment handler is not available on this control plane")},
      {"GET", "/v1/projects/proj/deployment", 500,
       error_body("internal", "the get_deployment handler is not available on this control plane")},
      {"DELETE", "/v1/projects/proj/deployment", 500,
       error_body("internal", "the delete_deployment handler is not available on this control plane")},
      {"POST", kActorBase + "invoke", 500,
       error_body("internal", "the invoke handler is not available on this control plane")},
      {"POST", kActorBase + "socket-effects", 500,
       error_body("internal", "the publish_socket_effects handler is not available on this control plane")},
      {"POST", kActorBase + "find-websocket", 500,
       error_body("internal", "the find_websocket handler is not available on this control plane")},
      {"GET", "/v1/projects/proj/deployment/contract", 500,
       error_body("internal", "the deployment contract handler is not available on this control plane")},
  };
  for (const auto& c : cases) {
    const RawResponse r = served.get(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // The content type is checked just for the JSON errors; the 404 and 405 rows have no body and
    // the 200 rows are plain text.
    if (c.status == 500) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    }
  }
  // The methods of the path are listed in alphabetical order, joined by commas without spaces.
  EXPECT_EQ(served.get("/v1/projects/proj/deployment", "PATCH").header("allow"), "DELETE,GET,PUT");

  // A parameter that is not UTF-8 once decoded: the server's plain-text 400.
  const RawResponse bad = served.get("/v1/projects/%FF/actors/counter/a1/find-actor", "POST");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.header("content-type").starts_with("text/plain")) << bad.head;
  // The wording is left open here; it is enough that the reply explains itself.
  EXPECT_FALSE(bad.body.empty());
}

TEST(PublicApi, HealthAndDocument) {
  ApiState state = state_with(std::nullopt);
  {
    // No gateway authority is set in this state, and the health check then answers `ok`. The inner
    // scope ends this server before the second one is built.
    const Served served(state);
    const RawResponse health = served.get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");

    const RawResponse document = served.get("/openapi.yaml");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.header("content-type"), "application/yaml");
    // The served document has to match the built-in text byte for byte, the same text that the
    // OpenApiDocument test parses.
    EXPECT_EQ(document.body, openapi_text());
  }
  // A gateway whose lease lapsed.
  auto lease_held = std::make_shared<std::atomic<bool>>(true);
  // The flag is shared through a shared_ptr because the server works on a copy of the state, and
  // the test must still be able to change what that copy sees. It is atomic because the server
  // reads it while handling a request, apart from the test's own thread.
  state.gateway_authority = [lease_held]() -> Status {
    if (*lease_held) return {};
    return fail("socket gateway lease expired");
  };
  // A new server is needed, since the first one copied the state before the authority was set.
  const Served served(state);
  EXPECT_EQ(served.get("/healthz").body, "ok");
  *lease_held = false;
  // The server was not restarted after the flag changed, so the authority is asked again for each
  // health request and not just once at start.
  const RawResponse lapsed = served.get("/healthz");
  EXPECT_EQ(lapsed.status, 503);
  // The failure's own text becomes the body, as plain text and not in the JSON error form.
  EXPECT_EQ(lapsed.body, "socket gateway lease expired");
  EXPECT_EQ(lapsed.header("content-type"), "text/plain; charset=utf-8");
}

TEST(PublicApi, AdminCredential) {
  // The request is written by hand so that a row can place raw bytes in the header. The argument
  // has to be a whole line ending in `\r\n`, or empty; anything else would run into the
  // Content-Type line. The length of 2 matches the body `{}`.
  const auto request = [](const std::string& authorization) {
    return "POST /test/admin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + authorization +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  };
  const std::string rejected = error_body("unauthenticated", "admin credential was rejected");
  // The key has to match in full, and the scheme `Bearer` is case-sensitive. Bytes above 0x7E are
  // refused with the ordinary 401 and not with a parse error. On the server without a key, even
  // those header lines are admitted.
  const struct {
    const char* what;
    std::string header;  // the whole header line, or none
    int with_key, without_key;
  } cases[] = {
      {"the key", "Authorization: Bearer " + kKey + "\r\n", 200, 200},
      {"no header", "", 401, 200},
      {"another key", "Authorization: Bearer other\r\n", 401, 200},
      {"the key and a byte above 0x7E", "Authorization: Bearer " + kKey + "\x80\r\n", 401, 200},
      {"a byte above 0x7E alone", "Authorization: \xff\r\n", 401, 200},
      {"lower-case scheme", "Authorization: bearer " + kKey + "\r\n", 401, 200},
  };
  // Both servers expose the same guarded route, so a difference in status can come only from the
  // configured key.
  const Served with_key(state_with(Secret(kKey)), {}, {{"/test/admin", guarded}});
  const Served without_key(state_with(std::nullopt), {}, {{"/test/admin", guarded}});
  for (const auto& c : cases) {
    const RawResponse closed = testing::raw_exchange(with_key.port(), request(c.header));
    EXPECT_EQ(closed.status, c.with_key) << c.what;
    if (c.with_key == 401) {
      EXPECT_EQ(closed.body, rejected) << c.what;
      EXPECT_EQ(closed.header("content-type"), "application/json");
    }
    EXPECT_EQ(testing::raw_exchange(without_key.port(), request(c.header)).status, c.without_key) << c.what;
  }
  // An absent header reads as empty text, the same as if nothing had been sent.
  EXPECT_EQ(authorization_text(http::Headers()), "");
}

TEST(PublicApi, ErrorReplies) {
  // `x` is the cause and `y` the context around it. Two layers are needed to tell apart the
  // replies that print the whole chain from those that print just the outermost message.
  Error chain = Error("x");
  chain.context("y");
  // The error kind has to survive the context() call below: routing and assignment both turn this
  // error into 409, although the outer text says nothing about regions.
  Error conflict = Error("homeRegion conflicts with the control-plane region, allowed sandbox regions, or existing "
                         "actor ownership",
                         ErrorKind::region_conflict);
  conflict.context("resolve actor target");
  // For `chain`, routing prints every layer, `y: x`, because the message is prefixed and sent as
  // 503. Assignment, invalid_request and internal print only `y`, so the cause stays out of the
  // reply. For `conflict`, the kind overrides the usual status of 503 or 400, and the body shows
  // only the outer text.
  const struct {
    const char* path;
    ApiError error;
    int status;
    std::string body;
  } cases[] = {
      {"/test/routing-chain", ApiError::routing(chain), 503,
       error_body("unavailable", "actor host is unavailable: y: x")},
      {"/test/routing-conflict", ApiError::routing(conflict), 409,
       error_body("conflict", "resolve actor target")},
      {"/test/assignment-conflict", ApiError::assignment(conflict), 409,
       error_body("conflict", "resolve actor target")},
      {"/test/assignment", ApiError::assignment(chain), 400, error_body("invalid_request", "y")},
      {"/test/invalid", ApiError::invalid_request(chain), 400, error_body("invalid_request", "y")},
      {"/test/internal", ApiError::internal(chain), 500, error_body("internal", "y")},
      {"/test/display", ApiError::invalid_request_display(42), 400, error_body("invalid_request", "42")},
      {"/test/new", ApiError(404, "not_found", "no public actor contract is published for this deployment"), 404,
       error_body("not_found", "no public actor contract is published for this deployment")},
      {"/test/gateway", ApiError::socket_gateway_missing(), 500,
       error_body("internal", "socket gateway is not configured")},
      {"/test/query", ApiError::query(json::read_query<FindActorRequest>("x=1").error()), 400,
       error_body("invalid_request",
                  json::read_query<FindActorRequest>("x=1").error().to_string())},
  };
  std::vector<std::pair<std::string, TestRoute>> routes;
  for (const auto& c : cases) {
    // The error is copied into the handler. A coroutine lambda reads its captures from the lambda
    // object and not from the coroutine frame, so that object must outlive the reply; the router
    // holds it for as long as the server exists.
    routes.emplace_back(c.path, [error = c.error](ApiState, http::Request) -> http::awaitable<http::Response> {
      co_return error.response();
    });
  }
  // A line break in a header value would split the reply's header block, so with_header is
  // expected to replace the whole response by a 500 instead of sending it.
  routes.emplace_back("/test/header", [](ApiState, http::Request) -> http::awaitable<http::Response> {
    co_return with_header(http::Response::text(200, "fine"), "cache-control", "no\nstore");
  });
  // The routes are moved into the server here, so every one of them has to be added before this
  // line.
  const Served served(state_with(std::nullopt), {}, std::move(routes));
  for (const auto& c : cases) {
    const RawResponse r = served.post(c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.path;
  }
  // The query row above takes its expected text from the same call that it tests. This check pins
  // the start of that text independently.
  EXPECT_TRUE(json::read_query<FindActorRequest>("x=1").error().to_string().starts_with(
      "Failed to deserialize query string: "));

  const RawResponse header = served.post("/test/header", "{}");
  EXPECT_EQ(header.status, 500);
  EXPECT_EQ(header.body, "invalid HTTP header cache-control: failed to parse header value");
  // A valid value leaves the response as it was and adds the header; here the function is called
  // directly, without a server.
  EXPECT_EQ(with_header(http::Response::text(200, "fine"), "cache-control", "no-store").headers.get("cache-control"),
            "no-store");
  // The name is checked as well as the value: a space is not allowed in a header name.
  EXPECT_EQ(with_header(http::Response::text(200, "fine"), "bad name", "x").status, 500);
}

// Each record's decoded form, as the test routes answer it.
std::string opt(const std::optional<std::string>& value) { return value ? *value : "none"; }

// Turns a printing function into a route, so one table can test every body type. T has to be named
// at the call, because it cannot be deduced from a lambda.
template <class T>
TestRoute decoding(std::function<std::string(const T&)> show) {
  return [show](ApiState, http::Request request) -> http::awaitable<http::Response> {
    // Covers the content type, the reading and the decoding in one call. On failure its error
    // already holds the finished reply, so the route just passes it on.
    auto body = co_await read_json_body<T>(request);
    if (!body) co_return body.error().response();
    co_return http::Response::text(200, show(*body));
  };
}

TEST(PublicApi, RequestBodies) {
  using invocation::InvokeRequest;
  using invocation::PublishRequest;
  const Served served(
      state_with(std::nullopt), {},
      // The arguments are kept as bytes of the body: their length is shown.
      {{"/test/invoke", decoding<InvokeRequest>([](const InvokeRequest& r) {
          // The argument size counts bytes of JSON text, not elements: `[]` shows as 2 and
          // `[1,"a"]` as 7.
          return r.request_id + "|" + (r.owner_epoch ? std::to_string(*r.owner_epoch) : "none") + "|" + r.method +
                 "|" + std::to_string(r.args.size) + "|" + opt(r.home_region);
        })},
       {"/test/publish", decoding<PublishRequest>([](const PublishRequest& r) {
          return std::to_string(r.owner_epoch) + "|" + std::to_string(r.effects.size());
        })},
       {"/test/find-actor",
        decoding<FindActorRequest>([](const FindActorRequest& r) { return opt(r.home_region); })},
       {"/test/find-websocket", decoding<FindWebSocketRequest>([](const FindWebSocketRequest& r) {
          // The metadata is written out again as JSON, so `null` shows as the word `null`, while
          // an absent home region shows as `none`.
          return opt(r.home_region) + "|" + json::dump_value(r.metadata);
        })},
       {"/test/session", decoding<IssueSessionRequest>([](const IssueSessionRequest& r) {
          return r.subject + "|" + std::to_string(r.expires_at_ms);
        })},
       {"/test/deployment", decoding<RegisterDeploymentRequest>([](const RegisterDeploymentRequest& r) {
          // Shows mostly whether a part is present, since a null part and a missing one have to
          // decode alike: both appear as `-`.
          return std::string(r.bundle ? "bundle" : "-") + "|" + (r.contract ? "contract" : "-") + "|" +
                 (r.local_source ? r.local_source->working_directory : "-") + "|" +
                 std::to_string(r.secret_refs.size());
        })}});

  // Two prefixes keep two failures apart: kData for valid JSON of the wrong shape, kSyntax for
  // text that is not one complete JSON value of the expected length.
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string kSyntax = "Failed to parse the request body as JSON: ";
  // For a 200 the text is the exact decoded form; for a 400 it is just the start of the message. A
  // JSON array is accepted in place of an object, with the fields in declared order and null for
  // an absent optional one. It must have every element: four of five is a data error, while a
  // sixth is reported as trailing characters. The integer 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer can hold.
  const struct {
    const char* route;
    std::string body;
    int status;
    std::string text;  // the decoded form, or the start of the error message
    // The default lets a row leave the type out. Types are compared without regard to case,
    // parameters such as the charset are ignored, and a `+json` suffix counts as JSON.
    std::string content_type = "application/json";
  } cases[] = {
      // Content types.
      {"invoke", R"({"requestId":"r1","method":"m","args":[]})", 400,
       "Expected request with `Content-Type: application/json`", "text/plain"},
      {"invoke", R"({"requestId":"r1","method":"m","args":[]})", 400,
       "Expected request with `Content-Type: application/json`", ""},
      {"invoke", R"({"requestId":"r1","method":"m","args":[]})", 200, "r1|none|m|2|none",
       "application/merge-patch+json"},
      {"invoke", R"({"requestId":"r1","method":"m","args":[]})", 200, "r1|none|m|2|none",
       "Application/JSON; charset=utf-8"},
      // Invocation bodies.
      {"invoke", R"({"requestId":"r1","method":"m","args":[]})", 200, "r1|none|m|2|none"},
      {"invoke", R"({"requestId":"r1","ownerEpoch":null,"method":"m","args":[],"homeRegion":null})", 200,
       "r1|none|m|2|none"},
      {"invoke", R"({"requestId":"r1","ownerEpoch":7,"method":"m","args":[1,"a"],"homeRegion":"eu"})", 200,
       "r1|7|m|7|eu"},
      {"invoke", R"({"requestId":"r1","method":"m","args":[],"extra":1})", 400,
       kData + "extra: unknown field `extra`, expected one of `requestId`, `ownerEpoch`, `method`, `args`, `homeRegion`"},
      {"invoke", R"({"requestId":"a","requestId":"b","method":"m","args":[]})", 400,
       kData + "duplicate field `requestId`"},
      {"invoke", R"({"method":"m"})", 400, kData + "missing field `requestId`"},
      {"invoke", R"({"requestId":"r1","args":[]})", 400, kData + "missing field `method`"},
      {"invoke", R"({"requestId":"r1","method":"m","args":{}})", 400, kData + "args: invalid type: map"},
      {"invoke", R"({"requestId":"r1","method":null,"args":[]})", 400, kData + "method: invalid type: null"},
      {"invoke", R"(["r1",null,"m",[],null])", 200, "r1|none|m|2|none"},
      {"invoke", R"(["r1",null,"m",[]])", 400,
       kData + "invalid length 4, expected struct InvokeRequest with 5 elements"},
      {"invoke", R"(["r1",null,"m",[],null,1])", 400, kSyntax + "trailing characters"},
      {"invoke", R"("r1")", 400, kData + "invalid type: string \"r1\", expected struct InvokeRequest"},
      {"invoke", R"({"requestId":"r1",)", 400, kSyntax},
      {"invoke", "", 400, kSyntax},
      // Socket effects.
      {"publish", R"({"ownerEpoch":1,"effects":[]})", 200, "1|0"},
      {"publish", R"({"ownerEpoch":-1,"effects":[]})", 400, kData + "ownerEpoch: invalid value: integer `-1`"},
      {"publish", R"({"ownerEpoch":1.0,"effects":[]})", 400, kData + "ownerEpoch: invalid type: floating point"},
      {"publish", R"({"effects":[]})", 400, kData + "missing field `ownerEpoch`"},
      {"publish", R"({"ownerEpoch":1})", 400, kData + "missing field `effects`"},
      {"publish", R"([1])", 400, kData + "invalid length 1, expected struct PublishRequest with 2 elements"},
      // Discovery.
      {"find-actor", "{}", 200, "none"},
      {"find-actor", R"({"homeRegion":null})", 200, "none"},
      {"find-actor", R"({"homeRegion":"eu"})", 200, "eu"},
      {"find-actor", R"({"homeregion":"eu"})", 400, kData + "homeregion: unknown field `homeregion`, expected `homeRegion`"},
      {"find-actor", "[]", 400, kData + "invalid length 0, expected struct FindActorRequest with 1 element"},
      {"find-actor", "1", 400, kData + "invalid type: integer `1`, expected struct FindActorRequest"},
      {"find-websocket", R"({"homeRegion":"x"})", 400, kData + "missing field `metadata`"},
      {"find-websocket", R"({"metadata":null})", 200, "none|null"},
      {"find-websocket", R"({"metadata":{"a":[1]},"homeRegion":"eu"})", 200, "eu|{\"a\":[1]}"},
      {"find-websocket", R"({"metadata":1,"x":2})", 400,
       kData + "x: unknown field `x`, expected `homeRegion` or `metadata`"},
      {"find-websocket", R"([null])", 400,
       kData + "invalid length 1, expected struct FindWebSocketRequest with 2 elements"},
      // Sessions.
      {"session", R"({"subject":"s","expiresAtMs":-5})", 200, "s|-5"},
      {"session", R"({"subject":"s","expiresAtMs":"5"})", 400, kData + "expiresAtMs: invalid type: string"},
      {"session", R"({"expiresAtMs":5})", 400, kData + "missing field `subject`"},
      {"session", R"({"subject":"s"})", 400, kData + "missing field `expiresAtMs`"},
      {"session", R"({"subject":"s","expiresAtMs":9223372036854775808})", 400,
       kData + "expiresAtMs: invalid value"},
      {"session", "true", 400, kData + "invalid type: boolean `true`, expected struct IssueSessionRequest"},
      // Deployments.
      {"deployment", "{}", 200, "-|-|-|0"},
      {"deployment", R"({"localSource":{"workingDirectory":"/w","actorEntrypoint":null},"secretRefs":["a"]})", 200,
       "-|-|/w|1"},
      {"deployment", R"({"bundle":null,"contract":{"actors":{}},"localSource":null})", 200, "-|contract|-|0"},
      {"deployment", R"({"bundle":{"bucket":"b","files":[{"path":"p"}]}})", 400,
       kData + "bundle.files[0]: missing field `object`"},
      {"deployment", R"({"image":"x"})", 400,
       kData + "image: unknown field `image`, expected one of `bundle`, `contract`, `localSource`, `secretRefs`"},
      {"deployment", "null", 400, kData + "invalid type: null, expected struct RegisterDeploymentRequest"},
  };
  for (const auto& c : cases) {
    const RawResponse r = served.post(std::string("/test/") + c.route, c.body, "", c.content_type);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.text) << c.route << " " << c.body;
      // The rest of the loop is for refusals; a decoded row has no error object to inspect.
      continue;
    }
    const auto reply = json::parse_value_or_discarded(r.body);
    // Stops the test before the reply is indexed, which needs a parsed object.
    ASSERT_FALSE(reply.is_discarded()) << r.body;
    EXPECT_EQ(reply["error"]["code"], "invalid_request") << c.route << " " << c.body;
    const std::string message = reply["error"]["message"];
    // Compared by prefix, because a message can go on after the expected text, for instance with a
    // line and column.
    EXPECT_TRUE(message.starts_with(c.text)) << c.route << " " << c.body << ": " << message;
  }
}

// Three outcomes are covered: refused from the headers, admitted and spooled to disk, and refused
// for the announced length. Client and server share this process, so the peak-memory figures
// include both sides.
TEST(PublicApi, LargeBodiesAreReadOnlyAfterTheCredential) {
  constexpr std::uint64_t kHundredMiB = 100ull << 20;
  constexpr std::uint64_t kFiftyMiB = 50ull << 20;
  const Served served(state_with(Secret(kKey)), {},
                      {{"/test/admin", guarded},
                       {"/test/decode", decoding<FindActorRequest>([](const FindActorRequest&) { return "read"; })}});
  const std::string json_type = "Content-Type: application/json\r\n";

  // A content type that is not JSON is refused before the body is read.
  {
    // Receives how many body bytes the client managed to send. A count below the full size shows
    // that the reply came before the upload was finished.
    std::uint64_t sent = 0;
    const RawResponse refused =
        testing::streaming_post(served.port(), "/test/decode", kHundredMiB, "Content-Type: text/plain\r\n", &sent);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              error_body("invalid_request", "Expected request with `Content-Type: application/json`"));
    EXPECT_LT(sent, kHundredMiB);
  }

  // Refused from the headers: nothing of the body is read.
  for (const std::string& target : {std::string("/test/admin"), kActorBase + "find-actor"}) {
    // The peak has to be reset first; otherwise a higher peak from earlier work would hide what
    // this request adds.
    ASSERT_TRUE(testing::reset_peak_resident());
    const std::uint64_t before = testing::peak_resident_bytes();
    std::uint64_t sent = 0;
    const RawResponse refused = testing::streaming_post(served.port(), target, kHundredMiB, json_type, &sent);
    const std::uint64_t after = testing::peak_resident_bytes();
    // The admin route refuses for the missing credential with 401. The public route answers 500
    // because this server was given no find_actor handler. Neither reply depends on the body.
    EXPECT_EQ(refused.status, target == "/test/admin" ? 401 : 500) << target << ": " << refused.body;
    EXPECT_LT(sent, kHundredMiB) << target;
    // A body held in memory would add about 100 MiB, far above the 32 MiB allowed here. The margin
    // leaves room for the socket buffers and the client's own data.
    EXPECT_LT(after - before, 32ull << 20) << target << ": peak grew from " << before << " to " << after;
  }

  // Admitted: read to the end into a file-backed spool, the memory staying
  // far below the body's size.
  ASSERT_TRUE(testing::reset_peak_resident());
  const std::uint64_t before = testing::peak_resident_bytes();
  std::uint64_t sent = 0;
  const RawResponse admitted = testing::streaming_post(
      served.port(), "/test/admin", kFiftyMiB, json_type + "Authorization: Bearer " + kKey + "\r\n", &sent);
  const std::uint64_t after = testing::peak_resident_bytes();
  // Here the whole body must have gone out, the opposite of the refusals above.
  EXPECT_EQ(sent, kFiftyMiB);
  ASSERT_EQ(admitted.status, 200) << admitted.body;
  // The size proves that nothing was lost on the way, and the flag that the bytes went to a file.
  EXPECT_EQ(json::parse_value(admitted.body), (nlohmann::json{{"size", kFiftyMiB}, {"spooledToFile", true}}));
  // The limit is 16 MiB for a 50 MiB body, so the test fails if the spool keeps the body in memory
  // as well.
  EXPECT_LT(after - before, 16ull << 20) << "peak grew from " << before << " to " << after;

  // Past the spool's cap: refused for its length as soon as it is announced.
  const RawResponse oversize = testing::streaming_post(
      served.port(), "/test/admin", (3ull << 30), json_type + "Authorization: Bearer " + kKey + "\r\n", &sent);
  EXPECT_EQ(oversize.status, 413);
  EXPECT_EQ(oversize.body,
            error_body("payload_too_large", "Failed to buffer the request body: length limit exceeded"));
  // The client could not finish sending, so the refusal did not wait for the bytes to be counted.
  EXPECT_LT(sent, 3ull << 30);
}

// Every "$ref" of the document names a node that exists.
void collect_refs(const YAML::Node& node, std::vector<std::string>& refs) {
  // Walks maps and sequences to any depth and appends to `refs`; a scalar ends the branch.
  // Duplicates are kept, so the caller's count is of uses and not of distinct targets.
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (entry.first.as<std::string>() == "$ref") refs.push_back(entry.second.as<std::string>());
      collect_refs(entry.second, refs);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) collect_refs(item, refs);
  }
}

TEST(PublicApi, OpenApiDocument) {
  // Parses the same text that `/openapi.yaml` serves, without a server.
  const YAML::Node document = YAML::Load(std::string(openapi_text()));
  EXPECT_EQ(document["openapi"].as<std::string>(), "3.1.0");
  EXPECT_EQ(document["info"]["title"].as<std::string>(), "ostrel HTTP API");
  EXPECT_EQ(document["info"]["version"].as<std::string>(), "1");
  EXPECT_EQ(document["servers"][0]["url"].as<std::string>(), "http://127.0.0.1:7100");

  // Comparing whole sets catches an unexpected tag as well as a missing one, whatever their order
  // in the document. The security schemes are compared in the same way.
  std::set<std::string> tags;
  for (const auto& tag : document["tags"]) tags.insert(tag["name"].as<std::string>());
  EXPECT_EQ(tags, (std::set<std::string>{"Discovery", "Deployments", "Actors", "Observability", "WebSockets",
                                         "Sessions"}));
  std::set<std::string> schemes;
  for (const auto& scheme : document["components"]["securitySchemes"]) schemes.insert(scheme.first.as<std::string>());
  EXPECT_EQ(schemes, (std::set<std::string>{"ApiKey", "ActorTicket", "ActorSession", "SocketTicket"}));
  // The parameter has to be called `key`, as in the `/v1/socket?key=` URLs that find-websocket
  // hands out.
  EXPECT_EQ(document["components"]["securitySchemes"]["SocketTicket"]["name"].as<std::string>(), "key");

  // Operation IDs by path and method, webhooks included.
  std::map<std::string, std::string> operations;
  // Collects operations under their ID, as `method path`. For example, `get` under `/healthz` is
  // stored as getHealth with the value `get /healthz`.
  const auto add_operations = [&](const YAML::Node& entries) {
    for (const auto& entry : entries) {
      for (const auto& method : entry.second) {
        // A path entry may hold more than methods, such as a shared list of parameters. Anything
        // that is not a map with an operationId is passed over.
        if (method.second.IsMap() && method.second["operationId"]) {
          const std::string id = method.second["operationId"].as<std::string>();
          // emplace does not overwrite, so a repeated ID is reported here instead of silently
          // replacing the first operation.
          EXPECT_TRUE(operations.emplace(id, method.first.as<std::string>() + " " + entry.first.as<std::string>())
                          .second)
              << "operation ID used twice: " << id;
        }
      }
    }
  };
  add_operations(document["paths"]);
  // Webhooks are keyed by name and not by path, hence `post socketMessage` in the expected map.
  add_operations(document["webhooks"]);
  const std::string actor = "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/";
  const std::string observe = "/v1/projects/{project_id}/observe/";
  // The full list of operations. A route added to the document, removed from it or renamed has to
  // be changed here too.
  const std::map<std::string, std::string> expected = {
      {"getOpenApi", "get /openapi.yaml"},
      {"getHealth", "get /healthz"},
      {"registerDeployment", "put /v1/projects/{project_id}/deployment"},
      {"getDeployment", "get /v1/projects/{project_id}/deployment"},
      {"deleteDeployment", "delete /v1/projects/{project_id}/deployment"},
      {"getContract", "get /v1/projects/{project_id}/deployment/contract"},
      {"issueActorSession", "post /v1/projects/{project_id}/sessions"},
      {"findActor", "post " + actor + "find-actor"},
      {"invokeActor", "post " + actor + "invoke"},
      {"publishActorSocketEffects", "post " + actor + "socket-effects"},
      {"findWebSocket", "post " + actor + "find-websocket"},
      {"getActorInventory", "get " + observe + "actors"},
      {"streamActorInventory", "get " + observe + "events"},
      {"getActorState", "get " + observe + "state"},
      {"listActorStateHistory", "get " + observe + "state/history"},
      {"listRequestHistory", "get " + observe + "requests"},
      {"getObserverMetrics", "get " + observe + "metrics"},
      {"listQueueWaits", "get " + observe + "queue-waits"},
      {"listWebSocketSessions", "get " + observe + "websockets"},
      {"streamRequestHistory", "get " + observe + "requests/events"},
      {"openWebSocket", "get /v1/socket"},
      {"receiveSocketMessageEvent", "post socketMessage"},
  };
  EXPECT_EQ(operations, expected);

  const YAML::Node parameters = document["components"]["parameters"];
  // The 64 agrees with the sessions endpoint, which refuses a project ID of 65 bytes.
  EXPECT_EQ(parameters["ProjectId"]["schema"]["pattern"].as<std::string>(), "^[A-Za-z0-9._-]{1,64}$");
  EXPECT_EQ(parameters["ActorName"]["schema"]["pattern"].as<std::string>(), "^[A-Za-z0-9._-]{1,48}$");
  EXPECT_EQ(parameters["ActorId"]["schema"]["pattern"].as<std::string>(), "^[A-Za-z0-9._-]{1,128}$");
  EXPECT_EQ(document["components"]["headers"]["NoStore"]["schema"]["const"].as<std::string>(), "no-store");
  for (const char* response :
       {"InvalidRequest", "Unauthenticated", "NotFound", "Conflict", "PayloadTooLarge", "Internal", "Unavailable"}) {
    EXPECT_EQ(document["components"]["responses"][response]["content"]["application/json"]["schema"]["$ref"]
                  .as<std::string>(),
              "#/components/schemas/Error")
        << response;
  }

  std::vector<std::string> refs;
  collect_refs(document, refs);
  // Guards against a walk that finds nothing, which would let the loop below pass without checking
  // a single reference.
  EXPECT_GT(refs.size(), 50u);
  for (const std::string& ref : refs) {
    // Just references within the document are accepted; one to another file would fail here.
    ASSERT_TRUE(ref.starts_with("#/")) << ref;
    // A fresh copy is needed for each reference. Assigning to a YAML::Node changes the node it
    // refers to, so the descent below would otherwise overwrite the document's root and spoil the
    // later lookups.
    YAML::Node node = YAML::Clone(document);
    std::size_t start = 2;
    // Descends one segment at a time, starting after `#/`. For `#/components/schemas/Error` the
    // parts are `components` from 2 to the slash at 12, `schemas` from 13 to the slash at 20, and
    // `Error` from 21 to the end, where no slash is found and the loop ends.
    while (start <= ref.size()) {
      const std::size_t slash = ref.find('/', start);
      const std::string part = ref.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      node = node[part];
      // Checked after every step, so a reference with a wrong middle segment fails there and is
      // reported with its full text.
      ASSERT_TRUE(node.IsDefined()) << "unresolved " << ref;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
}

}  // namespace public_api_test
}  // namespace
}  // namespace ostrel::control_plane::public_api
