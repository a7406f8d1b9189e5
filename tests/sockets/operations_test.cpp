/*
 * Checks the JSON forms of socket operations and of the replies to them. Most cases go through
 * tables that parse an input, write it back and compare the result with canonical JSON or an error
 * text. Operations are also read through a buffered path, which accepts a numeric variant index
 * that the direct path rejects. The last test calls the reply reader and the writers directly, to
 * cover text around a body and values built in code.
 */
#include "sockets/operations.hpp"

#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"

namespace ostrel::sockets {
namespace {

using testing::JsonCase;
using testing::round_trip;
using testing::round_trip_buffered;

// Dispatch is on `type`, wherever it stands in the object. An absent `tag` on `connections` is
// filled in and written as null, but in the array form the element is required, so
// `["connections"]` fails while `["connections",null]` works. `count` carries no fields, so a
// `tag` given with it is dropped. Variant names are case-sensitive.
TEST(SocketOperationJsonTest, Operations) {
  const std::vector<JsonCase> cases = {
      {R"({"type":"connections"})", R"({"type":"connections","tag":null})"},
      {R"({"type":"count","tag":"x"})", R"({"type":"count"})"},
      {R"({"tag":"x","type":"connections"})", R"({"type":"connections","tag":"x"})"},
      {R"({"type":"publish"})", "error: missing field `effects`"},
      {R"({"type":"publish","effects":[]})", R"({"type":"publish","effects":[]})"},
      {R"({"type":"publish","effects":[{"type":"close","connection_id":"c","code":1000,"reason":""}]})",
       R"({"type":"publish","effects":[{"type":"close","connection_id":"c","code":1000,"reason":""}]})"},
      {R"(["connections","x"])", R"({"type":"connections","tag":"x"})"},
      {R"(["connections",null])", R"({"type":"connections","tag":null})"},
      {R"(["connections"])", "error: invalid length 0, expected struct variant SocketOperation::Connections with 1 element"},
      {R"(["publish"])", "error: invalid length 0, expected struct variant SocketOperation::Publish with 1 element"},
      {R"({"type":"count","type":"count"})", "error: duplicate field `type`"},
      {R"({"type":"Count"})", "error: unknown variant `Count`, expected one of `publish`, `connections`, `count`"},
      {R"({"tag":"x"})", "error: missing field `type`"},
      {R"({"type":2})", "error: invalid type: integer `2`, expected variant identifier"},
      {"7", "error: invalid type: integer `7`, expected internally tagged enum SocketOperation"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<SocketOperation>(c.input), c.expected) << c.input;
  // Inside a command the variant index selects too.
  EXPECT_EQ(round_trip_buffered<SocketOperation>(R"({"type":2})"), R"({"type":"count"})");
  // The three variants have indices 0 to 2 in the order `publish`, `connections`, `count`. Index 2
  // therefore selects `count`, and 3 is the first value out of range. Reordering the variants
  // would change what an index means.
  EXPECT_EQ(round_trip_buffered<SocketOperation>(R"({"type":3})"),
            "error: invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// The count covers the full unsigned 64-bit range: 18446744073709551615 is 2^64 - 1 and must
// return digit for digit, which a detour through a double would not preserve. A negative integer
// is a bad value, while a fraction is a bad type. The reply name is `published`, so the
// operation's own `publish` is unknown here.
TEST(SocketOperationJsonTest, Replies) {
  const std::vector<JsonCase> cases = {
      {R"({"type":"published"})", R"({"type":"published"})"},
      {R"({"type":"count"})", "error: missing field `count`"},
      {R"({"type":"count","count":0})", R"({"type":"count","count":0})"},
      {R"({"type":"count","count":18446744073709551615})", R"({"type":"count","count":18446744073709551615})"},
      {R"({"type":"count","count":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"count","count":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"connections","connections":[{"id":"a","metadata":{},"tags":["t"]}]})",
       R"({"type":"connections","connections":[{"id":"a","metadata":{},"tags":["t"]}]})"},
      {R"({"type":"connections"})", "error: missing field `connections`"},
      {R"(["count"])", "error: invalid length 0, expected struct variant SocketOperationReply::Count with 1 element"},
      {R"(["connections"])",
       "error: invalid length 0, expected struct variant SocketOperationReply::Connections with 1 element"},
      {R"({"type":"publish"})", "error: unknown variant `publish`, expected one of `published`, `connections`, `count`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<SocketOperationReply>(c.input), c.expected) << c.input;
}

TEST(SocketOperationJsonTest, ReplyBodies) {
  // Trailing whitespace such as a final newline is accepted, unlike the second object appended
  // further down.
  auto ok = socket_operation_reply_from_json("{\"type\":\"count\",\"count\":3}\n");
  ASSERT_TRUE(ok);
  // `std::get` throws if another alternative is held, so this line checks the chosen variant as
  // well as the number.
  EXPECT_EQ(std::get<SocketOperationReply::Count>(ok->value).count, 3u);
  auto trailing = socket_operation_reply_from_json(R"({"type":"published"}{"type":"published"})");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string().rfind("trailing characters", 0), 0u) << trailing.error().to_string();
  // A default-constructed `Connections` has no tag, and the writer still emits the key as null.
  EXPECT_EQ(to_json(SocketOperation{SocketOperation::Connections{}}), R"({"type":"connections","tag":null})");
  EXPECT_EQ(to_json(SocketOperationReply{SocketOperationReply::Published{}}), R"({"type":"published"})");
}

}  // namespace
}  // namespace ostrel::sockets
