// JSON forms of socket effects: reading, both writers, the diagnostic form.
#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"
#include "actor/socket.hpp"

namespace ostrel::actor {
namespace {

using testing::JsonCase;
using testing::round_trip;
using testing::round_trip_buffered;

// Spliced into both inputs and expected outputs, so its members must stay in the writer's order,
// type before data.
const std::string kText = R"({"type":"text","data":"hi"})";

// What happens to an absent member depends on the field. A missing tag_match is written out as
// "all", and missing automatic response texts are written as null. A missing or null version is
// left out, while version 0 is written, so presence decides and not the value. In state_update an
// absent except_connection_ids stays absent but null is an error; in broadcast the same field is
// required.
TEST(SocketEffectJsonTest, ObjectForm) {
  // Reading checks type and range, not the protocol limits: code 2000 and an empty connection_id
  // pass, 70000 and -1 do not fit u16, and 1000.0 fails by type although it is a whole number.
  // Members of other variants are dropped, as with tags and version on a send. Tags must match
  // exactly, so a capital letter or a trailing space makes an unknown variant.
  const std::vector<JsonCase> cases = {
      {R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":[],"tags":[]})",
       R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":[],"tags":[],"tag_match":"all"})"},
      {R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":["a"],"tags":["t"],"tag_match":"any"})",
       R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":["a"],"tags":["t"],"tag_match":"any"})"},
      {R"({"type":"broadcast","message":)" + kText + R"(,"tags":[]})", "error: missing field `except_connection_ids`"},
      {R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":[],"tags":[],"tag_match":"some"})",
       "error: unknown variant `some`, expected `all` or `any`"},
      {R"({"type":"state_update","changes":{"b":1,"a":2},"removed":[]})",
       R"({"type":"state_update","changes":{"a":2,"b":1},"removed":[]})"},
      {R"({"type":"state_update","removed":["x"],"version":3,"changes":{}})",
       R"({"type":"state_update","changes":{},"removed":["x"],"version":3})"},
      {R"({"type":"state_update","changes":{},"removed":[],"except_connection_ids":["c"]})",
       R"({"type":"state_update","changes":{},"removed":[],"except_connection_ids":["c"]})"},
      {R"({"type":"state_update","changes":{},"removed":[],"except_connection_ids":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"set_auto_response"})", R"({"type":"set_auto_response","request":null,"response":null})"},
      {R"({"type":"set_auto_response","request":"ping"})", R"({"type":"set_auto_response","request":"ping","response":null})"},
      {R"({"type":"state_snapshot","connection_id":"c","state":{},"version":null})",
       R"({"type":"state_snapshot","connection_id":"c","state":{}})"},
      {R"({"type":"state_snapshot","connection_id":"c","state":{},"version":0})",
       R"({"type":"state_snapshot","connection_id":"c","state":{},"version":0})"},
      {R"({"type":"state_snapshot","connection_id":"c","state":{},"version":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"close","connection_id":"c","code":70000,"reason":""})", "error: invalid value: integer `70000`, expected u16"},
      {R"({"type":"close","connection_id":"c","code":-1,"reason":""})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"type":"close","connection_id":"c","code":1000.0,"reason":""})",
       "error: invalid type: floating point `1000.0`, expected u16"},
      {R"({"type":"close","connection_id":"","code":2000,"reason":""})",
       R"({"type":"close","connection_id":"","code":2000,"reason":""})"},
      {R"({"type":"close","connection_id":"c","code":1000,"reason":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"reject","connection_id":"c","code":1000})", "error: missing field `reason`"},
      {R"({"type":"set_metadata","connection_id":"c","metadata":null})",
       R"({"type":"set_metadata","connection_id":"c","metadata":null})"},
      {R"({"type":"set_metadata","connection_id":"c"})", "error: missing field `metadata`"},
      {R"({"type":"send","connection_id":"c","message":)" + kText + R"(,"tags":["x"],"version":1})",
       R"({"type":"send","connection_id":"c","message":)" + kText + "}"},
      {R"({"type":"Send"})",
       "error: unknown variant `Send`, expected one of `set_auto_response`, `state_snapshot`, `state_update`, `send`, "
       "`broadcast`, `close`, `reject`, `set_metadata`, `set_tags`"},
      {R"({"type":"send "})", "error: unknown variant `send `, expected one of `set_auto_response`, `state_snapshot`, "
                              "`state_update`, `send`, `broadcast`, `close`, `reject`, `set_metadata`, `set_tags`"},
      {R"({"type":"send","type":"send"})", "error: duplicate field `type`"},
      {R"({"connection_id":"c"})", "error: missing field `type`"},
      {R"({"type":"close"})", "error: missing field `connection_id`"},
      {R"({"type":"state_update"})", "error: missing field `changes`"},
      {R"({"type":"broadcast"})", "error: missing field `message`"},
      {R"("close")", "error: invalid type: string \"close\", expected internally tagged enum ActorSocketEffect"},
      {R"({"type":3,"connection_id":"c","message":{"type":"text","data":""}})",
       "error: invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketEffect>(c.input), c.expected) << c.input;
}

// The tag comes first and is not counted: ["close","c",1000] is reported as length 2 out of 3.
// Trailing tag_match and version may be left off, with the same result as in the object form. The
// automatic response is stricter here, since its two texts may be absent from an object but must
// be given as null in an array. An empty array lacks its tag, so it reports a missing type and not
// a length.
TEST(SocketEffectJsonTest, ArrayForm) {
  const std::vector<JsonCase> cases = {
      {R"(["close","c",1000,"bye"])", R"({"type":"close","connection_id":"c","code":1000,"reason":"bye"})"},
      {R"(["close","c",1000])", "error: invalid length 2, expected struct variant ActorSocketEffect::Close with 3 elements"},
      {R"(["broadcast",)" + kText + ",[],[]]",
       R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":[],"tags":[],"tag_match":"all"})"},
      {R"(["set_auto_response"])",
       "error: invalid length 0, expected struct variant ActorSocketEffect::SetAutoResponse with 2 elements"},
      {R"(["set_auto_response",null,null])", R"({"type":"set_auto_response","request":null,"response":null})"},
      {R"(["state_snapshot","c",{}])", R"({"type":"state_snapshot","connection_id":"c","state":{}})"},
      {"[]", "error: missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketEffect>(c.input), c.expected) << c.input;
  // One element too many must also fail; the prefix test leaves the message open.
  EXPECT_EQ(round_trip<ActorSocketEffect>(R"(["close","c",1000,"r",5])").rfind("error: ", 0), 0u);
}

// The buffered path accepts a number as the tag, where the plain path rejects "type":3 in the
// object table. The number is a zero-based index into the order listed by the unknown variant
// message: 0 is set_auto_response, 4 is broadcast and 5 is close. Reordering the variants would
// change what such messages mean.
TEST(SocketEffectJsonTest, InsideAnExecutorMessageTagsMayBeNumbers) {
  EXPECT_EQ(round_trip_buffered<ActorSocketEffect>(R"({"type":5,"connection_id":"c","code":1000,"reason":""})"),
            R"({"type":"close","connection_id":"c","code":1000,"reason":""})");
  // The index rule also holds for the nested tag_match, where "all" is 0 and "any" is 1.
  EXPECT_EQ(round_trip_buffered<ActorSocketEffect>(R"({"type":4,"message":)" + kText +
                                                   R"(,"except_connection_ids":[],"tags":[],"tag_match":1})"),
            R"({"type":"broadcast","message":)" + kText + R"(,"except_connection_ids":[],"tags":[],"tag_match":"any"})");
}

TEST(SocketEffectJsonTest, ListsFailWholeAndRoundTrip) {
  // The entries around the faulty send are valid, so this shows that one bad effect yields an
  // error for the whole list and no partial result.
  auto bad = deserialize_socket_effects(
      R"([{"type":"set_tags","connection_id":"c","tags":[]},{"type":"send","message":{"type":"text","data":""}},{"type":"set_auto_response"}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("missing field `connection_id`"), std::string::npos);
  // A single effect is not taken as a list of one; the outer value has to be an array.
  EXPECT_FALSE(deserialize_socket_effects(R"({"type":"send"})"));

  // One effect of each of the nine kinds, written just as the writer would: compact, fields in its
  // order, tag_match spelled out and unset optional fields left out. The exact comparison below
  // depends on that. The adjacent literals join into one string, so the commas between effects sit
  // inside the literals.
  const std::string text =
      R"([{"type":"set_auto_response","request":"a","response":"b"},)"
      R"({"type":"state_snapshot","connection_id":"c","state":{"a":{"b":[1,-2,0.5]}},"version":7},)"
      R"({"type":"state_update","changes":{"x":null},"removed":["y"],"except_connection_ids":["c"]},)"
      R"({"type":"send","connection_id":"c","message":{"type":"binary","data":"AAE="}},)"
      R"({"type":"broadcast","message":{"type":"text","data":"\"q\"\n"},"except_connection_ids":[],"tags":["t"],"tag_match":"any"},)"
      R"({"type":"close","connection_id":"c","code":4000,"reason":"r"},)"
      R"({"type":"reject","connection_id":"c","code":1000,"reason":""},)"
      R"({"type":"set_metadata","connection_id":"c","metadata":[true]},)"
      R"({"type":"set_tags","connection_id":"c","tags":[]}])";
  auto effects = deserialize_socket_effects(text);
  // This has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(effects) << effects.error().to_string();
  ASSERT_EQ(effects->size(), 9u);
  EXPECT_EQ(socket_effects_to_json(*effects), text);
  EXPECT_EQ(socket_effects_to_json({}), "[]");

  std::string out = R"({"type":"completed")";
  // The text so far is an open object that already holds a member. With false passed, the call
  // puts the comma, the key and the array after it, and the closing brace is left to the caller.
  ASSERT_TRUE(serialize_socket_effects_into(out, false, "effects", *effects));
  out += "}";
  EXPECT_EQ(out, R"({"type":"completed","effects":)" + text + "}");

  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("ownerEpoch");
  w.u64(3);
  // This writer adds the key and its array inside an object the caller has opened, and the caller
  // still has to close it. The span views the first effect in place, so the vector must outlive
  // the call.
  serialize_socket_effects(w, "effects", std::span(*effects).first(1));
  w.end_object();
  EXPECT_EQ(body, R"({"ownerEpoch":3,"effects":[{"type":"set_auto_response","request":"a","response":"b"}]})");
}

// This form is not JSON: it gives the variant's name, then its fields with quoted strings and
// plain numbers, and shows an unset optional as None.
TEST(SocketEffectJsonTest, DiagnosticForm) {
  ActorSocketEffect close{ActorSocketEffect::Close{"c", 1000, "bye"}};
  EXPECT_EQ(describe(close), R"(Close { connection_id: "c", code: 1000, reason: "bye" })");
  // The list overload reuses the single form for each entry, joins the entries with a comma and a
  // space, and encloses them in square brackets.
  std::vector<ActorSocketEffect> list = {close, {ActorSocketEffect::SetAutoResponse{}}};
  EXPECT_EQ(describe(list), R"([Close { connection_id: "c", code: 1000, reason: "bye" }, SetAutoResponse { request: None, response: None }])");
}

}  // namespace
}  // namespace ostrel::actor
