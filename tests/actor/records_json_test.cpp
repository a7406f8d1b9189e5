// JSON forms of actor keys and socket records.
#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"
#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace ostrel::actor {
namespace {

using testing::JsonCase;
using testing::round_trip;
using testing::round_trip_buffered;

// Each row gives round_trip a JSON text and compares the result with either the key written back
// or "error: " and a message, so one table pins reader and writer together. The first row puts
// actor_id first and gets it back last: the writer keeps its own field order, whatever the input
// order was.
TEST(ActorKeyJsonTest, Cases) {
  // An unknown field is an error here, while the socket records below drop theirs. The array form
  // is positional in written order, so ["p","n","i"] fills project_id, actor_name and actor_id,
  // and two elements fail with the length found. An empty project_id reads and writes back
  // unchanged.
  const std::vector<JsonCase> cases = {
      {R"({"actor_id":"i","project_id":"p","actor_name":"n"})", R"({"project_id":"p","actor_name":"n","actor_id":"i"})"},
      {R"({"project_id":"p","actor_name":"n"})", "error: missing field `actor_id`"},
      {R"({"project_id":"p","actor_name":"n","actor_id":"i","x":1})",
       "error: unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id`"},
      {R"({"project_id":"p","project_id":"q","actor_name":"n","actor_id":"i"})", "error: duplicate field `project_id`"},
      {R"(["p","n","i"])", R"({"project_id":"p","actor_name":"n","actor_id":"i"})"},
      {R"(["p","n"])", "error: invalid length 2, expected struct ActorKey with 3 elements"},
      {R"("p")", "error: invalid type: string \"p\", expected struct ActorKey"},
      {R"({"project_id":1,"actor_name":"n","actor_id":"i"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"project_id":"","actor_name":"n","actor_id":"i"})", R"({"project_id":"","actor_name":"n","actor_id":"i"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorKey>(c.input), c.expected) << c.input;
  // A fourth element must fail too, but the wording is left open: the check asks for failure and
  // nothing more.
  EXPECT_FALSE(actor_key_from_json(R"(["p","n","i","x"])"));
  auto key = actor_key_from_json(R"({"project_id":"","actor_name":"n","actor_id":"i"})");
  ASSERT_TRUE(key);
  // The reader accepted this same text two lines up, so emptiness is caught by validate and not by
  // parsing. Code that needs a usable key has to call validate after reading one.
  EXPECT_EQ(key->validate().error().to_string(), "project ID must not be empty");
}

// A null metadata is a value and is written back as null, while a missing metadata is an error, so
// the two must stay distinct. Repeated tags are kept as given, and an unknown member is skipped
// whole, however deeply it nests.
TEST(SocketConnectionJsonTest, Cases) {
  // Metadata objects come back with their keys sorted: {"b":1,"a":[...]} is written with a before
  // b, at inner levels as well. Expected texts in this table therefore need sorted metadata keys
  // even where the input has them in another order.
  const std::vector<JsonCase> cases = {
      {R"({"id":"a","metadata":null,"tags":[]})", R"({"id":"a","metadata":null,"tags":[]})"},
      {R"({"id":"a","tags":[]})", "error: missing field `metadata`"},
      {R"({"metadata":null})", "error: missing field `id`"},
      {R"({"id":"a","metadata":{"b":1,"a":[1.5,{"z":true,"y":null}]},"tags":["t","t"],"extra":[[{}],{"k":[1]}]})",
       R"({"id":"a","metadata":{"a":[1.5,{"y":null,"z":true}],"b":1},"tags":["t","t"]})"},
      {R"({"id":"a","id":"b","metadata":null,"tags":[]})", "error: duplicate field `id`"},
      {R"(["a",{"k":1},["x"]])", R"({"id":"a","metadata":{"k":1},"tags":["x"]})"},
      {R"(["a",null])", "error: invalid length 2, expected struct ActorSocketConnection with 3 elements"},
      {R"({"id":"a","metadata":null,"tags":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":7,"metadata":null,"tags":[]})", "error: invalid type: integer `7`, expected a string"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct ActorSocketConnection"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketConnection>(c.input), c.expected) << c.input;
  // rfind with position 0 can match at the very start or not at all, which makes this a prefix
  // test: some error is required, and its wording is not pinned.
  EXPECT_EQ(round_trip<ActorSocketConnection>(R"(["a",null,[],1])").rfind("error: ", 0), 0u);

  // This overload starts from an already parsed JSON value instead of text. Metadata need not be
  // an object: the bare number 1 is kept as it is.
  auto from_value = deserialize_socket_connection(json::parse_value(R"({"id":"c","metadata":1,"tags":[]})"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->metadata, 1);
}

// The close code must fit u16 on reading: 65535 survives, 65536 and -1 are invalid values, and the
// string "1000" is an invalid type. The tag need not come first, as the second row shows, and it
// is matched with case, so Connect is unknown.
TEST(SocketEventJsonTest, Cases) {
  // The members stand in the order the writer uses, with no spaces, so the same text can serve as
  // input and as expected output.
  const std::string conn = R"({"id":"c","metadata":null,"tags":[]})";
  // A member that belongs to another variant is ignored, even when repeated: two code members in a
  // message event pass, while a repeated known field is an error elsewhere. In the array form the
  // tag is not counted, so ["message","c"] reports length 1 against 2 elements. A number works as
  // the tag of the inner message, where 1 means binary, but not as the event's own tag. Binary
  // data is not checked as base64 here.
  const std::vector<JsonCase> cases = {
      {R"({"type":"connect","connection":)" + conn + "}", R"({"type":"connect","connection":)" + conn + "}"},
      {R"({"connection_id":"c","message":{"data":"hi","type":"text"},"id":"x","type":"message"})",
       R"({"type":"message","connection_id":"c","message":{"type":"text","data":"hi"}})"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":1000,"was_clean":true})", "error: missing field `reason`"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":65535,"reason":"","was_clean":false})",
       R"({"type":"disconnect","connection":)" + conn + R"(,"code":65535,"reason":"","was_clean":false})"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":65536,"reason":"","was_clean":false})",
       "error: invalid value: integer `65536`, expected u16"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":-1,"reason":"","was_clean":false})",
       "error: invalid value: integer `-1`, expected u16"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":"1000","reason":"","was_clean":false})",
       "error: invalid type: string \"1000\", expected u16"},
      {R"({"type":"disconnect","connection":)" + conn + R"(,"code":1000,"reason":"","was_clean":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"message","connection_id":"c","code":1,"code":2,"message":{"type":"text","data":""}})",
       R"({"type":"message","connection_id":"c","message":{"type":"text","data":""}})"},
      {R"({"type":"Connect","connection":)" + conn + "}",
       "error: unknown variant `Connect`, expected one of `connect`, `message`, `disconnect`"},
      {R"({"type":"message","connection_id":"c","message":{"type":1,"data":"AA=="}})",
       R"({"type":"message","connection_id":"c","message":{"type":"binary","data":"AA=="}})"},
      {R"({"type":"message","connection_id":"c","message":{"type":2,"data":""}})",
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":1,"connection_id":"c","message":{"type":"text","data":""}})",
       "error: invalid type: integer `1`, expected variant identifier"},
      {R"(["message","c",{"type":"text","data":"x"}])",
       R"({"type":"message","connection_id":"c","message":{"type":"text","data":"x"}})"},
      {R"(["message","c"])", "error: invalid length 1, expected struct variant ActorSocketEvent::Message with 2 elements"},
      {R"({"type":"message","connection_id":"c","message":{"type":"binary","data":"not base64!"}})",
       R"({"type":"message","connection_id":"c","message":{"type":"binary","data":"not base64!"}})"},
      {R"({"type":"message","connection_id":"c","message":{"type":"text","data":null}})",
       "error: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketEvent>(c.input), c.expected) << c.input;
}

// Strictness belongs to each record and not to the whole document: the unknown trace is dropped at
// the top level, while an unknown x inside actor fails the read because the actor key rejects it.
TEST(SocketInvocationJsonTest, Cases) {
  const std::string key = R"({"project_id":"p","actor_name":"n","actor_id":"i"})";
  const std::string event = R"({"type":"message","connection_id":"c","message":{"type":"text","data":"x"}})";
  // One bad list element fails the whole invocation: two complete connections do not save the
  // third, which lacks tags. Nested failures appear in this table as the bare message, without a
  // path, unlike the direct calls further down.
  const std::vector<JsonCase> cases = {
      {R"({"request_id":"r","actor":)" + key + R"(,"event":)" + event + R"(,"connections":[],"trace":1})",
       R"({"request_id":"r","actor":)" + key + R"(,"event":)" + event + R"(,"connections":[]})"},
      {R"({"request_id":"r","actor":)" + key + "}", "error: missing field `event`"},
      {R"({"request_id":"r","actor":{"project_id":"p","actor_name":"n","actor_id":"i","x":1},"event":)" + event +
           R"(,"connections":[]})",
       "error: unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id`"},
      {R"({"request_id":"r","actor":)" + key + R"(,"event":)" + event +
           R"(,"connections":[{"id":"a","metadata":null,"tags":[]},{"id":"b","metadata":null,"tags":[]},{"id":"c","metadata":null}]})",
       "error: missing field `tags`"},
      {R"(["r",)" + key + "," + event + ",[]]",
       R"({"request_id":"r","actor":)" + key + R"(,"event":)" + event + R"(,"connections":[]})"},
      {R"(["r",)" + key + "," + event + "]", "error: invalid length 3, expected struct ActorSocketInvocation with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketInvocation>(c.input), c.expected) << c.input;

  // Read from a request body, a failure names its path.
  auto bad = deserialize_socket_invocation(R"({"request_id":"r","actor":{"project_id":"p","actor_name":"n"},"event":)" +
                                           event + R"(,"connections":[]})");
  ASSERT_FALSE(bad);
  // The prefix test pins the path and the message and leaves open any text that may follow. The
  // stream operator prints the full error when the check fails.
  EXPECT_EQ(bad.error().to_string().rfind("actor: missing field `actor_id`", 0), 0u) << bad.error().to_string();

  // A failure among an event's members ends its path at the event itself.
  auto in_event = deserialize_socket_invocation(R"({"request_id":"r","actor":)" + key +
                                                R"(,"event":{"type":"message","message":{"type":"text","data":"x"}},"connections":[]})");
  ASSERT_FALSE(in_event);
  EXPECT_EQ(in_event.error().to_string(), "event: missing field `connection_id`");
  auto in_list = deserialize_socket_invocation(R"({"request_id":"r","actor":)" + key + R"(,"event":)" + event +
                                               R"(,"connections":[{"id":"a","metadata":null,"tags":[]},{"id":"b","metadata":null,"tags":[2]}]})");
  ASSERT_FALSE(in_list);
  // Path indexes count from zero: the bad tag 2 is the first tag of the second connection, hence
  // connections[1].tags[0].
  EXPECT_EQ(in_list.error().to_string().rfind("connections[1].tags[0]: invalid type: integer `2`, expected a string", 0), 0u)
      << in_list.error().to_string();
}

TEST(SocketQueryJsonTest, Cases) {
  // Turns a query into one short string so that a single comparison covers both fields. A query
  // with tag x and countOnly true reads "tag=x count", and an empty object reads "no tag list".
  auto read = [](std::string_view text) -> std::string {
    auto q = json::decode<SocketQuery>(text, json::DefaultReader<SocketQuery>{});
    if (!q) return "error: " + q.error().message;
    return (q->tag ? "tag=" + *q->tag : std::string("no tag")) + (q->count_only ? " count" : " list");
  };
  // Both fields are optional in the object form, and a null tag equals an absent one. The array
  // form may stop after the tag, so ["x"] leaves countOnly false, but an empty array fails with
  // length 0. A bare null is an error and not an empty query.
  const std::vector<JsonCase> cases = {
      {"{}", "no tag list"},
      {R"({"tag":null})", "no tag list"},
      {R"({"tag":"x","countOnly":true})", "tag=x count"},
      {R"({"tag":"x","extra":1})", "error: unknown field `extra`, expected `tag` or `countOnly`"},
      {R"({"countOnly":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"tag":"a","tag":"b"})", "error: duplicate field `tag`"},
      {R"({"countOnly":true,"countOnly":true})", "error: duplicate field `countOnly`"},
      {R"(["x"])", "tag=x list"},
      {R"([null,true])", "no tag count"},
      {"[]", "error: invalid length 0, expected struct SocketQuery with 2 elements"},
      {"null", "error: invalid type: null, expected struct SocketQuery"},
      {"5", "error: invalid type: integer `5`, expected struct SocketQuery"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ostrel::actor
