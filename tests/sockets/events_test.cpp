// The socket-event records: what a gateway sends a host and what it reads
// back, in both directions.
#include "sockets/events.hpp"

#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"

namespace ostrel::sockets {
namespace {
namespace events_test {

using testing::JsonCase;
using testing::round_trip;

// Spliced into the request cases both as input and as expected output, so its field order and
// spacing must already match what the writer emits. A reordered key or an added space here would
// make the unchanged round trip fail.
constexpr const char* kInvocation =
    R"({"request_id":"r1","actor":{"project_id":"p","actor_name":"chat","actor_id":"a"},)"
    R"("event":{"type":"message","connection_id":"c1","message":{"type":"text","data":"hi"}},"connections":[]})";

// Each pair holds an input and the one string expected from parsing and rewriting it: JSON on
// success, or text starting with "error: ". Object fields may come in any order and unknown ones
// vanish on rewriting, while missing or duplicate ones are errors. The array form puts the tag
// first, and lengths are counted after it, so `["failed"]` reports length 0.
TEST(SocketEventJsonTest, Replies) {
  const std::vector<JsonCase> cases = {
      {R"({"type":"not_executed"})", R"({"type":"not_executed"})"},
      {R"({"type":"not_executed","reason":"stale_owner"})", R"({"type":"not_executed"})"},
      {R"({"type":"failed","message":"boom","code":"x"})", R"({"type":"failed","message":"boom"})"},
      {R"({"message":"boom","type":"failed"})", R"({"type":"failed","message":"boom"})"},
      {R"({"type":"failed"})", "error: missing field `message`"},
      {R"({"type":"completed"})", "error: missing field `effects`"},
      {R"({"type":"completed","effects":[]})", R"({"type":"completed","effects":[]})"},
      {R"({"effects":[{"connection_id":"c","code":1000,"reason":"","type":"close"}],"type":"completed"})",
       R"({"type":"completed","effects":[{"type":"close","connection_id":"c","code":1000,"reason":""}]})"},
      {R"({"type":"completed","effects":[{"connection_id":"c"}]})", "error: missing field `type`"},
      {R"({"type":"failed","message":"a","message":"b"})", "error: duplicate field `message`"},
      {R"(["failed","boom"])", R"({"type":"failed","message":"boom"})"},
      {R"(["completed",[]])", R"({"type":"completed","effects":[]})"},
      {R"(["failed"])", "error: invalid length 0, expected struct variant SocketEventReply::Failed with 1 element"},
      {R"({"type":"done"})",
       "error: unknown variant `done`, expected one of `completed`, `not_executed`, `failed`"},
      {R"({"type":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"effects":[]})", "error: missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<SocketEventReply>(c.input), c.expected) << c.input;
  // The reply must be the entire text. A complete object followed by ` x` is an error, not a reply
  // with leftovers.
  auto trailing = socket_event_reply_from_json(R"({"type":"not_executed"} x)");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().to_string().find("trailing characters"), std::string::npos);
}

TEST(SocketEventJsonTest, Requests) {
  const std::string invocation = kInvocation;
  // Canonical order of the four request fields. The reordered object, with its extra `trace`, and
  // the array form must both come back as exactly this string.
  const std::string written = R"({"host_state":"cold","routing_ms":1.25,"owner_epoch":7,"invocation":)" + invocation + "}";
  const std::vector<JsonCase> cases = {
      {written, written},
      {R"({"invocation":)" + invocation + R"(,"owner_epoch":7,"routing_ms":1.25,"host_state":"cold","trace":{}})",
       written},
      {R"(["cold",1.25,7,)" + invocation + "]", written},
      {R"({"host_state":null,"routing_ms":0,"owner_epoch":1,"invocation":)" + invocation + "}",
       R"({"host_state":null,"routing_ms":0.0,"owner_epoch":1,"invocation":)" + invocation + "}"},
      {R"({"host_state":"hot","routing_ms":0,"owner_epoch":1,"invocation":)" + invocation + "}",
       "error: unknown variant `hot`, expected `cold` or `warm`"},
      {R"({"routing_ms":0,"owner_epoch":1})", "error: missing field `invocation`"},
      {R"(["cold",1.25,7])", "error: invalid length 3, expected struct SocketEventRequest with 4 elements"},
  };
  // A request has no tag, so its array length counts every element: three values report length 3
  // against the 4 expected. An integer `0` for `routing_ms` is accepted but written back as `0.0`,
  // and a null `host_state` stays null rather than being dropped.
  for (const auto& c : cases) EXPECT_EQ(round_trip<SocketEventRequest>(c.input), c.expected) << c.input;

  // Built from values instead of text, which also covers `warm`, a state the table never parses
  // successfully. The initializers are positional, so they depend on the declared field order.
  SocketEventRequest request{request_tracking::HostState::warm, 0.5, 3,
                             actor::deserialize_socket_invocation(invocation).value()};
  const std::string text = to_json(request);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  // The rest of the invocation is covered by the parse and comparison below.
  EXPECT_EQ(text.rfind(R"({"host_state":"warm","routing_ms":0.5,"owner_epoch":3,"invocation":{"request_id":"r1",)", 0),
            0u)
      << text;
  EXPECT_EQ(socket_event_request_from_json(text).value(), request);
}

}  // namespace events_test
}  // namespace
}  // namespace ostrel::sockets
