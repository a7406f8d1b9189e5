// The observe routes: the access check of `router`, the common front of the
// pages, and the routes merged into the public router on one listener.
#include "control_plane/inspection/router.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "control_plane/inspection/observe_fixture.hpp"
#include "control_plane/public_api.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "support/raw_client.hpp"

namespace ostrel::control_plane::inspection {
namespace {
namespace router_test {

using observe_testing::answer;
using observe_testing::answer_head;
using observe_testing::error_body;
using observe_testing::make_admin;
using observe_testing::make_inspector;
using observe_testing::observe_get;

// The one credential the keyed routers accept. The cases below build their near misses from it.
const std::string kKey = "observe-key";
const std::string kMetrics = "/v1/projects/proj/observe/metrics";

ActorInspector default_inspector() {
  return make_inspector(request_traces::persistence::sqlite::default_trace_store());
}

// Sends the same headers to a router with a key and to one without. The first must accept only the
// exact header, the second must answer 200 to all of them, so a refusal can only come from the key
// comparison.
TEST(ObserveAccess, TheKeyIsAskedOnlyWhenOneIsConfigured) {
  const http::Router keyed = router(default_inspector(), make_admin(Secret(kKey))).value();
  const http::Router open = router(default_inspector(), make_admin(std::nullopt)).value();
  testing::TaskRunner runner;

  // Apart from the missing, empty and wholly different headers, a rejected row differs from the
  // accepted one by a single change of case, space or byte. That pins the comparison as exact,
  // with no trimming and no case folding of the scheme.
  const struct {
    const char* name;
    std::optional<std::string> authorization;
    bool accepted_with_key;
  } cases[] = {
      {"the key", "Bearer " + kKey, true},
      {"no header", std::nullopt, false},
      {"empty header", "", false},
      {"lower-case scheme", "bearer " + kKey, false},
      {"two spaces", "Bearer  " + kKey, false},
      {"trailing space", "Bearer " + kKey + " ", false},
      {"leading space", " Bearer " + kKey, false},
      {"byte above 0x7E", "Bearer " + kKey + "\x80", false},
      {"DEL byte", "Bearer " + kKey + "\x7F", false},
      {"another key", "Bearer other-key", false},
      {"another scheme", "Basic " + kKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response with_key = answer(runner, keyed, observe_get(kMetrics, c.authorization));
    // The no-store header belongs to the admitted page alone. The 401 is a JSON error and must
    // come without it.
    if (c.accepted_with_key) {
      EXPECT_EQ(with_key.status, 200) << with_key.body;
      EXPECT_EQ(with_key.headers.get("cache-control"), "no-store");
    } else {
      EXPECT_EQ(with_key.status, 401);
      EXPECT_EQ(with_key.body, error_body("unauthenticated", "admin credential was rejected"));
      EXPECT_EQ(with_key.headers.get("content-type"), "application/json");
      EXPECT_FALSE(with_key.headers.contains("cache-control"));
    }
    // Without a key every credential passes.
    EXPECT_EQ(answer(runner, open, observe_get(kMetrics, c.authorization)).status, 200);
  }
}

// Walks the nine routes with no credential, with the key, and with the key but the wrong method.
// The event routes stream without end, so the GET replies are taken with answer_head, which drops
// the body.
TEST(ObserveAccess, EveryRouteIsGuarded) {
  const http::Router keyed = router(default_inspector(), make_admin(Secret(kKey))).value();
  testing::TaskRunner runner;
  // The two state routes answer 500 because make_inspector passes a null state reader. That still
  // proves the point here: the request got past the access check, which would have answered 401.
  const struct {
    const char* route;
    int status;  // admitted, with an inspector that has no state reader
  } routes[] = {
      {"state?actorName=a&actorId=b", 500},
      {"state/history?actorName=a&actorId=b", 500},
      {"actors", 200},
      {"events", 200},
      {"requests", 200},
      {"metrics", 200},
      {"queue-waits", 200},
      {"websockets", 200},
      {"requests/events", 200},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    const std::string target = std::string("/v1/projects/proj/observe/") + r.route;
    EXPECT_EQ(answer_head(runner, keyed, observe_get(target)).status, 401);
    const http::Response admitted = answer_head(runner, keyed, observe_get(target, "Bearer " + kKey));
    EXPECT_EQ(admitted.status, r.status) << admitted.body;
    // Only GET is routed.
    http::Request post = observe_get(target, "Bearer " + kKey);
    post.method = "POST";
    // The right key is sent along, so the 405 comes from the method and cannot be mistaken for a
    // refused credential.
    EXPECT_EQ(answer(runner, keyed, std::move(post)).status, 405);
  }
}

// The API's document names exactly the routes the router serves.
TEST(ObserveRouter, MatchesTheApiDocument) {
  const http::Router routes = router(default_inspector(), make_admin(std::nullopt)).value();
  const std::string prefix = "/v1/projects/{project_id}/observe/";
  int documented = 0;
  // Paths outside the observe prefix are skipped, since the document describes the whole public
  // API.
  for (const auto& entry : YAML::Load(std::string(public_api::openapi_text()))["paths"]) {
    const std::string path = entry.first.as<std::string>();
    if (!path.starts_with(prefix)) continue;
    SCOPED_TRACE(path);
    ++documented;
    EXPECT_TRUE(entry.second["get"].IsMap());
    // Puts a real project in place of the template: "/v1/projects/{project_id}/observe/metrics" is
    // matched as "/v1/projects/proj/observe/metrics".
    const std::string concrete = "/v1/projects/proj/observe/" + path.substr(prefix.size());
    EXPECT_EQ(routes.match("GET", concrete).outcome, http::Router::Match::Outcome::found);
  }
  // The loop alone would pass if no path had the prefix. The count rules that out and must change
  // together with the route list in EveryRouteIsGuarded.
  EXPECT_EQ(documented, 9);
}

// Pins which error wins when a request has several. A row with both a bad project ID and a
// reversed time range must report the ID, and one with an unreadable query must report the query
// even though its project ID is too long.
TEST(ObserveFront, PathThenQueryThenProjectIdThenTheRecord) {
  const http::Router routes = router(default_inspector(), make_admin(std::nullopt)).value();
  testing::TaskRunner runner;
  // One byte over the limit of 64, so it fails on length while its characters are all allowed.
  const std::string long_project(65, 'p');
  const std::string longest_project =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012345678._-";  // 64 bytes, every allowed kind
  // Guards the literal above: 26 + 26 letters, 9 digits and 3 marks make 64. A typo there would
  // otherwise move the test off the boundary unnoticed.
  ASSERT_EQ(longest_project.size(), 64u);
  const std::string too_long = "project ID must be at most 64 bytes";
  const std::string unsupported = "project ID contains unsupported characters";

  const struct {
    std::string project;
    std::string query;
    int status;
    std::string message;  // for a 400: the error's message; a query rejection when it ends with ": "
  } cases[] = {
      {long_project, "", 400, too_long},
      // The record's own checks come after the project ID.
      {long_project, "fromMs=5&toMs=4", 400, too_long},
      {"my%20app", "fromMs=5&toMs=4", 400, unsupported},
      {"caf%C3%A9", "", 400, unsupported},
      // A query string that cannot be read is refused before the project ID.
      {long_project, "fromMs=five", 400, "Failed to deserialize query string: "},
      {long_project, "unknown=1", 400, "Failed to deserialize query string: "},
      {long_project, "fromMs=1&fromMs=2", 400, "Failed to deserialize query string: "},
      {longest_project, "", 200, ""},
      {"proj", "fromMs=5&toMs=4", 400, "fromMs must not exceed toMs"},
  };
  // These four pages share the same checks, so the same rows and messages hold for all of them.
  for (const char* page : {"requests", "metrics", "queue-waits", "websockets"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(page) + " " + c.project + "?" + c.query);
      std::string target = "/v1/projects/" + c.project + "/observe/" + page;
      if (!c.query.empty()) target += "?" + c.query;
      const http::Response reply = answer(runner, routes, observe_get(target));
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status == 200) {
        EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
        continue;
      }
      EXPECT_FALSE(reply.headers.contains("cache-control"));
      // A trailing ": " marks a message whose remainder comes from the query parser. Only the
      // fixed beginning is compared then; other messages must match the whole body.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(reply.body.starts_with(R"({"error":{"code":"invalid_request","message":")" + c.message))
            << reply.body;
      } else {
        EXPECT_EQ(reply.body, error_body("invalid_request", c.message));
      }
    }
  }
}

TEST(ObserveFront, AnUnreadablePathGetsThePlainTextRejection) {
  const http::Router routes = router(default_inspector(), make_admin(std::nullopt)).value();
  testing::TaskRunner runner;
  // %FF decodes to a byte that cannot occur in UTF-8, so the path fails before any project ID
  // exists to check. That is why the reply is plain text and not the JSON error.
  const http::Response reply = answer(runner, routes, observe_get("/v1/projects/%FF/observe/metrics"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.headers.get("content-type")->starts_with("text/plain"));
  EXPECT_FALSE(reply.headers.contains("cache-control"));
}

// Goes through a real listener, unlike the tests above that call the router directly, to show that
// the public routes and the observe routes answer side by side and that the key check survives the
// merge.
TEST(ObserveRouter, SharesThePublicListener) {
  // The same admin service backs the public API and the observe routes, so both hold the same key.
  const auto admin = make_admin(Secret(kKey));
  public_api::ApiState state;
  state.admin = admin;
  public_api::MergedRouters merged;
  merged.observe = router(default_inspector(), admin).value();
  testing::LoopbackHost server(public_api::router(state, {}, std::move(merged)).value());
  const auto get = [&](const std::string& target, const std::string& authorization = "") {
    // Connection: close asks the server to end the connection after its reply, so one exchange
    // carries one response. The blank line that ends the head is added after the optional
    // Authorization line.
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
    return testing::raw_exchange(server.port(), head + "\r\n");
  };

  EXPECT_EQ(get("/healthz").body, "ok");
  const testing::RawResponse refused = get(kMetrics);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("cache-control"), "");
  const testing::RawResponse page = get(kMetrics + "?fromMs=0", "Bearer " + kKey);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // The store is empty, so the count is 0 and the ratios and percentiles are null, not 0.
  EXPECT_EQ(page.body,
            R"({"total":{"actorName":"","count":0,"success":null,"p95":null,"queueP95":null},"classes":[]})");
  // The observe routes cannot be merged a second time.
  public_api::MergedRouters twice;
  twice.contract = router(default_inspector(), admin).value();
  twice.observe = router(default_inspector(), admin).value();
  // The same paths sit in two slots of the merge, so building the router must fail and not let one
  // set shadow the other.
  EXPECT_FALSE(public_api::router(state, {}, std::move(twice)));
}

}  // namespace router_test
}  // namespace
}  // namespace ostrel::control_plane::inspection
