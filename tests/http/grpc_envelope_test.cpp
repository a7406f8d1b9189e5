/*
 * Checks how the envelope functions turn a command or reply string into Protobuf wire bytes and
 * back. Expected bytes are written out by hand, so encoder and decoder are each held to the wire
 * format and not only to each other. The decoding cases run from a table that pairs raw input with
 * either the decoded command or the exact error text. A separate test pins the nesting limit for
 * groups of unknown fields.
 */
#include "http/grpc_envelope.hpp"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error; the cast keeps the
// low eight bits. Zero bytes survive because each value is appended on its own.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(GrpcEnvelope, EncodesOneLengthDelimitedField) {
  // An empty string is the field's default value and is left off the wire entirely, tag included.
  EXPECT_EQ(encode_request_message({""}), "");
  EXPECT_EQ(encode_request_message({"{}"}), bytes({0x0A, 2, '{', '}'}));
  std::string big(300, 'x');
  // The length 300 needs a two-byte varint: its low seven bits are 0x2C, sent as 0xAC with the
  // continuation bit, and 300 >> 7 leaves 0x02.
  EXPECT_EQ(encode_reply_message({big}), bytes({0x0A, 0xAC, 0x02}) + big);
  auto round = decode_reply_message(encode_reply_message({big}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->reply_json, big);
}

TEST(GrpcEnvelope, DecodesPerProtobufRules) {
  // Each key in the inputs is field number << 3 | wire type, so 0x0A is field 1 with type 2 and
  // 0x13 is field 2 with type 3. In the oversized key, the fifth byte 0x10 is shifted by 28 bits,
  // giving 4294967296.
  struct Case {
    const char* name;
    std::string input;
    std::string command;  // when it decodes
    std::string error;    // otherwise
  } cases[] = {
      {"empty message", "", "", ""},
      {"one field", bytes({0x0A, 1, 'a'}), "a", ""},
      {"last field 1 wins", bytes({0x0A, 1, 'a', 0x0A, 2, 'b', 'c'}), "bc", ""},
      {"not UTF-8 is fine here", bytes({0x0A, 1, 0xFF}), "\xFF", ""},
      {"unknown varint field", bytes({0x10, 0x96, 0x01, 0x0A, 1, 'a'}), "a", ""},
      {"unknown 64-bit field", bytes({0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 1, 'a'}), "a", ""},
      {"unknown bytes field", bytes({0x12, 2, 'x', 'y', 0x0A, 1, 'a'}), "a", ""},
      {"unknown 32-bit field", bytes({0x15, 1, 2, 3, 4}), "", ""},
      {"unknown group", bytes({0x13, 0x08, 0x01, 0x14, 0x0A, 1, 'a'}), "a", ""},
      {"field 1 underflow", bytes({0x0A, 5, 'a'}), "",
       "failed to decode Protobuf message: ControlPlaneRequest.command_json: buffer underflow"},
      {"field 1 wrong wire type", bytes({0x08, 1}), "",
       "failed to decode Protobuf message: ControlPlaneRequest.command_json: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"field 1 as group", bytes({0x0B, 0x0C}), "",
       "failed to decode Protobuf message: ControlPlaneRequest.command_json: invalid wire type: StartGroup "
       "(expected LengthDelimited)"},
      {"field 1 truncated length", bytes({0x0A, 0x80}), "",
       "failed to decode Protobuf message: ControlPlaneRequest.command_json: invalid varint"},
      {"tag 0", bytes({0x02, 0}), "", "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 6", bytes({0x0E}), "", "failed to decode Protobuf message: invalid wire type value: 6"},
      {"wire type 7", bytes({0x0F}), "", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "",
       "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"truncated key", bytes({0x80}), "", "failed to decode Protobuf message: invalid varint"},
      {"unknown field underflow", bytes({0x12, 5, 'x'}), "",
       "failed to decode Protobuf message: buffer underflow"},
      {"unknown 64-bit underflow", bytes({0x11, 1, 2}), "",
       "failed to decode Protobuf message: buffer underflow"},
      {"stray end group", bytes({0x14}), "", "failed to decode Protobuf message: unexpected end group tag"},
      {"mismatched end group", bytes({0x13, 0x1C}), "",
       "failed to decode Protobuf message: unexpected end group tag"},
      {"unterminated group", bytes({0x13}), "", "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_request_message(c.input);
    // An empty error marks the input as decodable; command is compared only in that case.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->command_json, c.command);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The reply decoder has to name its own message and field in the error. Here the length says 9
  // and no bytes follow.
  auto reply = decode_reply_message(bytes({0x0A, 9}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(),
            "failed to decode Protobuf message: ControlPlaneReply.reply_json: buffer underflow");
}

TEST(GrpcEnvelope, GroupsNestAtMostOneHundredDeep) {
  // Builds balanced groups: depth 2 gives 13 13 14 14. The input is well formed at every depth, so
  // only the limit can reject it.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open.push_back(0x13);   // field 2, start group
      close.push_back(0x14);  // field 2, end group
    }
    return open + close;
  };
  EXPECT_TRUE(decode_request_message(nested(100)));
  auto deep = decode_request_message(nested(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "failed to decode Protobuf message: recursion limit reached");
}

}  // namespace
}  // namespace ostrel::http
