// POST ".../invoke" on both paths, and forward_invocation's outcome rules.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control_plane/invocation/invoke.hpp"
#include "json/text.hpp"
#include "proxy_fixture.hpp"
#include "support/fake_gcs.hpp"

namespace ostrel::control_plane::invocation::proxy {
namespace {

using testing::FakeSandboxProvider;

// The object's keys are out of order on purpose: arguments must reach the host as b, a, while
// members of the outcome are sorted.
constexpr char kCall[] = R"({"requestId":"r1","method":"rename","args":[1,{"b":1,"a":2}]})";

// A body with ownerEpoch, together with a target's token, takes the ticket path. ticket_call(7)
// gives {"requestId":"r1","ownerEpoch":7,"method":"rename","args":[]}.
std::string ticket_call(std::uint64_t epoch) {
  return R"({"requestId":"r1","ownerEpoch":)" + std::to_string(epoch) + R"(,"method":"rename","args":[]})";
}

class InvokeTest : public ProxyTest {
 protected:
  // With its defaults this is a valid discovery call carrying the API key. The path must end in a
  // slash, since "invoke" is appended directly.
  testing::RawResponse invoke(const std::string& body = kCall,
                              const std::string& authorization = std::string("Bearer ") + kKey,
                              const std::string& content_type = "application/json",
                              const std::string& path = actor_path()) {
    return post(path + "invoke", body, authorization, content_type);
  }
  // A target for the actor's live owner, found through find-actor.
  nlohmann::json target() {
    // Placements need a live owner before this is called if the test relies on a particular epoch.
    // The status is only an EXPECT, so a refusal is reported and its body is still returned.
    const testing::RawResponse r = post(actor_path() + "find-actor", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  static std::string bearer(const nlohmann::json& target) { return "Bearer " + target["token"].get<std::string>(); }
};

TEST_F(InvokeTest, ARejectedCredentialIsAnsweredBeforeTheBodyIsRead) {
  start();
  deploy(spec());
  constexpr std::uint64_t kHundredMiB = 100ull << 20;
  // No header at all, a wrong key, and the right key under a lower-case scheme, which is also
  // refused.
  for (const std::string& authorization : {std::string(), std::string("Bearer wrong"), std::string("bearer ") + kKey}) {
    // The peak is reset in each round, so that an earlier round's growth can't hide or inflate
    // this one's.
    ASSERT_TRUE(testing::reset_peak_resident());
    const std::uint64_t before = testing::peak_resident_bytes();
    std::uint64_t sent = 0;
    const std::string header = authorization.empty() ? "" : "Authorization: " + authorization + "\r\n";
    const testing::RawResponse refused = testing::streaming_post(
        port_, actor_path() + "invoke", kHundredMiB, "Content-Type: application/json\r\n" + header, &sent);
    const std::uint64_t after = testing::peak_resident_bytes();
    EXPECT_EQ(refused.status, 401) << authorization;
    EXPECT_EQ(parsed(refused), error_of("unauthenticated", "actor invocation credential was rejected"));
    // The answer came before the whole 100 MiB was sent, and memory may grow by less than 32 MiB,
    // so the body can't have been buffered first.
    EXPECT_LT(sent, kHundredMiB);
    EXPECT_LT(after - before, 32ull << 20) << "peak grew from " << before << " to " << after;
  }
  // Malformed, with and without an accepted credential.
  EXPECT_EQ(invoke("{", "Bearer wrong").status, 401);
  // The same malformed body gives 401 with a wrong key and 400 with the right one, which shows the
  // credential is checked first.
  EXPECT_EQ(invoke("{").status, 400);
  EXPECT_TRUE(calls().empty());
}

TEST_F(InvokeTest, BodyAndRequestChecksComeAfterTheCredential) {
  start();
  deploy(spec());
  struct Case {
    std::string body;
    std::string content_type;
    std::string message;
  };
  // One byte over the limit of 255.
  const std::string long_id(256, 'r');
  const Case cases[] = {
      {kCall, "text/plain", "Expected request with `Content-Type: application/json`"},
      {R"({"requestId":"","method":"rename","args":[]})", "application/json", "request ID must not be empty"},
      {R"({"requestId":")" + long_id + R"(","method":"rename","args":[]})", "application/json",
       "request ID must be at most 255 bytes"},
      {R"({"requestId":"r","method":"re name","args":[]})", "application/json",
       "actor method may contain only ASCII letters, digits, '.', '-', and '_'"},
  };
  for (const Case& c : cases) {
    // Each faulty request is sent twice. With the wrong key its fault must stay hidden behind the
    // 401; with the right key the fault itself is reported.
    EXPECT_EQ(invoke(c.body, "Bearer wrong", c.content_type).status, 401) << c.body;
    const testing::RawResponse r = invoke(c.body, std::string("Bearer ") + kKey, c.content_type);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(parsed(r), error_of("invalid_request", c.message));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(InvokeTest, WithoutASecretEveryCredentialIsAdmittedButTheBodyStillChecked) {
  start(std::nullopt);
  deploy(spec());
  // An empty credential is admitted here, so the content type is the first thing left to refuse.
  const testing::RawResponse plain = invoke(kCall, "", "text/plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(parsed(plain), error_of("invalid_request", "Expected request with `Content-Type: application/json`"));
  const testing::RawResponse ran = invoke(kCall, "");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(parsed(ran)["outcome"], (nlohmann::json{{"result", "ok"}, {"type", "completed"}}));
}

TEST_F(InvokeTest, DiscoveryForwardsOneCallWithTheHostBodyInKeyOrder) {
  start();
  deploy(spec());
  // The members are deliberately unsorted, so that the reply's key order can be told apart from
  // the host's.
  set_default_reply({200, R"({"type":"completed","result":null,"metadata":{"z":1,"a":[true]}})"});
  const testing::RawResponse r = invoke();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const nlohmann::json reply = parsed(r);
  EXPECT_EQ(reply["outcome"],
            json::parse_value(R"({"type":"completed","result":null,"metadata":{"z":1,"a":[true]}})"));
  // Comparing parsed JSON ignores key order, so the order is checked on the text. Only the prefix
  // up to expiresAtMs is compared, and finding it at position 0 means the body starts with it.
  EXPECT_EQ(r.body.find(R"({"outcome":{"metadata":{"a":[true],"z":1},"result":null,"type":"completed"},"target":{"expiresAtMs":)"),
            0u)
      << r.body;
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/projects/proj/actors/Room/a1/invoke");
  // The token sent to the host is the same one handed to the caller in the target.
  EXPECT_EQ(seen[0].authorization, bearer(reply["target"]));
  // Cold: the host was started for this call; no time passed before it.
  // The arguments are the caller's bytes, as they came.
  EXPECT_EQ(seen[0].body,
            R"({"args":[1,{"b":1,"a":2}],"hostState":"cold","method":"rename","ownerEpoch":1,"requestId":"r1","routingMs":0.0})");
}

TEST_F(InvokeTest, WithAGatewayDiscoveryStillForwardsToTheHostAndAnswersTheGatewaysRoute) {
  // The gateway's invoke route takes callers' bodies, not the host's: the
  // control plane's own call goes to the host, the caller is sent to the
  // gateway.
  gateway_route_ = "http://gateway.invalid";
  start();
  deploy(spec());
  const testing::RawResponse r = invoke();
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json reply = parsed(r);
  EXPECT_EQ(reply["outcome"]["type"], "completed");
  // Only the reply's route changes. The recorded call below shows the host was contacted directly,
  // although the gateway route leads nowhere.
  EXPECT_EQ(reply["target"]["route"], "http://gateway.invalid");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].target, "/v1/projects/proj/actors/Room/a1/invoke");
}

TEST_F(InvokeTest, DotSegmentsReachTheHostUnchanged) {
  start();
  deploy(spec());
  // Normalizing the URL would lose the actor ID: for ".." the path would collapse to
  // /v1/projects/proj/actors/invoke. The host must see the segment as it was given.
  for (const std::string id : {".", ".."}) {
    const testing::RawResponse r = invoke(kCall, std::string("Bearer ") + kKey, "application/json", actor_path(id));
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    EXPECT_EQ(calls().back().target, "/v1/projects/proj/actors/Room/" + id + "/invoke");
  }
}

TEST_F(InvokeTest, AStaleOwnerIsResolvedAgainAndTheColdFlagStays) {
  // The window leaves ample room for one retry after the 100 ms pause.
  start(Secret(kKey), {.retry_window = std::chrono::seconds(30), .retry_pause = std::chrono::milliseconds(100)});
  deploy(spec());
  // The host started for the call turns out to be stale; meanwhile the
  // actor got a live owner elsewhere.
  script({200, R"({"reason":"stale_owner","type":"not_executed"})", [this] { placements_->set(owner("north-america-central", 8)); }});
  TimeDriver driver(io_, *time_, std::chrono::milliseconds(100));
  const testing::RawResponse r = invoke();
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json reply = parsed(r);
  EXPECT_EQ(reply["outcome"]["type"], "completed");
  EXPECT_EQ(reply["target"]["ownerEpoch"], 8);
  const auto seen = calls();
  // The first call went to the host just started, which answered stale_owner. After the pause the
  // placement was read again and the second call went to epoch 8, with a token for that owner.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, bearer(reply["target"]));
  const auto second = json::parse_value(seen[1].body);
  // Still cold although the second host was already running, because this invocation had started a
  // host along the way. Only one ensure was made, and routingMs includes the 100 ms pause.
  EXPECT_EQ(second["hostState"], "cold");
  EXPECT_EQ(second["ownerEpoch"], 8);
  EXPECT_GE(second["routingMs"].get<double>(), 100.0);
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 1u);
}

TEST_F(InvokeTest, AnEnsureThatLosesToAnotherResolutionAdoptsTheLiveOwnerWarm) {
  start();
  deploy(spec());
  // The callback records another owner with epoch 9 before it fails, as if a parallel resolution
  // had won while this one was starting a host.
  provider_->script(FakeSandboxProvider::Op::ensure,
                    {.host = [this](const sandbox::ActorHostRequest&) -> Result<sandbox::ActorHostHandle> {
                      placements_->set(owner("north-america-central", 9));
                      return fail("actor is owned by another host");
                    }});
  const testing::RawResponse r = invoke();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["target"]["ownerEpoch"], 9);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  // Warm, because this call adopted an owner it had not started itself.
  EXPECT_EQ(json::parse_value(seen[0].body)["hostState"], "warm");

  // The owner that took the actor is in a region the actor may not use.
  admin::HostLaunchSpec restricted = spec();
  restricted.sandboxes[kActorName].regions = std::vector<std::string>{"europe-west"};
  deploy(restricted);
  // Clearing the owner forces the next call to ensure again; epoch 9 from above would otherwise
  // still be on record.
  placements_->set(std::nullopt);
  provider_->script(FakeSandboxProvider::Op::ensure,
                    {.host = [this, restricted](const sandbox::ActorHostRequest&) -> Result<sandbox::ActorHostHandle> {
                      // The owner carries the restricted spec's own config key, so the region is
                      // the one thing that doesn't fit: canada, where only europe-west is allowed.
                      placements_->set(owner("canada", 9, kNowMs + 30000, restricted.host_config_key()));
                      return fail("actor is owned by another host");
                    }});
  EXPECT_EQ(invoke().status, 409);
}

TEST_F(InvokeTest, AHostRejectingTheTokenUntilTheDeadlineGivesTheSyntheticOutcomeAndTheLastTarget) {
  // With a window of 1000 ms and a pause of 100 ms, attempts fall at 0, 100, up to 900 ms, which
  // makes 10. An eleventh at 1000 ms is tolerated below.
  start(Secret(kKey), {.retry_window = std::chrono::seconds(1), .retry_pause = std::chrono::milliseconds(100)});
  deploy(spec());
  placements_->set(owner());
  set_default_reply({401, "{}"});
  TimeDriver driver(io_, *time_, std::chrono::milliseconds(100));
  const testing::RawResponse r = invoke();
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json reply = parsed(r);
  // The host's body was an empty object, so this type comes from the control plane's reading of
  // the 401.
  EXPECT_EQ(reply["outcome"], (nlohmann::json{{"type", "unauthenticated"}}));
  const auto seen = calls();
  EXPECT_GE(seen.size(), 10u);
  EXPECT_LE(seen.size(), 11u);
  // Each attempt may carry a new token; the caller gets the target of the last one.
  EXPECT_EQ(seen.back().authorization, bearer(reply["target"]));
}

TEST_F(InvokeTest, ASessionExpiringWhileRetryingEndsWithTheResolutionsRefusal) {
  start(Secret(kKey), {.retry_window = std::chrono::seconds(30), .retry_pause = std::chrono::milliseconds(100)});
  deploy(spec());
  placements_->set(owner());
  // The session lasts two minutes. The reply scripted below moves the admin clock on by ten, so
  // the credential holds for the first resolution and has expired by the second.
  const auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 120000).value();
  script({200, R"({"reason":"host_unavailable","type":"not_executed"})", [this] { admin_now_ms_ += 600000; }});
  TimeDriver driver(io_, *time_, std::chrono::milliseconds(100));
  const testing::RawResponse r = invoke(kCall, "Bearer " + session.token);
  EXPECT_EQ(r.status, 401);
  // The message names the discovery credential, not the invocation credential: the refusal comes
  // from resolving again, not from the check made when the request arrived.
  EXPECT_EQ(parsed(r), error_of("unauthenticated", "actor discovery credential was rejected"));
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(InvokeTest, RepliesOfNoAcceptedFormAreUnknownOutcomes) {
  gateway_route_ = "http://gateway.invalid";
  start();
  deploy(spec());
  placements_->set(owner());
  // One target serves every row, as the owner and its epoch stay the same throughout.
  const nlohmann::json found = target();
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  // To be accepted, a reply needs status 200 and a known type with its fields: a result for
  // completed (null counts), a non-empty string code and a string message for failed, and a known
  // reason for not_executed. Where type is repeated, the first one does not win.
  const Case cases[] = {
      {200, R"({"type":"failed","message":"m"})", false},
      {200, R"({"type":"failed","code":"","message":"m"})", false},
      {200, R"({"type":"failed","code":"actor_error"})", false},
      {200, R"({"type":"failed","code":"actor_error","message":"m"})", true},
      {200, R"({"type":"completed"})", false},
      {200, R"({"type":"completed","result":null})", true},
      {200, R"({"type":"not_executed","reason":"later"})", false},
      {200, R"({"type":"not_executed","reason":"host_unavailable"})", true},
      {200, R"({"type":"other"})", false},
      // Written in other ways: members read as the parser reads them.
      {200, R"({"type":"c\u006fmpleted","result":1})", true},
      {200, " {\"result\" : {\"z\":1,\"a\":2.50} , \"type\" : \"completed\" }\n", true},
      {200, "{\"type\":\"completed\",\"result\":\"caf\xc3\xa9 \\u00e9\"}", true},
      {200, R"({"type":"completed","result":1,"type":"other"})", false},
      {200, R"({"type":"failed","code":"\u0078","message":"m","metadata":{"b":1,"a":[]}})", true},
      {200, R"({"type":"failed","code":1,"message":"m"})", false},
      {200, R"({"type":"failed","code":"x","message":null})", false},
      {200, R"({"type":["completed"],"result":1})", false},
      {200, R"("completed")", false},
      {200, R"(not json)", false},
      {200, R"([1])", false},
      {500, R"({"type":"completed","result":1})", false},
      {404, R"({"type":"completed","result":1})", false},
      {204, "", false},
  };
  // Each row goes through the ticket path, which answers with the outcome alone and no target
  // around it.
  for (const Case& c : cases) {
    script({c.status, c.body});
    const testing::RawResponse r = invoke(ticket_call(7), bearer(found));
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << c.body;
      // The outcome alone, members in ascending key order.
      EXPECT_EQ(r.body, json::dump_value(json::parse_value(c.body)));
      EXPECT_EQ(r.header("cache-control"), "no-store");
    } else {
      // An unreadable reply doesn't show whether the method ran, so it is reported as unknown and
      // not as a host failure.
      EXPECT_EQ(r.status, 502) << c.status << " " << c.body << ": " << r.body;
      EXPECT_EQ(parsed(r), error_of("outcome_unknown",
                                    "actor invocation was dispatched but its outcome could not be confirmed"));
    }
  }
  // The ticket path is warm and sends the owner epoch of the body.
  const auto body = json::parse_value(calls().back().body);
  EXPECT_EQ(body["hostState"], "warm");
  EXPECT_EQ(body["ownerEpoch"], 7);
}

TEST_F(InvokeTest, TheTicketPathChecksTheTokenForTheActorAndEpoch) {
  gateway_route_ = "http://gateway.invalid";
  start();
  deploy(spec());
  placements_->set(owner());
  const nlohmann::json found = target();
  // Shows that the token holds for epoch 7, so each refusal below comes from the one thing
  // changed.
  EXPECT_EQ(invoke(ticket_call(7), bearer(found)).status, 200);
  // Another epoch, a token of another actor, the scheme in lower case, the
  // API key: rejected before anything is sent.
  const std::size_t sent = calls().size();
  for (const auto& [body, authorization] : std::vector<std::pair<std::string, std::string>>{
           {ticket_call(8), bearer(found)},
           {ticket_call(7), "bearer " + found["token"].get<std::string>()},
           {ticket_call(7), std::string("Bearer ") + kKey}}) {
    const testing::RawResponse r = invoke(body, authorization);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(parsed(r), error_of("unauthenticated", "actor invocation credential was rejected"));
  }
  // The token was issued for actor a1 and is presented here for a2, with the matching epoch.
  const testing::RawResponse other = invoke(ticket_call(7), bearer(found), "application/json",
                                            "/v1/projects/proj/actors/Room/a2/");
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(calls().size(), sent);
}

// Without a secret every credential is admitted for discovery, where no
// token is read: a target's token on the ticket path is still checked, once,
// and a token that does not hold for the epoch is still rejected.
TEST_F(InvokeTest, WithoutASecretAFoundTargetTakesTheTicketPath) {
  gateway_route_ = "http://gateway.invalid";
  start(std::nullopt);
  deploy(spec());
  placements_->set(owner());
  const nlohmann::json found = target();
  // The count is compared as a difference, so checks made before this point don't matter.
  const int before = gateway_->verifications.load();
  const testing::RawResponse ran = invoke(ticket_call(7), bearer(found));
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(gateway_->verifications.load() - before, 1);
  const testing::RawResponse stale = invoke(ticket_call(8), bearer(found));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(parsed(stale), error_of("unauthenticated", "actor invocation credential was rejected"));
  // Without a secret an empty credential is enough for discovery, but a body with an owner epoch
  // still needs a token.
  EXPECT_EQ(invoke(ticket_call(7), "").status, 401);
}

TEST_F(InvokeTest, WithoutAGatewayTheTicketPathIsNotConfigured) {
  start();
  deploy(spec());
  placements_->set(owner());
  // Finding a target works without a gateway. Only presenting its token is refused, with a message
  // of its own, and nothing reaches the host.
  const nlohmann::json found = target();
  const testing::RawResponse r = invoke(ticket_call(7), bearer(found));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parsed(r), error_of("unauthenticated", "gateway is not configured"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(InvokeTest, AnUnreachableHostIsNotExecuted) {
  gateway_route_ = "http://gateway.invalid";
  start(Secret(kKey), {.retry_window = std::chrono::milliseconds(500), .retry_pause = std::chrono::milliseconds(100)});
  deploy(spec());
  std::string closed;
  {
    // The server exists only within this block. Its origin is kept after it has gone, which gives
    // a well-formed address where nothing listens any more.
    test::FakeHttpServer gone([](const test::FakeRequest&) { return test::FakeReply::text(200, ""); });
    closed = gone.origin();
  }
  placement::ObjectPlacement unreachable = owner();
  unreachable.lease.route = closed;
  placements_->set(unreachable);
  // Nothing was sent, so the outcome is certain: the method did not run. This is why it may be
  // retried, unlike a connection lost after the request.
  const nlohmann::json not_reached = {{"reason", "upstream_not_reached"}, {"type", "not_executed"}};

  // Ticket path: answered at once.
  const testing::RawResponse ticket = invoke(ticket_call(7), bearer(target()));
  // No TimeDriver is running yet, so this answer can't have depended on a pause in simulated time.
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_EQ(parsed(ticket), not_reached);

  // Discovery: retried until the deadline, then answered with the target.
  TimeDriver driver(io_, *time_, std::chrono::milliseconds(100));
  // Each retry resolves the owner again, so placement reads stand in for attempts that no host
  // could record. A window of 500 ms with 100 ms pauses gives at least five.
  const std::size_t reads = placements_->reads();
  const testing::RawResponse discovery = invoke();
  ASSERT_EQ(discovery.status, 200) << discovery.body;
  EXPECT_EQ(parsed(discovery)["outcome"], not_reached);
  EXPECT_GE(placements_->reads() - reads, 5u);
}

TEST_F(InvokeTest, AConnectionDroppedAfterTheRequestIsAnUnknownOutcomeNeverRetried) {
  start();
  deploy(spec());
  // Atomic because the server's handler counts on a different thread from the one that reads it.
  std::atomic<int> requests{0};
  test::FakeHttpServer dropping([&](const test::FakeRequest&) {
    ++requests;
    test::FakeReply reply = test::FakeReply::text(200, "");
    // The request has been received in full by now, so the caller's side can't tell whether it was
    // carried out.
    reply.drop = true;
    return reply;
  });
  placement::ObjectPlacement dropped = owner();
  dropped.lease.route = dropping.origin();
  placements_->set(dropped);
  // Time is kept moving so that a retry, if one were made, would not be held back by its pause and
  // would show up in the count.
  TimeDriver driver(io_, *time_, std::chrono::milliseconds(100));
  const testing::RawResponse r = invoke();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["error"]["code"], "outcome_unknown");
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(InvokeTest, AHostRouteWithAnUpperCaseSchemeIsReached) {
  // Schemes are case-insensitive: a host that reports "HTTP://..." passes
  // readiness, and its calls reach it, cold or warm.
  start();
  deploy(spec());
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(host_->port());
  // Used for the host that ensure starts, so the cold path sees the upper-case scheme; the warm
  // path gets it from the placement below.
  started_route_ = upper;
  const testing::RawResponse cold = invoke();
  ASSERT_EQ(cold.status, 200) << cold.body;
  EXPECT_EQ(parsed(cold)["outcome"]["type"], "completed");
  // The route handed to the caller has its scheme in lower case, whatever the host reported.
  EXPECT_EQ(parsed(cold)["target"]["route"], "http://127.0.0.1:" + std::to_string(host_->port()));

  placement::ObjectPlacement warm = owner();
  warm.lease.route = upper;
  placements_->set(warm);
  const testing::RawResponse again = invoke();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parsed(again)["outcome"]["type"], "completed");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(InvokeTest, AHostThatStopsAnsweringIsAnUnknownOutcomeOnceTheBoundHasPassed) {
  gateway_route_ = "http://gateway.invalid";
  // Short enough to step over in one advance of simulated time.
  settings_.host_answer_timeout = std::chrono::seconds(2);
  start();
  deploy(spec());
  placements_->set(owner());
  const nlohmann::json found = target();
  for (const bool ticket : {true, false}) {
    SCOPED_TRACE(ticket ? "ticket path" : "discovery");
    // Set once the request is at the host, so the test knows the call was dispatched before it
    // looks at the timer.
    std::promise<void> arrived;
    HostReply hanging;
    hanging.before = [&arrived] { arrived.set_value(); };
    hanging.gate = std::make_shared<testing::Gate>();  // the host answers once this call is over
    script(hanging);
    const auto start_at = time_->now();
    // The call blocks until it is answered, so it runs on its own thread while this one moves the
    // clock.
    auto reply = std::async(std::launch::async, [&] {
      return ticket ? invoke(ticket_call(7), bearer(found)) : invoke();
    });
    // Declared after the reply, so that a failure below lets the host answer
    // before the reply is waited for.
    struct Release {
      // The future from std::async waits in its destructor. Locals are destroyed in reverse order,
      // so the gate opens first and a failed ASSERT can't leave the test hanging on a host that is
      // still held.
      std::shared_ptr<testing::Gate> gate;
      ~Release() { gate->open(); }
    } release{hanging.gate};
    arrived.get_future().wait();
    // The bound runs on simulated time: nothing happens until it passes.
    ASSERT_TRUE(run_within(time_->wait_armed_at(start_at + std::chrono::seconds(2)), std::chrono::seconds(60)))
        << "no bound on the host's answer";
    // The timer is armed but no simulated time has passed, so the call must still be waiting;
    // advancing by exactly two seconds ends it.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    run(time_->advance(std::chrono::seconds(2)));
    const testing::RawResponse r = reply.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(parsed(r), error_of("outcome_unknown",
                                  "actor invocation was dispatched but its outcome could not be confirmed"));
  }
  // One call for each path: even discovery, which retries other refusals, doesn't repeat a call
  // that may have run.
  EXPECT_EQ(calls().size(), 2u);  // never sent again
}

TEST_F(InvokeTest, TheTicketPathVerifiesTheTokenOnce) {
  gateway_route_ = "http://gateway.invalid";
  start();
  deploy(spec());
  placements_->set(owner());
  const nlohmann::json found = target();
  // Taken after target(), so only the verifications made by the invokes below are counted.
  const int before = gateway_->verifications.load();
  ASSERT_EQ(invoke(ticket_call(7), bearer(found)).status, 200);
  EXPECT_EQ(gateway_->verifications.load() - before, 1);
  // A rejected one, too.
  EXPECT_EQ(invoke(ticket_call(8), bearer(found)).status, 401);
  EXPECT_EQ(gateway_->verifications.load() - before, 2);
}

TEST_F(InvokeTest, AnUndeclaredActorIsNotFoundAndNothingIsStarted) {
  start();
  deploy(spec());
  // One name is unknown and the other differs from the declared Room only in case, so names are
  // matched exactly.
  for (const std::string name : {"Nope", "room"}) {
    const testing::RawResponse r =
        invoke(kCall, std::string("Bearer ") + kKey, "application/json", "/v1/projects/proj/actors/" + name + "/a1/");
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(parsed(r), error_of("not_found", "actor not found")) << name;
  }
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
  // The deployment's declarations settle the matter, before any owner is looked up.
  EXPECT_EQ(placements_->reads(), 0u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(InvokeTest, ABodyPastTheConfiguredLimitIsTooLarge) {
  // The body without arguments is 46 bytes and passes. With the 100 digits it is 146 bytes and is
  // refused.
  settings_.body_limit = 64;
  start();
  deploy(spec());
  const std::string args(100, '1');
  const testing::RawResponse r = invoke(R"({"requestId":"r1","method":"rename","args":[)" + args + "]}");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(parsed(r)["error"]["code"], "payload_too_large");
  EXPECT_EQ(invoke(R"({"requestId":"r1","method":"rename","args":[]})").status, 200);
}

using testing::LeavingCaller;

TEST_F(InvokeTest, ACallerThatLeavesCancelsTheRetries) {
  start();
  deploy(spec());
  placements_->set(owner());
  set_default_reply({200, R"({"reason":"host_unavailable","type":"not_executed"})"});
  // Read before the call is sent. Nothing moves simulated time here, so the retry timer must be
  // due exactly one default pause after this moment.
  const auto sent = time_->now();
  LeavingCaller caller(port_, testing::post_request(actor_path() + "invoke", kCall, std::string("Bearer ") + kKey));
  // The first attempt was refused: the call pauses on simulated time.
  run(time_->wait_armed_at(sent + InvokeOptions{}.retry_pause));
  // Leaving during the pause must end the call at once, with no help from the clock.
  const std::string answer = caller.leave();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 499")) << answer;
  EXPECT_EQ(time_->armed(), 0u);  // the pause was cancelled
  // Goes past the moment the retry was due; the count below shows that it did not happen.
  run(time_->advance(std::chrono::seconds(1)));
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(InvokeTest, ACallerThatLeavesStopsTheWaitForTheHost) {
  gateway_route_ = "http://gateway.invalid";
  start();
  deploy(spec());
  placements_->set(owner());
  const nlohmann::json found = target();
  std::promise<void> arrived;
  std::promise<void> release;
  // A shared future can be copied into the reply's callback, where a plain one could only be
  // moved.
  std::shared_future<void> released = release.get_future().share();
  script({200, R"({"result":1,"type":"completed"})", [&arrived, released] {
            arrived.set_value();
            released.wait();
          }});
  LeavingCaller caller(port_, testing::post_request(actor_path() + "invoke", ticket_call(7), bearer(found)));
  arrived.get_future().wait();
  // Answered while the host still holds the call.
  const std::string answer = caller.leave();
  // Released only after the answer is in hand, which proves the answer didn't wait for the host.
  // It comes before the check, so the host's thread is let go whatever the result.
  release.set_value();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 499")) << answer;
}

// Route and client are taken by value, so the coroutine's frame owns them and a temporary route
// stays valid across suspension. The result goes through a pointer, which must outlive the run.
asio::awaitable<void> forward_to(std::string route, std::shared_ptr<const http::HttpClient> client,
                                 public_api::ApiResult<Outcome>* out) {
  actor::ActorInvocation invocation("r1", {"proj", "Room", "a1"}, "rename", {});
  *out = co_await forward_invocation(std::move(route), "not-a-token", 3, 1.5, public_api::HostState::warm,
                                     std::move(client), std::move(invocation), std::chrono::seconds(120));
}

TEST_F(InvokeTest, TrailingSlashesOfTheRouteAreDropped) {
  start();
  auto client = public_api::host_http_client().value();
  // Joining the path to a route with slashes left on would give a doubled slash, so the host's
  // recorded target must be identical for all three suffixes.
  for (const std::string suffix : {"", "/", "///"}) {
    public_api::ApiResult<Outcome> outcome;
    run(forward_to(host_route_ + suffix, client, &outcome));
    ASSERT_TRUE(outcome) << suffix;
    // The refusal comes back as an outcome and not as an error, which leaves the decision to retry
    // with the caller of forward_invocation.
    EXPECT_EQ(outcome->text(), R"({"type":"unauthenticated"})");  // the host refuses the token
    EXPECT_EQ(outcome->type(), "unauthenticated");
    EXPECT_EQ(calls().back().target, "/v1/projects/proj/actors/Room/a1/invoke") << suffix;
    EXPECT_EQ(calls().back().authorization, "Bearer not-a-token");
  }
  public_api::ApiResult<Outcome> no_url;
  // This route has no http scheme. The failure is returned as an error in the result, with the
  // same code as a lost answer.
  run(forward_to("host:1", client, &no_url));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().code(), "outcome_unknown");
}

}  // namespace
}  // namespace ostrel::control_plane::invocation::proxy
