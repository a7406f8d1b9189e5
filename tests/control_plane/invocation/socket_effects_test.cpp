// Socket-effects publishing through the public router to a loopback fake
// host: the order of the checks (the credential before the body), the
// relayed answer and the failures that leave the outcome unknown.
#include "control_plane/invocation/socket_effects.hpp"

#include <gtest/gtest.h>

#include "control_plane/invocation/publish_fixture.hpp"
#include "http/server.hpp"
#include "json/text.hpp"

#include <future>

namespace ostrel::control_plane::invocation::publish {
namespace {

// The path names the same project, actor name and ID as room(), so a token for room() matches it
// and a token for actor a2 does not.
const std::string kTarget = "/v1/projects/proj/actors/Room/a1/socket-effects";
const std::string kSend = R"({"type":"send","connection_id":"c1","message":{"type":"text","data":"hi"}})";

actor::ActorKey room() { return actor::ActorKey{"proj", "Room", "a1"}; }
// The effects text is pasted in unparsed, so a caller joins several objects with its own commas,
// and an empty string gives "effects":[].
std::string publish_body(std::uint64_t epoch, const std::string& effects) {
  return R"({"ownerEpoch":)" + std::to_string(epoch) + R"(,"effects":[)" + effects + "]}";
}

TEST_F(PublishTest, WithoutAGatewayComponentEveryRequestIsRefused) {
  // The route is cleared before start(), so the router comes up without its gateway.
  gateway_route_.reset();
  start();
  // The three requests range from no credential with a broken body to a fully valid call. The same
  // 401 for each shows that the missing gateway is decided before either the header or the body
  // counts.
  for (const auto& [authorization, body] :
       std::vector<std::pair<std::string, std::string>>{{"", "not json"},
                                                        {"Bearer nope", publish_body(kEpoch, "")},
                                                        {token_for(room()), publish_body(kEpoch, kSend)}}) {
    const auto r = post(kTarget, body, authorization);
    EXPECT_EQ(r.status, 401) << authorization;
    EXPECT_EQ(r.body, error_of("unauthenticated", "gateway is not configured"));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(PublishTest, TheCredentialIsCheckedBeforeTheBody) {
  start();
  const std::string valid = token_for(room());
  // Most refused credentials are paired with the broken body "{", which on its own would give 400.
  // A 401 for such a pair therefore proves which check ran first. The epoch case needs a
  // well-formed body, because the epoch to compare with the token is read from it.
  const struct {
    std::string name;
    std::string authorization;
    std::string body;
    std::string content_type;
    int status;
    std::string reply;
  } cases[] = {
      {"no credential, bad body", "", "{", "application/json", 401,
       error_of("unauthenticated", "bearer token required")},
      {"a credential that is not visible ASCII", "Bearer caf\xc3\xa9", "{", "application/json", 401,
       error_of("unauthenticated", "bearer token required")},
      {"a rejected credential, bad body", "Bearer nope", "{", "application/json", 401,
       error_of("unauthenticated", "actor invocation credential was rejected")},
      {"an API key is no invocation token", std::string("Bearer ") + kKey, publish_body(kEpoch, kSend),
       "application/json", 401, error_of("unauthenticated", "actor invocation credential was rejected")},
      {"another actor's token, bad body", token_for(actor::ActorKey{"proj", "Room", "a2"}), "{",
       "application/json", 401, error_of("unauthenticated", "actor invocation credential was rejected")},
      {"a valid token, bad body", valid, "{", "application/json", 400, ""},
      {"a valid token, wrong content type", valid, publish_body(kEpoch, kSend), "text/plain", 400,
       error_of("invalid_request", "Expected request with `Content-Type: application/json`")},
      {"a valid token at another epoch", valid, publish_body(kEpoch + 1, kSend), "application/json", 401,
       error_of("unauthenticated", "actor invocation credential was rejected")},
      {"an invalid effect", valid,
       publish_body(kEpoch, kSend + R"(,{"type":"close","connection_id":"c1","code":1001,"reason":""})"),
       "application/json", 400,
       error_of("invalid_request", "socket close code must be 1000 or between 3000 and 4999")},
  };
  for (const auto& c : cases) {
    const auto r = post(kTarget, c.body, c.authorization, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty reply marks a case whose message comes from the JSON parser, so only the error code
    // is compared and the wording stays free.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    } else {
      EXPECT_EQ(json::parse_value_or_discarded(r.body)["error"]["code"], "invalid_request") << c.name;
    }
  }
  EXPECT_TRUE(calls().empty()) << "nothing reaches the host before every check passed";
}

TEST_F(PublishTest, ALargeBodyWithARejectedCredentialIsNotRead) {
  start();
  constexpr std::uint64_t kHundredMiB = 100ull << 20;
  // The first credential is no token at all. The second is a real token for a2, which can only be
  // refused by comparing it with the actor in the path, and even that must not need the body.
  for (const std::string& authorization :
       {std::string("Bearer nope"), token_for(actor::ActorKey{"proj", "Room", "a2"})}) {
    std::uint64_t sent = 0;
    const auto r = testing::streaming_post(
        port_, kTarget, kHundredMiB,
        "Content-Type: application/json\r\nAuthorization: " + authorization + "\r\n", &sent);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, error_of("unauthenticated", "actor invocation credential was rejected"));
    // The count stays below the full 104,857,600 bytes only if the answer came while the caller
    // was still sending.
    EXPECT_LT(sent, kHundredMiB);
  }
}

TEST_F(PublishTest, TheHostsAnswerIsRelayed) {
  start();
  const std::string authorization = token_for(room());
  // The replies are chosen to expose rewriting. The 409 body ends in a space that parsing and
  // printing again would lose, and the 200 body starts with a zero byte, so its length of 3 is
  // given explicitly to keep the string from ending there.
  const struct {
    std::string name;
    std::string effects;
    HostReply reply;
  } cases[] = {
      {"204 without a body", kSend, HostReply{204, "", ""}},
      {"409 with a JSON error", kSend,
       HostReply{409, R"({"error":{"code":"stale_owner","message":"old epoch"}} )"}},
      {"200 with bytes", "", HostReply{200, std::string("\x00\x01\xff", 3), "application/x-raw"}},
  };
  for (const auto& c : cases) {
    script(c.reply);
    // The recorded calls pile up over the cases, so each case compares against the count taken
    // just before its own request.
    const std::size_t before = calls().size();
    const auto r = post(kTarget, publish_body(kEpoch, c.effects), authorization);
    EXPECT_EQ(r.status, c.reply.status) << c.name;
    EXPECT_EQ(r.body, c.reply.body) << c.name;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    // The caller gets this type even when the host said application/x-raw, so the host's own
    // content type is not passed on.
    EXPECT_EQ(r.header("content-type"), "application/octet-stream") << c.name;
    const auto seen = calls();
    ASSERT_EQ(seen.size(), before + 1) << c.name << ": one call, never repeated";
    const HostCall& call = seen.back();
    EXPECT_EQ(call.target, kTarget) << c.name;
    EXPECT_EQ(call.authorization, authorization) << c.name << ": the caller's header, unchanged";
    EXPECT_EQ(call.content_type, "application/json") << c.name;
    EXPECT_EQ(call.body, publish_body(kEpoch, c.effects)) << c.name;
  }
}

TEST_F(PublishTest, DotSegmentsReachTheHostAsTheyAre) {
  start();
  // Both IDs are path segments that a URL normaliser would fold away: "Room/../socket-effects"
  // would shrink to "socket-effects" directly under "actors", and "Room/./socket-effects" would
  // lose its actor ID. The host must see the target exactly as it was sent.
  for (const std::string& id : {std::string("."), std::string("..")}) {
    const std::string target = "/v1/projects/proj/actors/Room/" + id + "/socket-effects";
    const auto r = post(target, publish_body(kEpoch, kSend), token_for(actor::ActorKey{"proj", "Room", id}));
    EXPECT_EQ(r.status, 204) << id << ": " << r.body;
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back().target, target);
  }
}

TEST_F(PublishTest, ACallerThatLeavesStopsTheWaitForTheHost) {
  start();
  // Two promises fix the order of events: arrived tells the test that the host has the call, and
  // release keeps the host from answering until the test allows it.
  std::promise<void> arrived;
  std::promise<void> release;
  // A shared_future can be copied into the callback, whereas a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  script(HostReply{.status = 204, .before = [&arrived, released] {
                     arrived.set_value();
                     released.wait();
                   }});
  testing::LeavingCaller caller(
      port_, testing::post_request(kTarget, publish_body(kEpoch, kSend), token_for(room())));
  // The caller may leave only after the host has the call, otherwise the test would not exercise
  // the wait for an answer.
  arrived.get_future().wait();
  // Answered while the host still holds the call.
  const std::string answer = caller.leave();
  // Releasing earlier would let the host's 204 win over the 499. Releasing is still needed,
  // because the callback is blocked on it.
  release.set_value();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 499")) << answer;
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(PublishTest, AnUnreachableHostLeavesTheOutcomeUnknown) {
  std::string closed_route;
  {
    // Port 0 asks the system for a free port. The listener is destroyed at the end of this block,
    // which leaves an address where nothing listens.
    auto listener = http::TcpListener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener);
    closed_route = "http://127.0.0.1:" + std::to_string(listener->port());
  }
  start();
  // The route to dial travels inside the token, so this token alone sends the call to the closed
  // port.
  const auto r = post(kTarget, publish_body(kEpoch, kSend), token_for(room(), kEpoch, closed_route));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_of("outcome_unknown",
                             "actor invocation was dispatched but its outcome could not be confirmed"));
}

}  // namespace
}  // namespace ostrel::control_plane::invocation::publish
