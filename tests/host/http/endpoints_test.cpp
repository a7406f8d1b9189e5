// The host's three endpoints through real HTTP on loopback, with signed
// actor tokens and the real verifier, a fake dispatcher and the real host
// sockets over fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "host/http/fakes.hpp"
#include "json/text.hpp"
#include "support/raw_client.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::host::http {
namespace {

using nlohmann::json;
using testing::RawResponse;

// The trailing slash matters: post() appends the bare route name to this prefix. The key it
// spells, proj/counter/a1, is the one actor_json() gives by default, so a request built from the
// defaults agrees with its path.
constexpr std::string_view kBase = "/v1/projects/proj/actors/counter/a1/";
// The fixture hands this id to the fake invoker, and claims() puts it in the token, so the two
// agree unless a test changes one. kOtherHost differs in its last character alone, which makes a
// refusal a matter of an exact comparison and not of a malformed id.
constexpr std::string_view kHost = "host.v3.cfg.test.h1";
constexpr std::string_view kOtherHost = "host.v3.cfg.test.h2";
// This must be the value the service is constructed with in EndpointsTest, since claims() signs
// tokens for it. kOtherSession is equally well formed and differs in the last digit alone.
constexpr std::string_view kSession = "6b1f0c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOtherSession = "6b1f0c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5c";

std::int64_t now_seconds() { return testing::unix_now(); }

// The keys are in snake case here even where the surrounding body uses camel case, as in the
// invocation part of a token. The parameter exists so that a test can name an actor other than the
// one in the path.
json actor_json(std::string id = "a1") {
  return {{"project_id", "proj"}, {"actor_name", "counter"}, {"actor_id", id}};
}

// A host token for this host and session.
json claims() { return testing::host_token_claims(kHost, kSession, now_seconds()); }

// Adds a direct capability to plain claims. The capability's host is copied from the token's
// processId at this moment, so for_host() has to be applied before this call if both are to name
// the same host; changing one of them afterwards yields a token that contradicts itself. The
// default epoch 3 is the default of invoke_body() too, which lets the two be combined without
// arguments.
json with_capability(json c, std::uint64_t epoch = 3) {
  c["scope"] = "actor:invoke";
  c["invocation"] = {
      {"route", "http://127.0.0.1:7101/"}, {"actor", actor_json()}, {"hostId", c["processId"]}, {"ownerEpoch", epoch}};
  return c;
}

// Turns claims with a capability into delegated ones, replacing the scope. Apply it after
// with_capability(): that function assigns the whole invocation object and would wipe out the
// grant. The grant's expiry is copied from the token's exp, so a test that wants another lifetime
// must set exp first.
json with_grant(json c, std::vector<std::string> methods) {
  c["scope"] = "actor:delegated-invoke";
  c["invocation"]["grant"] = {{"subject", "user-9"}, {"grantId", "g-1"}, {"expiresAt", c["exp"]}, {"methods", methods}};
  return c;
}

// Both the subject and the processId are moved to the new host, so the token stays consistent in
// itself and a refusal comes from comparing it with the serving host.
json for_host(json c, std::string_view host) {
  c["sub"] = host;
  c["processId"] = host;
  return c;
}

// A valid invoke body in the camel case this endpoint reads; the socket-events body uses snake
// case. The host state is left out on purpose, and requests built from this are expected to arrive
// as warm. The args value {1} becomes the JSON array [1], not the number 1.
json invoke_body(std::uint64_t epoch = 3) {
  return {
      {"requestId", "r1"}, {"ownerEpoch", epoch}, {"method", "increment"}, {"args", {1}}, {"routingMs", 1.5}};
}

// Used both as input and as the expected output in SocketEventsRoundTrip, which compares whole
// bodies. Its key order and lack of spaces therefore have to match what the serializer writes.
constexpr std::string_view kSendEffect =
    R"({"type":"send","connection_id":"c1","message":{"type":"text","data":"hi"}})";

// Builds the exact error body for comparison. The code is the status as text, so 403 becomes "403"
// in quotes.
std::string error_json(int status, std::string_view message) {
  return ostrel::json::dump_value(json{{"error", {{"code", std::to_string(status)}, {"message", message}}}});
}

// Runs the service on a loopback server and keeps shared pointers to the fakes behind it, so a
// test can set the next result before a request and read what arrived after it. The members are
// public because the case tables call bearer() and key through an EndpointsTest reference, which
// protected access would forbid from a derived test class. The server is declared last and so is
// destroyed first, before the fixture lets go of the fakes.
class EndpointsTest : public ::testing::Test {
 public:
  EndpointsTest() {
    // The members have their initializers run before this body, so the key and the fakes exist by
    // now. The service is moved into the router; after that a test reaches its collaborators
    // through the fixture's shared pointers.
    ActorHostHttpService service{std::string(kSession), std::make_shared<auth::ActorJwtVerifier>(key.verifier()),
                                 invoker, std::make_shared<HostSockets>(authority, operations)};
    server = std::make_unique<testing::LoopbackHost>(ActorHostHttpService::router(std::move(service)));
  }

  // Signs with the fixture's own key, the one whose verifier the service holds. A token meant to
  // fail the signature check has to be made with another key.
  std::string bearer(const json& c) const { return "Bearer " + key.token(c); }

  // Sends one request and returns the raw answer. The content type and the path prefix can be
  // replaced, so that a test can break the media type or the actor key while the rest of the
  // request stays valid.
  RawResponse post(std::string_view route, const std::string& body, const std::string& authorization,
                   const std::string& content_type = "application/json", std::string_view base = kBase) {
    return testing::raw_exchange(server->port(), testing::post_request(std::string(base) + std::string(route),
                                                                       body, authorization, content_type));
  }

  testing::TestTokenKey key;
  std::shared_ptr<testing::FakeInvoker> invoker = std::make_shared<testing::FakeInvoker>(std::string(kHost));
  std::shared_ptr<testing::FakeAuthority> authority = std::make_shared<testing::FakeAuthority>();
  std::shared_ptr<testing::FakeOperations> operations = std::make_shared<testing::FakeOperations>();
  std::unique_ptr<testing::LoopbackHost> server;
};

TEST_F(EndpointsTest, AuthorizedInvokeReachesTheHostAndAnswersTheReply) {
  // The timing's fields are queue wait, routing time, duration and host state, in that order,
  // while the reply writes routing, duration, queue wait and state. Hence nullopt, 1.5, 2.25 comes
  // out as routingMs 1.5, durationMs 2.25 and queueWaitMs null.
  invoker->next.outcome.value = OperationOutcome::Completed{{}, json{{"count", 2}}};
  invoker->next.metadata =
      request_tracking::RequestTiming{std::nullopt, 1.5, 2.25, request_tracking::HostState::warm};
  // The ticket's capability is for epoch 3 and so is the body's default; a difference between them
  // would be refused with 403.
  RawResponse r = post("invoke", ostrel::json::dump_value(invoke_body()), bearer(with_capability(claims())));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"type":"completed","result":{"count":2},"metadata":{"routingMs":1.5,"durationMs":2.25,)"
            R"("queueWaitMs":null,"hostState":"warm"}})");
  ASSERT_EQ(invoker->submissions.size(), 1u);
  const Submission& s = invoker->submissions[0];
  const auto& invocation = std::get<ActorOperation::Invoke>(s.operation.value).invocation;
  EXPECT_EQ(invocation.request_id, "r1");
  EXPECT_EQ(invocation.method, "increment");
  EXPECT_EQ(invocation.actor, (actor::ActorKey{"proj", "counter", "a1"}));
  // The arguments are checked in both forms the invocation offers, the JSON text and the parsed
  // values, because they have to describe the same list.
  EXPECT_EQ(invocation.arguments.text(), "[1]");
  EXPECT_EQ(invocation.arguments.values(), std::vector<json>{1});
  EXPECT_EQ(s.owner_epoch, 3u);
  EXPECT_EQ(s.routing_ms, 1.5);
  EXPECT_EQ(s.host_state, request_tracking::HostState::warm);

  // An integer routing time and an explicit host state are taken as given.
  json cold = invoke_body();
  cold["routingMs"] = 2;
  cold["hostState"] = "cold";
  // This ticket carries no capability, so the request also shows that a plain host token is enough
  // to invoke.
  EXPECT_EQ(post("invoke", ostrel::json::dump_value(cold), bearer(claims())).status, 200);
  ASSERT_EQ(invoker->submissions.size(), 2u);
  EXPECT_EQ(invoker->submissions[1].routing_ms, 2.0);
  EXPECT_EQ(invoker->submissions[1].host_state, request_tracking::HostState::cold);
}

// One request and the refusal expected for it. The authorization is a function rather than a
// string because signing needs the fixture's key, which it receives as its argument when the case
// is run.
struct RefusalCase {
  std::string name;
  std::function<std::string(EndpointsTest&)> authorization;
  json body;
  std::string base;
  int status;
  std::string message;
};

// The statuses fall into three groups. A ticket that is missing, unverifiable or contradicts
// itself gives 401 with one common text; a valid ticket for another actor, host or session, or one
// whose capability does not match the request, gives 403; a bad owner epoch or path key in the
// request itself gives 400.
TEST_F(EndpointsTest, InvokeRefusalsGiveTheirStatusAndText) {
  // The stranger signs under the fixture's key id, so its token cannot be turned down merely for
  // naming an unknown key. The 401 has to come from the signature.
  testing::TestTokenKey stranger(key.kid());
  // One byte past the 48 the actor name may have.
  const std::string long_name(49, 'n');
  json other_host = for_host(claims(), kOtherHost);
  json other_session = claims();
  other_session["sessionId"] = kOtherSession;
  json other_actor = claims();
  other_actor["actor"] = actor_json("a2");
  // The token was valid for 90 seconds and ran out 10 seconds ago. All three times are moved so
  // that it stays well ordered and has nothing wrong but its age; a verifier that allowed 10
  // seconds or more of clock difference would let it pass.
  json expired = claims();
  expired["iat"] = now_seconds() - 100;
  expired["nbf"] = now_seconds() - 100;
  expired["exp"] = now_seconds() - 10;
  // Here the token's processId still names this host while its capability names another. Such a
  // contradiction makes the ticket invalid, 401, whereas a token that names the other host in both
  // places is a valid one for somewhere else, 403.
  json capability_for_other_host = with_capability(claims());
  capability_for_other_host["invocation"]["hostId"] = kOtherHost;
  json authority_only = claims();
  authority_only["scope"] = "actor:authority";
  const std::string kBad = "invalid actor invocation ticket";
  const std::string kOther = "actor credential belongs to another actor or host session";
  const std::vector<RefusalCase> cases = {
      {"missing ticket", [](auto&) { return std::string(); }, invoke_body(), std::string(kBase), 401, kBad},
      {"wrong scheme", [](auto& t) { return "Basic " + t.key.token(claims()); }, invoke_body(),
       std::string(kBase), 401, kBad},
      {"forged", [&](auto&) { return "Bearer " + stranger.token(claims()); }, invoke_body(),
       std::string(kBase), 401, kBad},
      {"authority scope only", [&](auto& t) { return t.bearer(authority_only); }, invoke_body(),
       std::string(kBase), 401, kBad},
      {"expired", [&](auto& t) { return t.bearer(expired); }, invoke_body(), std::string(kBase), 401, kBad},
      {"other host", [&](auto& t) { return t.bearer(other_host); }, invoke_body(), std::string(kBase), 403,
       kOther},
      {"other session", [&](auto& t) { return t.bearer(other_session); }, invoke_body(), std::string(kBase),
       403, kOther},
      {"other actor", [&](auto& t) { return t.bearer(other_actor); }, invoke_body(), std::string(kBase), 403,
       kOther},
      {"epoch zero", [](auto& t) { return t.bearer(claims()); }, invoke_body(0), std::string(kBase), 400,
       "actor ownership capability is incomplete"},
      {"epoch above 2^53-1", [](auto& t) { return t.bearer(claims()); }, invoke_body(9007199254740992ULL),
       std::string(kBase), 400, "actor ownership capability is incomplete"},
      {"invalid path key", [](auto& t) { return t.bearer(claims()); }, invoke_body(),
       "/v1/projects/proj/actors/" + long_name + "/a1/", 400, "actor name must be at most 48 bytes"},
      {"capability epoch", [](auto& t) { return t.bearer(with_capability(claims(), 4)); }, invoke_body(3),
       std::string(kBase), 403, "actor invocation does not match its direct capability"},
      {"capability host", [&](auto& t) { return t.bearer(capability_for_other_host); }, invoke_body(3),
       std::string(kBase), 401, kBad},
      {"token and capability for another host",
       [&](auto& t) { return t.bearer(with_capability(for_host(claims(), kOtherHost))); }, invoke_body(3),
       std::string(kBase), 403, kOther},
  };
  // The whole body is compared, not the status alone, since several causes share a status and
  // differ in their text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r =
        post("invoke", ostrel::json::dump_value(c.body), c.authorization(*this), "application/json", c.base);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, error_json(c.status, c.message));
  }
  // No refused request may get as far as the dispatcher, whichever check stopped it.
  EXPECT_TRUE(invoker->submissions.empty());
}

// Each step repairs one fault of the request before it, so the next check in line becomes the one
// that answers: ticket, media type, JSON syntax, shape of the record, then the values in it.
TEST_F(EndpointsTest, InvokeBodyRejectionsComeAfterAuthentication) {
  const std::string ticket = bearer(claims());
  // This request is wrong in three ways: no ticket, a text media type and a body that is not JSON.
  // The 401 shows that the ticket is judged first.
  RawResponse no_ticket = post("invoke", "not json", "", "text/plain");
  EXPECT_EQ(no_ticket.status, 401);

  // With a good ticket the same body now fails on its media type, before anyone tries to parse it.
  RawResponse media = post("invoke", "not json", ticket, "text/plain");
  EXPECT_EQ(media.status, 415);
  EXPECT_EQ(media.body, error_json(415, "Expected request with `Content-Type: application/json`"));

  // A type ending in +json counts as JSON: the answer is the 400 of the parser and not a 415.
  RawResponse syntax = post("invoke", "{", ticket, "application/vnd.ostrel+json");
  EXPECT_EQ(syntax.status, 400);
  EXPECT_NE(syntax.body.find("Failed to parse the request body as JSON"), std::string::npos) << syntax.body;

  // An undeclared key is an error on this endpoint. The socket-events body is read more leniently
  // and carries an unknown key in its ordinary test data.
  json extra = invoke_body();
  extra["homeRegion"] = "eu";
  RawResponse undeclared = post("invoke", ostrel::json::dump_value(extra), ticket);
  EXPECT_EQ(undeclared.status, 422);
  EXPECT_NE(undeclared.body.find("Failed to deserialize the JSON body into the target type"),
            std::string::npos);

  std::string negative = ostrel::json::dump_value(invoke_body());
  // The replaced text, "ownerEpoch":3 with its quotes, is 14 characters long. The search relies on
  // the dump having no spaces; if the text were not found, replace() would throw. A negative epoch
  // does not fit the unsigned field and gives 422, unlike zero, which fits and is refused later
  // with 400.
  negative.replace(negative.find("\"ownerEpoch\":3"), 14, "\"ownerEpoch\":-3");
  EXPECT_EQ(post("invoke", negative, ticket).status, 422);

  // An empty request ID fits the record, so it passes parsing and is refused by validation: 400
  // with a specific text instead of 422.
  json empty_id = invoke_body();
  empty_id["requestId"] = "";
  RawResponse invalid = post("invoke", ostrel::json::dump_value(empty_id), ticket);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, error_json(400, "request ID must not be empty"));
  EXPECT_TRUE(invoker->submissions.empty());
}

// The capture writes into a local string and has to be switched off before the test returns. That
// is why the checks in between are EXPECTs: a failing ASSERT would leave the function with the log
// still pointing at a destroyed string.
TEST_F(EndpointsTest, DelegatedGrantsLetListedMethodsThroughAndLogThem) {
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  invoker->next.outcome.value = OperationOutcome::Completed{{}, nullptr};
  RawResponse allowed = post("invoke", ostrel::json::dump_value(invoke_body()),
                             bearer(with_grant(with_capability(claims()), {"increment"})));
  // No timing was set on the result, so the reply has no metadata key at all, rather than a null
  // one.
  EXPECT_EQ(allowed.body, R"({"type":"completed","result":null})");
  EXPECT_NE(logs.find("delegated_actor_invocation"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"grant_id\":\"g-1\""), std::string::npos) << logs;

  // Emptied so that the last log check covers the two refusals alone.
  logs.clear();
  // On invoke a grant refusal is an ordinary reply of type failed, sent with status 200; the
  // socket endpoints answer the same refusal with a 403 error.
  const std::string forbidden =
      R"({"type":"failed","code":"forbidden","message":"operation is outside the actor grant"})";
  EXPECT_EQ(post("invoke", ostrel::json::dump_value(invoke_body()),
                 bearer(with_grant(with_capability(claims()), {"other"})))
                .body,
            forbidden);
  // The method is listed in the grant here and still refused, because "then" is one of the
  // reserved names a grant cannot open.
  json then = invoke_body();
  then["method"] = "then";
  EXPECT_EQ(
      post("invoke", ostrel::json::dump_value(then), bearer(with_grant(with_capability(claims()), {"then"})))
          .body,
      forbidden);
  EXPECT_EQ(logs.find("delegated_actor_invocation"), std::string::npos);
  log::capture_for_tests(nullptr, false, "info");
  // The one submission is the allowed call; both refusals ended before the dispatcher.
  EXPECT_EQ(invoker->submissions.size(), 1u);
}

// Runs each outcome the dispatcher can hand back through the endpoint and compares the whole
// reply. The two cases with socket effects differ only in what the authority says about ownership,
// since that check stands between a completed call and the delivery of its effects.
TEST_F(EndpointsTest, OutcomesMapToInvocationReplies) {
  using R = SubmitResult;
  using O = OperationOutcome;
  std::vector<actor::ActorSocketEffect> effects =
      *actor::deserialize_socket_effects("[" + std::string(kSendEffect) + "]");
  // The ownership field is the fake authority's answer; its default means the host still owns the
  // actor.
  struct Case {
    std::string name;
    R result;
    Status ownership;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"failed",
                   R{{O::Failed{{"actor_error", "boom"}}}, std::nullopt},
                   {},
                   R"({"type":"failed","code":"actor_error","message":"boom"})"});
  cases.push_back(
      {"reroute", R{{O::Reroute{}}, std::nullopt}, {}, R"({"type":"not_executed","reason":"stale_owner"})"});
  cases.push_back({"unavailable",
                   R{{O::HostUnavailable{}}, std::nullopt},
                   {},
                   R"({"type":"not_executed","reason":"host_unavailable"})"});
  // The caller gets a general text, not the error's own "actor dispatcher stopped". The cause goes
  // to the log, as FailuresAroundExecutionAreLoggedWithTheirCause checks.
  cases.push_back(
      {"host error",
       R{{O::HostError{Error("actor dispatcher stopped")}}, std::nullopt},
       {},
       R"({"type":"failed","code":"unavailable","message":"actor could not start because its state was unavailable"})"});
  cases.push_back({"effects delivered",
                   R{{O::Completed{effects, "ok"}}, std::nullopt},
                   {},
                   R"({"type":"completed","result":"ok"})"});
  // The actor has already run when the delivery fails, so the reply must not be not_executed,
  // which would tell the caller that nothing happened. It says outcome_unknown, and the result
  // "ok" is withheld.
  cases.push_back(
      {"delivery failed", R{{O::Completed{effects, "ok"}}, std::nullopt}, fail("actor ownership changed"),
       R"({"type":"failed","code":"outcome_unknown","message":"actor completed but socket effects could not be delivered"})"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes outlive a single case, so both answers are set anew for each one. Otherwise the
    // failed ownership of one case would carry over into the next.
    invoker->next = c.result;
    authority->ownership = c.ownership;
    EXPECT_EQ(post("invoke", ostrel::json::dump_value(invoke_body()), bearer(claims())).body, c.body);
  }
  EXPECT_EQ(operations->calls.size(), 1u);  // only the delivered effects reached the control plane
}

// Follows one list of effects from the request body to the control plane, then an empty list, then
// a lost ownership. The fakes are not reset in between, so the expected counts are running totals.
TEST_F(EndpointsTest, SocketEffectsRoundTrip) {
  const json body = {{"ownerEpoch", 3},
                     {"effects", ostrel::json::parse_value("[" + std::string(kSendEffect) + "]")}};
  RawResponse r = post("socket-effects", ostrel::json::dump_value(body), bearer(with_capability(claims())));
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(operations->calls.size(), 1u);
  EXPECT_EQ(operations->calls[0].second.type(), "publish");
  ASSERT_EQ(authority->ownership_checks.size(), 1u);
  // The epoch handed to the authority is the one in the request body.
  EXPECT_EQ(authority->ownership_checks[0].second, 3u);

  // An empty list passes the fence and ownership checks without a command.
  EXPECT_EQ(post("socket-effects", R"({"ownerEpoch":3,"effects":[]})", bearer(claims())).status, 204);
  EXPECT_EQ(operations->calls.size(), 1u);
  EXPECT_EQ(authority->ownership_checks.size(), 2u);

  // The ownership failure is answered with 503 and a general text; its own message does not reach
  // the caller.
  authority->ownership = fail("actor ownership changed");
  RawResponse refused = post("socket-effects", ostrel::json::dump_value(body), bearer(claims()));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, error_json(503, "socket effects could not be delivered"));
}

// The faulty body stays the same while the ticket improves, which shows the order: 401 without a
// ticket, 403 for a delegated one, and only with a plain ticket the 415 for the media type.
TEST_F(EndpointsTest, SocketEffectsRefusals) {
  EXPECT_EQ(post("socket-effects", "nope", "", "text/plain").status, 401);
  // The grant lists a method, but publishing effects is not a method call, so no listing can cover
  // it. The refusal comes before the body is looked at.
  RawResponse granted = post("socket-effects", "nope",
                             bearer(with_grant(with_capability(claims()), {"increment"})), "text/plain");
  EXPECT_EQ(granted.status, 403);
  EXPECT_EQ(granted.body, error_json(403, "operation is outside the actor grant"));
  EXPECT_EQ(post("socket-effects", "nope", bearer(claims()), "text/plain").status, 415);
  EXPECT_EQ(post("socket-effects", R"({"ownerEpoch":3,"effects":[],"extra":1})", bearer(claims())).status,
            422);
  // Close code 999 is just below the range WebSocket uses, which starts at 1000. The effect has
  // the right shape, so it is parsed and then refused as a value: 400, not 422.
  RawResponse invalid =
      post("socket-effects",
           R"({"ownerEpoch":3,"effects":[{"type":"close","connection_id":"c1","code":999,"reason":""}]})",
           bearer(claims()));
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_TRUE(operations->calls.empty());
}

// A valid connect event with snake case keys. The unknown key is there on purpose: every test
// using this body also shows that such keys are ignored. The actor appears here as well as in the
// path and the ticket, and the parameter lets a test make this copy disagree.
json socket_event_body(std::string actor_id = "a1") {
  return {{"routing_ms", 0.5},
          {"owner_epoch", 3},
          {"unknown_key", true},
          {"invocation",
           {{"request_id", "s1"},
            {"actor", actor_json(actor_id)},
            {"event",
             {{"type", "connect"},
              {"connection", {{"id", "c1"}, {"metadata", nullptr}, {"tags", json::array()}}}}},
            {"connections", json::array()}}}};
}

TEST_F(EndpointsTest, SocketEventsRoundTrip) {
  using R = SubmitResult;
  using O = OperationOutcome;
  std::vector<actor::ActorSocketEffect> effects =
      *actor::deserialize_socket_effects("[" + std::string(kSendEffect) + "]");
  // The completed value "ignored" must not show up in the reply: this endpoint returns the effects
  // and drops the result, the reverse of what invoke does.
  invoker->next = R{{O::Completed{effects, "ignored"}}, std::nullopt};
  RawResponse r = post("socket-events", ostrel::json::dump_value(socket_event_body()), bearer(claims()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"type":"completed","effects":[)" + std::string(kSendEffect) + "]}");
  ASSERT_EQ(invoker->submissions.size(), 1u);
  const auto& event = std::get<ActorOperation::SocketEvent>(invoker->submissions[0].operation.value).invocation;
  EXPECT_EQ(event.request_id, "s1");
  EXPECT_EQ(invoker->submissions[0].owner_epoch, 3u);
  EXPECT_EQ(invoker->submissions[0].routing_ms, 0.5);
  EXPECT_TRUE(operations->calls.empty());  // the gateway applies the effects itself

  // The same outcome on invoke also names a reason, stale_owner; here the reply is the bare type.
  invoker->next = R{{O::Reroute{}}, std::nullopt};
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(socket_event_body()), bearer(claims())).body,
            R"({"type":"not_executed"})");
  // context() puts its text in front of the message, giving "submit: actor dispatcher stopped".
  // This endpoint passes a host error's text on in the reply, where invoke replaces it with a
  // general one.
  Error stopped("actor dispatcher stopped");
  stopped.context("submit");
  invoker->next = R{{O::HostError{stopped}}, std::nullopt};
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(socket_event_body()), bearer(claims())).body,
            R"({"type":"failed","message":"submit: actor dispatcher stopped"})");
  // Only the message survives; the code actor_error has no place in this reply.
  invoker->next = R{{O::Failed{{"actor_error", "handler threw"}}}, std::nullopt};
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(socket_event_body()), bearer(claims())).body,
            R"({"type":"failed","message":"handler threw"})");
}

// Unlike invoke, this endpoint reads the body before the ticket. The first three requests have no
// ticket and still get the answer for their body; the fourth has a sound body, and only then does
// the missing ticket count.
TEST_F(EndpointsTest, SocketEventsRefusals) {
  RawResponse not_json = post("socket-events", "nope", "", "text/plain");
  EXPECT_EQ(not_json.status, 415);
  // rfind() with position 0 matches at the start alone, so this tests for a prefix and allows a
  // charset after it. Body rejections here are plain text, not the JSON error form.
  EXPECT_EQ(not_json.header("content-type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(post("socket-events", "{", "").status, 400);
  EXPECT_EQ(post("socket-events", R"({"owner_epoch":3})", "").status, 422);
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(socket_event_body()), "").status, 401);
  // The path and the ticket agree on a1, so authorization passes; the event inside the body names
  // a2 and is caught by a check of its own.
  RawResponse mismatch =
      post("socket-events", ostrel::json::dump_value(socket_event_body("a2")), bearer(claims()));
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.body, error_json(403, "socket event actor mismatch"));
  RawResponse granted = post("socket-events", ostrel::json::dump_value(socket_event_body()),
                             bearer(with_grant(with_capability(claims()), {"x"})));
  EXPECT_EQ(granted.body, error_json(403, "operation is outside the actor grant"));
  EXPECT_TRUE(invoker->submissions.empty());
}

TEST_F(EndpointsTest, LargeSocketEventBodyIsSpooledAndAnswered) {
  using R = SubmitResult;
  using O = OperationOutcome;
  invoker->next = R{{O::Reroute{}}, std::nullopt};
  json body = socket_event_body();
  // 5 << 20 is 5,242,880 bytes, which makes the body slightly more than 5 MiB.
  body["padding"] = std::string(std::size_t{5} << 20, 'p');  // an unknown key, ignored once read
  RawResponse r = post("socket-events", ostrel::json::dump_value(body), bearer(claims()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"type":"not_executed"})");
  ASSERT_EQ(invoker->submissions.size(), 1u);
  EXPECT_EQ(std::get<ActorOperation::SocketEvent>(invoker->submissions[0].operation.value).invocation.request_id, "s1");

  // A large body is still judged before the ticket.
  body.erase("invocation");
  // Without its invocation the body no longer fits the record, and the request also lacks a
  // ticket. 422 rather than 401 shows that size does not change the order of the checks.
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(body), "").status, 422);
}

// Each endpoint takes its checks in its own order: which of two faults a
// request carries decides the answer.
TEST_F(EndpointsTest, EachEndpointReportsTheFirstFailingCheckInItsOrder) {
  // As 49 bytes is one too many for an actor name, bad_path routes normally and then fails as a
  // key. It serves as the fault to be paired with another one.
  const std::string long_name(49, 'n');
  const std::string bad_path = "/v1/projects/proj/actors/" + long_name + "/a1/";
  json granted = with_grant(with_capability(claims()), {"increment"});
  json granted_listing_other = with_grant(with_capability(claims()), {"other"});
  // This body has two faults, an epoch of zero and an actor other than the path's, and its case
  // adds a delegated ticket as a third. The epoch must win with 400, while the other two would
  // give 403.
  json event_epoch0 = socket_event_body();
  event_epoch0["invocation"]["actor"] = actor_json("a2");
  event_epoch0["owner_epoch"] = 0;
  // Sent with a delegated ticket, both faults give 403, so only the text of the answer tells which
  // check came first.
  json event_other_actor = socket_event_body("a2");
  json empty_id = invoke_body();
  empty_id["requestId"] = "";
  json extra = invoke_body();
  extra["homeRegion"] = "eu";
  // Both the epoch of zero and the close code 999 would give 400, so again it is the text that
  // shows the epoch was judged first.
  const std::string bad_effects =
      R"({"ownerEpoch":0,"effects":[{"type":"close","connection_id":"c1","code":999,"reason":""}]})";
  const std::string kGrant = "operation is outside the actor grant";
  const std::string kIncomplete = "actor ownership capability is incomplete";
  const std::string kForbidden = R"({"type":"failed","code":"forbidden","message":")" + kGrant + R"("})";
  // An empty body_out means that the body is not compared. Those cases are told apart by their
  // status alone, since the paired fault would have given a different one.
  struct Case {
    std::string name, route, body, content_type;
    std::function<std::string(EndpointsTest&)> authorization;
    std::string base;
    int status;
    std::string body_out;  // the whole answer body
  };
  auto plain = [](EndpointsTest& t) { return t.bearer(claims()); };
  const std::vector<Case> cases = {
      // invoke: body rejection, then authorization, then the grant, then validation.
      {"invoke: body rejection before the path key", "invoke", ostrel::json::dump_value(extra),
       "application/json", plain, bad_path, 422, ""},
      {"invoke: path key before the owner epoch", "invoke", ostrel::json::dump_value(invoke_body(0)),
       "application/json", plain, bad_path, 400, error_json(400, "actor name must be at most 48 bytes")},
      {"invoke: owner epoch before the grant", "invoke", ostrel::json::dump_value(invoke_body(0)),
       "application/json", [&](EndpointsTest& t) { return t.bearer(granted); }, std::string(kBase), 400,
       error_json(400, kIncomplete)},
      {"invoke: grant before validation", "invoke", ostrel::json::dump_value(empty_id), "application/json",
       [&](EndpointsTest& t) { return t.bearer(granted_listing_other); }, std::string(kBase), 200,
       kForbidden},
      // socket-effects: the grant, then the body, then authorization, then the effects.
      {"socket-effects: grant before the owner epoch", "socket-effects", R"({"ownerEpoch":0,"effects":[]})",
       "application/json", [&](EndpointsTest& t) { return t.bearer(granted); }, std::string(kBase), 403,
       error_json(403, kGrant)},
      {"socket-effects: body rejection before the path key", "socket-effects",
       R"({"ownerEpoch":3,"effects":[],"extra":1})", "application/json", plain, bad_path, 422, ""},
      {"socket-effects: path key", "socket-effects", R"({"ownerEpoch":3,"effects":[]})", "application/json",
       plain, bad_path, 400, error_json(400, "actor name must be at most 48 bytes")},
      {"socket-effects: owner epoch before the effects", "socket-effects", bad_effects, "application/json",
       plain, std::string(kBase), 400, error_json(400, kIncomplete)},
      // socket-events: the body, then authentication, authorization, the grant, the invocation's actor.
      {"socket-events: body before the ticket", "socket-events", "{", "application/json",
       [](EndpointsTest&) { return std::string("Basic x"); }, std::string(kBase), 400, ""},
      {"socket-events: owner epoch before the grant", "socket-events", ostrel::json::dump_value(event_epoch0),
       "application/json", [&](EndpointsTest& t) { return t.bearer(granted); }, std::string(kBase), 400,
       error_json(400, kIncomplete)},
      {"socket-events: path key", "socket-events", ostrel::json::dump_value(socket_event_body()),
       "application/json", plain, bad_path, 400, error_json(400, "actor name must be at most 48 bytes")},
      {"socket-events: grant before the actor mismatch", "socket-events",
       ostrel::json::dump_value(event_other_actor), "application/json",
       [&](EndpointsTest& t) { return t.bearer(granted_listing_other); }, std::string(kBase), 403,
       error_json(403, kGrant)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = post(c.route, c.body, c.authorization(*this), c.content_type, c.base);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body_out.empty()) {
      EXPECT_EQ(r.body, c.body_out);
    }
  }
  EXPECT_TRUE(invoker->submissions.empty());
  EXPECT_TRUE(operations->calls.empty());
  // Even the socket-effects cases end before the authority is asked about ownership.
  EXPECT_TRUE(authority->ownership_checks.empty());
}

// The bounds of the owner epoch and the capability's exact epoch, on all
// three endpoints.
TEST_F(EndpointsTest, OwnerEpochBoundsAndCapabilityEpochOnEveryEndpoint) {
  // 2^53-1 is the largest integer for which a double still holds it and every smaller one exactly,
  // so an epoch up to here survives a JSON reader that stores numbers as doubles. kMax + 1 is
  // 9007199254740992 and must be refused.
  constexpr std::uint64_t kMax = 9007199254740991ULL;
  // A reroute is still a successful HTTP answer on invoke and socket-events, so a 200 shows that
  // the epoch passed without needing a real result.
  invoker->next = SubmitResult{OperationOutcome::reroute(), std::nullopt};
  auto invoke_with = [](std::uint64_t epoch) { return ostrel::json::dump_value(invoke_body(epoch)); };
  // The empty list keeps delivery out of the test: the request passes the epoch and ownership
  // checks and ends with 204.
  auto effects_with = [](std::uint64_t epoch) {
    return ostrel::json::dump_value(json{{"ownerEpoch", epoch}, {"effects", json::array()}});
  };
  // The key here is owner_epoch, not ownerEpoch. Since unknown keys are ignored on this endpoint,
  // the camel case spelling would leave the epoch at 3 and the bounds untested.
  auto event_with = [](std::uint64_t epoch) {
    json body = socket_event_body();
    body["owner_epoch"] = epoch;
    return ostrel::json::dump_value(body);
  };
  struct Endpoint {
    std::string route;
    std::function<std::string(std::uint64_t)> body;
    int ok;
  };
  const std::vector<Endpoint> endpoints = {
      {"invoke", invoke_with, 200}, {"socket-effects", effects_with, 204}, {"socket-events", event_with, 200}};
  struct Case {
    std::string name;
    json claims;
    std::uint64_t epoch;
    int status;  // 0: the endpoint's success
  };
  // Without a capability the HTTP layer accepts any epoch from 1 to 2^53-1. With one, the body has
  // to repeat its epoch exactly: 7 against 7 passes, 8 against 7 is 403 even though 8 is within
  // the bounds.
  const std::vector<Case> cases = {
      {"no capability, epoch 1", claims(), 1, 0},
      {"no capability, epoch 2^53-1", claims(), kMax, 0},
      {"no capability, epoch 2^53", claims(), kMax + 1, 400},
      {"no capability, epoch 0", claims(), 0, 400},
      {"capability at its epoch", with_capability(claims(), 7), 7, 0},
      {"capability at another epoch", with_capability(claims(), 7), 8, 403},
  };
  for (const auto& endpoint : endpoints) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint.route + ": " + c.name);
      RawResponse r = post(endpoint.route, endpoint.body(c.epoch), bearer(c.claims));
      EXPECT_EQ(r.status, c.status == 0 ? endpoint.ok : c.status) << r.body;
    }
  }
}

// The header text the verifier sees: the value as sent, or the empty text
// when it is absent or holds a byte outside tab and 0x20-0x7E.
TEST(HostAuthentication, HeaderValuesOutsideVisibleAsciiReachTheVerifierAsEmpty) {
  // Refuses everything and records the text it was given. The override is const, hence the mutable
  // list.
  struct RecordingVerifier final : auth::ActorTicketVerifier {
    Result<ActorAuthorization> authenticate_authorization(std::string_view text) const override {
      seen.emplace_back(text);
      return fail("no");
    }
    mutable std::vector<std::string> seen;
  };
  // Kept under its concrete type so that the test can read the recorded texts after the service
  // has taken its share of the pointer.
  auto verifier = std::make_shared<RecordingVerifier>();
  // The service is called directly, without a server or client, so that odd bytes reach
  // authenticate() just as written and no HTTP parser can turn them away first. The sockets are
  // null because the test goes no further than authentication.
  ActorHostHttpService service{std::string(kSession), verifier,
                               std::make_shared<testing::FakeInvoker>(std::string(kHost)), nullptr};
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"visible text", "Bearer abc", "Bearer abc"},
      {"tab kept", "Bearer\tabc", "Bearer\tabc"},
      {"byte 0x80", "Bearer abc\x80", ""},
      {"byte 0xff", "\xff", ""},
      {"control byte", "Bearer a\x01", ""},
      {"delete", "Bearer a\x7f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::http::Headers headers;
    // A missing value adds no header at all, which is a different input from a header with an
    // empty value.
    if (c.value) headers.add("authorization", *c.value);
    auto result = service.authenticate(headers);
    ASSERT_FALSE(result);
    // The verifier's own text, "no", does not come through; whatever the cause, the caller sees
    // the same 401.
    EXPECT_EQ(result.error(), (HttpError{"invalid actor invocation ticket", 401}));
    // The verifier is expected to be called even when the header is absent or unusable. This has
    // to be an ASSERT, since back() on an empty list is undefined.
    ASSERT_FALSE(verifier->seen.empty());
    EXPECT_EQ(verifier->seen.back(), c.seen);
  }
}

// Calls authorize_grant() without a server. A null grant stands for a ticket that is not delegated
// and allows everything; with a grant, an operation that has no method is refused, which is the
// answer delegated tickets get on the socket endpoints.
TEST(HostGrant, OnlyListedMethodsByExactBytesAndNeverTheReservedOnes) {
  // Six of the seven listed names are reserved. Listing them is the point: their refusal then
  // cannot be explained by their absence, as it can for "decrement". The third field is 0 and
  // "increment" still passes, so this function does not judge the grant's expiry.
  InvocationGrant grant{"user-9", "g-1", 0, {"increment", "onMessage", "then", "connect", "onConnect",
                                             "broadcast", "onDisconnect"}};
  struct Case {
    const InvocationGrant* grant;
    std::optional<std::string_view> method;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, true},      {nullptr, "anything", true},       {&grant, std::nullopt, false},
      {&grant, "increment", true},        {&grant, "Increment", false},      {&grant, "increment ", false},
      {&grant, "", false},                {&grant, "onMessage", false},      {&grant, "then", false},
      {&grant, "connect", false},         {&grant, "onConnect", false},      {&grant, "broadcast", false},
      {&grant, "onDisconnect", false},    {&grant, "decrement", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.grant ? "grant, " : "no grant, ") + std::string(c.method.value_or("<none>")));
    auto result = authorize_grant(c.grant, c.method);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) {
      EXPECT_EQ(result.error(), (HttpError{"operation is outside the actor grant", 403}));
    }
  }
}

// Every body here is valid JSON, with a good ticket and media type. What fails is the conversion
// to the record, so the status is 422 and not the 400 of a syntax error or a refused value.
TEST_F(EndpointsTest, InvokeBodiesThatDoNotFitTheRecordAre422) {
  const std::string ticket = bearer(claims());
  auto with = [](std::string_view key, json value) {
    json body = invoke_body();
    body[std::string(key)] = std::move(value);
    return ostrel::json::dump_value(body);
  };
  auto without = [](std::string_view key) {
    json body = invoke_body();
    body.erase(std::string(key));
    return ostrel::json::dump_value(body);
  };
  std::string repeated = ostrel::json::dump_value(invoke_body());
  // A json object cannot hold the same key twice, so the second "method" is inserted into the
  // text, just before the closing brace. The record must refuse it instead of picking one of the
  // two values.
  repeated.insert(repeated.size() - 1, R"(,"method":"decrement")");
  // 1e20 is above the largest unsigned 64-bit value, about 1.8e19, so it fails on conversion. An
  // epoch such as 2^53 does fit and is refused later, with 400.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fractional owner epoch", with("ownerEpoch", 3.5)},
      {"owner epoch past 64 bits", with("ownerEpoch", 1e20)},
      {"owner epoch as text", with("ownerEpoch", "3")},
      {"unknown host state", with("hostState", "hot")},
      {"args not an array", with("args", json{{"a", 1}})},
      {"routing time as text", with("routingMs", "1")},
      {"missing args", without("args")},
      {"missing routing time", without("routingMs")},
      {"missing request ID", without("requestId")},
      {"repeated key", repeated},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    RawResponse r = post("invoke", body, ticket);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(r.body.find("Failed to deserialize the JSON body into the target type"), std::string::npos)
        << r.body;
  }
  EXPECT_TRUE(invoker->submissions.empty());
}

TEST_F(EndpointsTest, InvokeBodiesTheRecordAccepts) {
  invoker->next = SubmitResult{OperationOutcome::reroute(), std::nullopt};
  const std::string ticket = bearer(claims());
  struct Case {
    std::string name, body;
    request_tracking::HostState host_state;
    double routing_ms;
  };
  // The bodies are written out as text because the order of the keys is part of the test. A null
  // host state means the same as a missing one, warm, and the routing time may be negative, as
  // -2.5 arrives unchanged.
  const std::vector<Case> cases = {
      {"declaration order", R"({"hostState":"cold","routingMs":1,"requestId":"r1","ownerEpoch":3,)"
                            R"("method":"m","args":[]})",
       request_tracking::HostState::cold, 1},
      {"reversed order", R"({"args":[null,{"a":[1]}],"method":"m","ownerEpoch":3,"requestId":"r1",)"
                         R"("routingMs":0.25})",
       request_tracking::HostState::warm, 0.25},
      {"null host state", R"({"hostState":null,"routingMs":-2.5,"requestId":"r1","ownerEpoch":3,)"
                          R"("method":"m","args":[]})",
       request_tracking::HostState::warm, -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that index 0 is the submission of this request.
    invoker->submissions.clear();
    // The charset parameter must not keep the type from counting as JSON.
    RawResponse r = post("invoke", c.body, ticket, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"type":"not_executed","reason":"stale_owner"})");
    ASSERT_EQ(invoker->submissions.size(), 1u);
    EXPECT_EQ(invoker->submissions[0].host_state, c.host_state);
    EXPECT_EQ(invoker->submissions[0].routing_ms, c.routing_ms);
  }
}

// Provokes three failures in turn: a host error on invoke, lost ownership after a completed call,
// and lost ownership on socket-effects. The replies hide the causes, so the log is where the full
// chain of context and message has to appear. The replies themselves are not checked here.
TEST_F(EndpointsTest, FailuresAroundExecutionAreLoggedWithTheirCause) {
  using R = SubmitResult;
  using O = OperationOutcome;
  std::vector<actor::ActorSocketEffect> effects =
      *actor::deserialize_socket_effects("[" + std::string(kSendEffect) + "]");
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  Error stopped("actor dispatcher stopped");
  stopped.context("submit invocation");
  invoker->next = R{{O::HostError{stopped}}, std::nullopt};
  post("invoke", ostrel::json::dump_value(invoke_body()), bearer(claims()));
  invoker->next = R{{O::Completed{effects, "ok"}}, std::nullopt};
  Error lost("ownership record changed");
  lost.context("verify actor ownership");
  // The error object is passed on as it is, so the context added to it stays attached and can be
  // looked for in the log.
  authority->ownership = std::unexpected(lost);
  post("invoke", ostrel::json::dump_value(invoke_body()), bearer(claims()));
  const json publish = {{"ownerEpoch", 3},
                        {"effects", ostrel::json::parse_value("[" + std::string(kSendEffect) + "]")}};
  post("socket-effects", ostrel::json::dump_value(publish), bearer(claims()));
  // Capturing ends here, before the first ASSERT, because an early return must not leave the log
  // writing to a local string.
  log::capture_for_tests(nullptr, false, "info");

  // Splits the log into lines and parses each as one JSON object. A last line without a newline is
  // taken as well, and empty lines are skipped.
  std::vector<json> events;
  std::size_t start = 0;
  while (start < logs.size()) {
    std::size_t end = logs.find('\n', start);
    if (end == std::string::npos) end = logs.size();
    if (end > start) events.push_back(ostrel::json::parse_value(logs.substr(start, end - start)));
    start = end + 1;
  }
  // Searches the dumped text of each event, so the checks do not depend on which field holds the
  // message. It returns the first match, as a pointer into events, which must therefore not be
  // changed while the results are in use.
  auto find = [&](std::string_view message) -> const json* {
    for (const json& e : events)
      if (ostrel::json::dump_value(e).find(message) != std::string::npos) return &e;
    return nullptr;
  };
  const json* before = find("actor invocation failed before execution");
  ASSERT_NE(before, nullptr) << logs;
  EXPECT_NE(ostrel::json::dump_value(*before).find(R"("request_id":"r1")"), std::string::npos)
      << ostrel::json::dump_value(*before);
  EXPECT_NE(ostrel::json::dump_value(*before).find("submit invocation: actor dispatcher stopped"),
            std::string::npos);
  const json* delivery = find("actor completed but socket delivery failed");
  ASSERT_NE(delivery, nullptr) << logs;
  EXPECT_NE(ostrel::json::dump_value(*delivery).find(R"("request_id":"r1")"), std::string::npos)
      << ostrel::json::dump_value(*delivery);
  EXPECT_NE(ostrel::json::dump_value(*delivery).find("verify actor ownership: ownership record changed"),
            std::string::npos);
  // This request has no request ID to look for, so the check is on the cause and on the level,
  // WARN.
  const json* effects_failed = find("socket effects could not be delivered");
  ASSERT_NE(effects_failed, nullptr) << logs;
  EXPECT_NE(
      ostrel::json::dump_value(*effects_failed).find("verify actor ownership: ownership record changed"),
      std::string::npos);
  EXPECT_NE(ostrel::json::dump_value(*effects_failed).find("WARN"), std::string::npos)
      << ostrel::json::dump_value(*effects_failed);
}

// The host state and routing time take the same course as on invoke, but under snake case keys.
// The integer 4 arrives as 4.0, and the second body, which has no host state, arrives as warm.
TEST_F(EndpointsTest, SocketEventsPassTheHostStateAndRoutingTime) {
  invoker->next = SubmitResult{OperationOutcome::host_unavailable(), std::nullopt};
  json cold = socket_event_body();
  cold["host_state"] = "cold";
  cold["routing_ms"] = 4;
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(cold), bearer(claims())).body,
            R"({"type":"not_executed"})");
  EXPECT_EQ(post("socket-events", ostrel::json::dump_value(socket_event_body()), bearer(claims())).status,
            200);
  ASSERT_EQ(invoker->submissions.size(), 2u);
  EXPECT_EQ(invoker->submissions[0].host_state, request_tracking::HostState::cold);
  EXPECT_EQ(invoker->submissions[0].routing_ms, 4.0);
  EXPECT_EQ(invoker->submissions[1].host_state, request_tracking::HostState::warm);
}

// JSON has no way to write infinity or NaN, so such a duration becomes null. In the reply that
// looks the same as a queue wait that was not measured; the finite 0.5 is kept.
TEST(InvocationReplyJson, MetadataDurationsThatAreNotFiniteAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  InvocationReply reply{InvocationReply::NotExecuted{InvocationReply::NotExecutedReason::host_unavailable},
                        request_tracking::RequestTiming{inf, std::nan(""), 0.5,
                                                        request_tracking::HostState::cold}};
  EXPECT_EQ(reply.to_json(),
            R"({"type":"not_executed","reason":"host_unavailable","metadata":{"routingMs":null,)"
            R"("durationMs":0.5,"queueWaitMs":null,"hostState":"cold"}})");
}

// A known path with the wrong method gives 405, while an unknown name under the same prefix gives
// 404, even with POST and a good ticket.
TEST_F(EndpointsTest, OnlyPostOnTheThreeRoutesIsServed) {
  auto get = [&](std::string_view target) {
    return testing::raw_exchange(server->port(), "GET " + std::string(target) +
                                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(get(std::string(kBase) + "invoke").status, 405);
  EXPECT_EQ(get(std::string(kBase) + "socket-events").status, 405);
  EXPECT_EQ(post("find-actor", "{}", bearer(claims())).status, 404);
}

// A path that does not decode is the path extractor's plain-text 400,
// before the ticket and the body; a body that cannot be read is "Failed to
// buffer the request body" (after the ticket on invoke, before it on
// socket-events).
TEST_F(EndpointsTest, UndecodablePathsAndUnreadableBodies) {
  for (std::string_view route : {"invoke", "socket-effects", "socket-events"}) {
    SCOPED_TRACE(route);
    // The body, media type and ticket are all bad too, so the 400 shows the path comes first. Its
    // plain text type sets it apart from the JSON error that an invalid but decodable key gets.
    RawResponse r = post(route, "nope", "", "text/plain", "/v1/projects/%FF/actors/counter/a1/");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u) << r.head;
  }
  auto chunked = [&](std::string_view route, const std::string& authorization) {
    std::string request = "POST " + std::string(kBase) + std::string(route) +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    // The first chunk is sound: it announces 5 bytes and {"a": is 5 bytes long. Where the next
    // chunk size should stand there is "zz", which is not a hexadecimal number, so the failure
    // occurs in reading the body, after the headers were accepted.
    request += "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\nzz\r\n";
    return testing::raw_exchange(server->port(), request);
  };
  // invoke wraps the read failure in its JSON error form, while socket-events sends the same text
  // as a plain body. That is why one check looks for a message field and the other for a prefix.
  RawResponse invoke_unread = chunked("invoke", bearer(claims()));
  EXPECT_EQ(invoke_unread.status, 400) << invoke_unread.body;
  EXPECT_NE(invoke_unread.body.find(R"("message":"Failed to buffer the request body)"), std::string::npos)
      << invoke_unread.body;
  EXPECT_EQ(chunked("invoke", "").status, 401);
  RawResponse event_unread = chunked("socket-events", "");
  EXPECT_EQ(event_unread.status, 400) << event_unread.body;
  EXPECT_EQ(event_unread.body.rfind("Failed to buffer the request body", 0), 0u) << event_unread.body;
  EXPECT_TRUE(invoker->submissions.empty());
}

// The request announces 100 MiB, or 104,857,600 bytes, and has no ticket. Two things are measured:
// the client did not get to send it all before the refusal, and peak memory grew by less than 32
// MiB, so the body was not collected first.
TEST_F(EndpointsTest, UnauthenticatedHugeBodyIsRefusedUnread) {
  constexpr std::uint64_t kHundredMiB = 100ull << 20;
  // The peak is a high-water mark. Unless it is reset here, memory used by earlier tests could
  // hide the growth caused by this request.
  ASSERT_TRUE(testing::reset_peak_resident());
  const std::uint64_t before = testing::peak_resident_bytes();
  std::uint64_t sent = 0;
  RawResponse r = testing::streaming_post(server->port(), std::string(kBase) + "invoke", kHundredMiB,
                                          "Content-Type: application/json\r\n", &sent);
  const std::uint64_t after = testing::peak_resident_bytes();
  EXPECT_EQ(r.status, 401);
  EXPECT_LT(sent, kHundredMiB);
  EXPECT_LT(after - before, 32ull << 20) << "peak grew from " << before << " to " << after;
  EXPECT_TRUE(invoker->submissions.empty());
}

}  // namespace
}  // namespace ostrel::host::http
