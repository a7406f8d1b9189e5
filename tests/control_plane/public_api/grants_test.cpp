// The endpoints that hand out credentials: find-websocket (a socket ticket
// on the gateway's WebSocket URL) and sessions (an actor session token),
// through the public router on loopback.
#include "control_plane/public_api/grants.hpp"

#include <gtest/gtest.h>

#include "../contract_documents.hpp"
#include "control_plane/invocation/publish_fixture.hpp"
#include "json/text.hpp"

namespace ostrel::control_plane::invocation::publish {
namespace {

// No contract has to be deployed for this target to be granted: the tests below that only call
// start() still expect 200 for it. Once a contract is deployed, the actor name has to be one that
// it declares.
const std::string kFind = "/v1/projects/proj/actors/Room/a1/find-websocket";
const std::string kAdmin = std::string("Bearer ") + kKey;

// Metadata whose compact JSON text is `bytes` long: a string.
std::string metadata_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'm') + "\""; }

// Both arguments are pasted in unescaped. The metadata has to be complete JSON text already, so a
// string brings its own quotes and `null` is passed as the word. Without a home region the key is
// left out instead of being sent as null.
std::string find_body(const std::string& metadata, std::optional<std::string> home_region = std::nullopt) {
  return home_region ? R"({"homeRegion":")" + *home_region + R"(","metadata":)" + metadata + "}"
                     : R"({"metadata":)" + metadata + "}";
}

// Some rows break two rules at once, and the expected reply shows which check runs first. The body
// `{` without a credential gives 401, so the credential precedes parsing. `Europe-West` with the
// name `R%40om` gives the region error, so the region precedes the actor key.
TEST_F(PublishTest, FindWebSocketChecksInOrder) {
  start();
  // A genuine, unexpired token, so its refusal below comes from its kind and not from its age or
  // form.
  auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 60000);
  ASSERT_TRUE(session) << session.error().to_string();
  // The limits are tested on both sides: 16384 bytes and 123 levels pass, 16385 and 124 do not.
  // Column 18 in the missing-field message is the closing brace of the 18-byte body
  // `{"homeRegion":"x"}`.
  const struct {
    std::string name;
    std::string target;
    std::string authorization;
    std::string body;
    int status;
    std::string reply;  // empty: 200
  } cases[] = {
      {"no credential, bad body", kFind, "", "{", 401,
       error_of("unauthenticated", "admin credential was rejected")},
      {"an actor session is refused", kFind, "Bearer " + session->token, find_body("null"), 401,
       error_of("unauthenticated", "admin credential was rejected")},
      {"bad body", kFind, kAdmin, R"({"homeRegion":"x"})", 400,
       error_of("invalid_request",
                "Failed to deserialize the JSON body into the target type: missing field `metadata` at line "
                "1 column 18")},
      {"an upper-case home region before the key", "/v1/projects/proj/actors/R%40om/a1/find-websocket",
       kAdmin, find_body("null", "Europe-West"), 400,
       error_of("invalid_request", "sandbox region is invalid")},
      {"an invalid actor key", "/v1/projects/proj/actors/R%40om/a1/find-websocket", kAdmin, find_body("null"),
       400,
       error_of("invalid_request", "actor name may contain only ASCII letters, digits, '.', '-', and '_'")},
      {"metadata of 16385 bytes", kFind, kAdmin, find_body(metadata_of(16385)), 400,
       error_of("invalid_request", "socket metadata exceeds 16384 bytes")},
      {"metadata of 16384 bytes", kFind, kAdmin, find_body(metadata_of(16384)), 200, ""},
      {"metadata nested 124 levels", kFind, kAdmin, find_body(std::string(124, '[') + std::string(124, ']')), 400,
       error_of("invalid_request", "socket metadata exceeds 123 levels of nesting")},
      {"metadata nested 123 levels", kFind, kAdmin, find_body(std::string(123, '[') + std::string(123, ']')), 200,
       ""},
      {"metadata null", kFind, kAdmin, find_body("null"), 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = post(c.target, c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A granted row is checked by status alone, because its body carries a ticket URL.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
}

// The region comes from the request first, then from the configuration, then from the default
// north-america-central. The ticket URL follows the gateway route: http becomes ws, https becomes
// wss, the port is kept and a trailing slash does not double the one before `v1`.
TEST_F(PublishTest, FindWebSocketGrantsATicketOnTheGatewaysRoute) {
  const struct {
    std::string name;
    std::optional<std::string> configured_region;
    std::optional<std::string> home_region;
    std::string gateway_route;
    std::string region;
    std::string url_start;
  } cases[] = {
      {"no region anywhere", std::nullopt, std::nullopt, "http://gateway.test", "north-america-central",
       "ws://gateway.test/v1/socket?key="},
      {"the configured region", "europe-west", std::nullopt, "https://gateway.test:8443/", "europe-west",
       "wss://gateway.test:8443/v1/socket?key="},
      {"the home region first", "europe-west", "asia-southeast", "https://gateway.test", "asia-southeast",
       "wss://gateway.test/v1/socket?key="},
  };
  for (const auto& c : cases) {
    // The region and the gateway route are set before start(), and each row runs its own server
    // with them.
    region_ = c.configured_region;
    gateway_route_ = c.gateway_route;
    start();
    const auto r = post(kFind, find_body(R"({"user":"u1"})", c.home_region), kAdmin);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    // The ordered parse keeps the keys as they were sent, so the comparison of `keys` covers their
    // order as well as missing or extra ones.
    const auto grant = json::parse_ordered(r.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : grant.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"connectByMs", "homeRegion", "websocketUrl"})) << c.name;
    EXPECT_EQ(grant["homeRegion"], c.region) << c.name;
    // The ticket has to be used within 60000 ms, one minute, of the test clock's time.
    EXPECT_EQ(grant["connectByMs"], kNowMs + 60000) << c.name;
    EXPECT_TRUE(grant["websocketUrl"].get<std::string>().starts_with(c.url_start)) << c.name << ": " << grant;
    // The order matters: stop the server, wait until serving has ended, and only then destroy it.
    // The next row's start() needs the fixture free again.
    server_->stop();
    served_.wait();
    server_.reset();
  }
}

TEST_F(PublishTest, FindWebSocketWithoutASecretOrAGateway) {
  // Without an API secret no credential is needed; without a gateway a
  // request that passes every check is refused last.
  gateway_route_.reset();
  start(std::nullopt);
  // `%20` decodes to an actor ID of one space. The 400 shows that the key is checked before the
  // absent gateway is noticed.
  const auto invalid = post("/v1/projects/proj/actors/Room/%20/find-websocket", find_body("null"), "");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  const auto r = post(kFind, find_body("null"), "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_of("internal", "socket gateway is not configured"));
}

TEST_F(PublishTest, FindWebSocketForAnActorTheContractDoesNotDeclareIsNotFound) {
  // No ticket is issued for a socket that no deployed code would serve.
  start();
  deploy("proj", contracts::contract_documents::kBase);  // its one actor is Room
  // `room` differs from the declared `Room` only in case, so names are matched exactly.
  for (const std::string name : {"Nope", "room"}) {
    const auto r = post("/v1/projects/proj/actors/" + name + "/a1/find-websocket", find_body("null"), kAdmin);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, error_of("not_found", "actor not found")) << name;
  }
  // The declared actor still gets its ticket, so the 404s above come from the names and not from
  // the deployment.
  EXPECT_EQ(post(kFind, find_body("null"), kAdmin).status, 200);
}

// ---- sessions -------------------------------------------------------------

const std::string kSessions = "/v1/projects/proj/sessions";

// The subject goes in unescaped, so it must not contain quotes or backslashes. The deadline is an
// absolute time in milliseconds.
std::string session_body(const std::string& subject, std::int64_t expires_at_ms) {
  return R"({"subject":")" + subject + R"(","expiresAtMs":)" + std::to_string(expires_at_ms) + "}";
}

// Issuing sessions is stricter than find-websocket: with no API secret configured, find-websocket
// needs no credential, while this endpoint refuses every header tried here, even the otherwise
// valid admin one.
TEST_F(PublishTest, SessionsWithoutAnApiKeyAreRefused) {
  start(std::nullopt);
  // With a deployment in place, a missing one cannot be the cause of the refusal.
  deploy("proj");
  for (const std::string& authorization : {std::string(""), kAdmin, std::string("Bearer anything")}) {
    const auto r = post(kSessions, session_body("user-1", 1'000'010'900), authorization);
    EXPECT_EQ(r.status, 401) << authorization;
    EXPECT_EQ(r.body, error_of("unauthenticated", "administrative credential is required"));
  }
}

TEST_F(PublishTest, SessionsCheckInOrder) {
  // A fixed clock makes the absolute deadlines below meaningful: 1'000'010'900 lies 10.9 seconds
  // ahead and 999'000'000 lies 1000 seconds back.
  admin_now_ms_ = 1'000'000'000;
  start();
  const std::string long_project(65, 'p');
  // The body `{` is sent with a wrong key and with bad project IDs, so the credential and then the
  // ID are judged before the body. Nothing is deployed in this test, so the subject and lifetime
  // errors also show that those checks come before the deployment lookup.
  const struct {
    std::string name;
    std::string target;
    std::string authorization;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"a wrong key, bad body", kSessions, "Bearer wrong", "{", 401,
       error_of("unauthenticated", "administrative credential is required")},
      {"an invalid project ID, bad body", "/v1/projects/bad%21/sessions", kAdmin, "{", 400,
       error_of("invalid_request", "project ID contains unsupported characters")},
      {"a project ID of 65 bytes", "/v1/projects/" + long_project + "/sessions", kAdmin, "{", 400,
       error_of("invalid_request", "project ID must be at most 64 bytes")},
      {"bad body", kSessions, kAdmin, R"({"subject":"u"})", 400,
       error_of("invalid_request",
                "Failed to deserialize the JSON body into the target type: missing field `expiresAtMs` at "
                "line 1 column 15")},
      {"a subject of 129 bytes", kSessions, kAdmin, session_body(std::string(129, 's'), 1'000'010'900), 400,
       error_of("invalid_request", "invalid actor session identity")},
      {"a deadline in the past", kSessions, kAdmin, session_body("user-1", 999'000'000), 400,
       error_of("invalid_request", "invalid actor session lifetime")},
      {"no deployment", kSessions, kAdmin, session_body("user-1", 1'000'010'900), 404,
       error_of("not_found", "project deployment not found")},
  };
  for (const auto& c : cases) {
    const auto r = post(c.target, c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

// A deployment store that cannot be read.
class UnreadableRegistry final : public admin::AdminRegistry {
 public:
  asio::awaitable<Result<std::unique_ptr<admin::DeploymentUpdate>>> lock_deployment(std::string) override {
    co_return fail("deployment store is unreachable");
  }
  asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string) override {
    co_return fail("deployment store is unreachable");
  }
  asio::awaitable<Result<std::optional<admin::HostLaunchSpec>>> launch_spec(std::string) override {
    // The error has two layers, `connection refused` inside and the store message outside. The
    // test below expects a reply with the outer text alone.
    co_return fail(Error("connection refused").context("deployment store is unreachable"));
  }
  asio::awaitable<Result<std::vector<admin::HostLaunchSpec>>> launch_specs() override {
    co_return fail("deployment store is unreachable");
  }
};

TEST_F(PublishTest, SessionsFailWhenTheDeploymentStoreFails) {
  admin_now_ms_ = 1'000'000'000;
  // The failing registry has to be in place before start() for the server to use it.
  admin_registry_ = std::make_shared<UnreadableRegistry>();
  start();
  // The same request gets 404 when nothing is deployed. A store that fails must give 500 instead,
  // so that an outage does not look like a missing project.
  const auto r = post(kSessions, session_body("user-1", 1'000'010'900), kAdmin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_of("internal", "deployment store is unreachable"));
}

TEST_F(PublishTest, SessionsIssueATokenForTheProject) {
  admin_now_ms_ = 1'000'000'000;
  start();
  deploy("proj");
  // The first deadline is rounded down to a whole second, from 1'000'010'900 to 1'000'010'000. The
  // second asks for three hours and is cut to 300'000 ms, five minutes after the fixed clock.
  const struct {
    std::int64_t deadline_ms;
    std::int64_t expires_at_ms;
  } cases[] = {{1'000'010'900, 1'000'010'000}, {1'000'000'000 + 3 * 3600 * 1000, 1'000'300'000}};
  for (const auto& c : cases) {
    const auto r = post(kSessions, session_body("user-1", c.deadline_ms), kAdmin);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    const auto reply = json::parse_ordered(r.body);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.begin().key(), "expiresAtMs");
    EXPECT_EQ(reply["expiresAtMs"], c.expires_at_ms);
    const std::string token = reply["token"];
    // Rebuilding the reply around its own token pins the exact bytes: key order, no spaces and
    // nothing else in the body.
    EXPECT_EQ(r.body,
              R"({"expiresAtMs":)" + std::to_string(c.expires_at_ms) + R"(,"token":")" + token + R"("})");
    // The token is a session of this project, and of no other.
    auto principal = admin_->authorize_discovery("Bearer " + token, "proj");
    ASSERT_TRUE(principal) << principal.error().to_string();
    EXPECT_TRUE(std::holds_alternative<session::ActorSession>(*principal));
    EXPECT_FALSE(admin_->authorize_discovery("Bearer " + token, "other"));
  }
}

}  // namespace
}  // namespace ostrel::control_plane::invocation::publish
