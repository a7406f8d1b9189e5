// The socket-effect limits, at and one past each boundary.
#include <gtest/gtest.h>

#include "actor/socket.hpp"

namespace ostrel::actor {
namespace {

using E = ActorSocketEffect;

// Gives "ok" or the error's full text, so that success and failure can share one expected column
// in the table.
std::string check(std::vector<ActorSocketEffect> effects) {
  auto status = validate_socket_effects(effects);
  return status ? std::string("ok") : status.error().to_string();
}

// Wraps the effect in a list of one, so single effects take the same path through the validator as
// lists do.
std::string check(ActorSocketEffect effect) { return check(std::vector<ActorSocketEffect>{std::move(effect)}); }

// `n` copies of a three-byte character (U+20AC).
std::string euros(std::size_t n) {
  std::string s;
  // Each round adds three bytes but one character, which tells byte limits from character limits:
  // 43 rounds give 129 bytes, yet 43 characters.
  for (std::size_t i = 0; i < n; ++i) s += "\xe2\x82\xac";
  return s;
}

E close(std::string id, std::uint16_t code, std::string reason) { return {E::Close{std::move(id), code, std::move(reason)}}; }
E send(std::string id, ActorSocketMessage message) { return {E::Send{std::move(id), std::move(message)}}; }
// The connection ID is fixed to a valid one, so a failure here can come from the tags alone.
E set_tags(std::vector<std::string> tags) { return {E::SetTags{"c", std::move(tags)}}; }
E auto_response(std::optional<std::string> request, std::optional<std::string> response) {
  return {E::SetAutoResponse{std::move(request), std::move(response)}};
}

// Metadata {"k":"<fill>"} whose compact text is `size` bytes.
nlohmann::json metadata_of_size(std::size_t size) {
  // The frame {"k":""} takes 8 bytes, so a size of 16384 leaves 16376 fill letters, each one byte
  // in the text. The size must be at least 8, because the subtraction below is unsigned and would
  // wrap.
  const std::size_t overhead = std::string(R"({"k":""})").size();
  return nlohmann::json{{"k", std::string(size - overhead, 'x')}};
}

struct Case {
  const char* name;
  ActorSocketEffect effect;
  std::string expected;
};

// Limits differ in unit. IDs are measured in bytes, so 43 three-byte characters make 129 and fail
// against 128. Tags and automatic responses are measured in characters, so 256 such characters
// pass as a tag although they take 768 bytes.
TEST(SocketEffectLimitsTest, Boundaries) {
  const std::string id_empty = "socket connection ID is empty";
  const std::string id_long = "socket connection ID exceeds 128 bytes";
  const std::string bad_code = "socket close code must be 1000 or between 3000 and 4999";
  // Stray bits count as invalid: in "aGVsbG9=" the 9 stands for 61, binary 111101, and its last
  // two bits belong to no byte. The accepted "aGVsbG8=" ends in 8, which is 60, binary 111100,
  // with those bits zero.
  const std::string bad_base64 = "socket binary message is not valid base64";
  std::vector<std::string> ten(10, "t");
  std::vector<std::string> eleven(11, "t");
  std::vector<std::string> eleven_with_empty = eleven;
  // The list now breaks two rules at once. The expected message is the one about the count, which
  // pins that check ahead of the one on each tag.
  eleven_with_empty[3] = "";

  // Rows with two faults pin the order of checks: the ID comes before the close code and before
  // the state, and a broadcast checks its exceptions, then its tags, then its message. Changing
  // that order changes which message a caller sees. The code rows sit on both sides of each edge:
  // 2999 and 5000 fail, 3000 and 4999 pass.
  const std::vector<Case> cases = {
      {"id of 128 bytes", close(std::string(128, 'c'), 1000, ""), "ok"},
      {"id of 129 bytes", close(std::string(129, 'c'), 1000, ""), id_long},
      {"id of 43 three-byte characters", close(euros(43), 1000, ""), id_long},
      {"empty id", close("", 1000, ""), id_empty},
      {"code 1000", close("c", 1000, ""), "ok"},
      {"code 3000", close("c", 3000, ""), "ok"},
      {"code 4999", close("c", 4999, ""), "ok"},
      {"code 999", close("c", 999, ""), bad_code},
      {"code 1001", close("c", 1001, ""), bad_code},
      {"code 1005", close("c", 1005, ""), bad_code},
      {"code 2999", close("c", 2999, ""), bad_code},
      {"code 5000", close("c", 5000, ""), bad_code},
      {"reason of 123 bytes", close("c", 1000, std::string(123, 'r')), "ok"},
      {"reason of 124 bytes", close("c", 1000, std::string(124, 'r')), "socket close reason exceeds 123 bytes"},
      {"reject shares the rules", {E::Reject{"c", 2000, ""}}, bad_code},
      {"reject id before code", {E::Reject{"", 2000, ""}}, id_empty},
      {"ten tags", set_tags(ten), "ok"},
      {"eleven tags", set_tags(eleven), "socket tags exceed 10 entries"},
      {"eleven tags with an empty one", set_tags(eleven_with_empty), "socket tags exceed 10 entries"},
      {"empty tag", set_tags({"a", ""}), "socket tag is empty"},
      {"tag of 256 multi-byte characters", set_tags({euros(256)}), "ok"},
      {"tag of 257 characters", set_tags({std::string(257, 't')}), "socket tag exceeds 256 characters"},
      {"metadata of 16384 bytes", {E::SetMetadata{"c", metadata_of_size(16384)}}, "ok"},
      {"metadata of 16385 bytes", {E::SetMetadata{"c", metadata_of_size(16385)}}, "socket metadata exceeds 16384 bytes"},
      {"no automatic response", auto_response(std::nullopt, std::nullopt), "ok"},
      {"request only", auto_response("ping", std::nullopt), "automatic response requires both request and response"},
      {"response only", auto_response(std::nullopt, "pong"), "automatic response requires both request and response"},
      {"request of 2048 characters", auto_response(euros(2048), "pong"), "ok"},
      {"request of 2049 characters", auto_response(std::string(2049, 'q'), "pong"),
       "automatic response exceeds 2048 characters"},
      {"response of 2049 characters", auto_response("ping", std::string(2049, 'q')),
       "automatic response exceeds 2048 characters"},
      {"state update, disjoint", {E::StateUpdate{nlohmann::json::object(), {"a"}, {}, std::nullopt}}, "ok"},
      {"state update, changed and removed", {E::StateUpdate{nlohmann::json{{"a", 1}}, {"a"}, {}, std::nullopt}},
       "state field is both changed and removed"},
      {"state update, changes an array", {E::StateUpdate{nlohmann::json::array(), {}, {}, std::nullopt}},
       "public state must be a JSON object"},
      {"state update, bad exception id", {E::StateUpdate{nlohmann::json::object(), {}, {"ok", ""}, std::nullopt}},
       id_empty},
      {"state snapshot, string state", {E::StateSnapshot{"c", "state", std::nullopt}}, "public state must be a JSON object"},
      {"state snapshot, id first", {E::StateSnapshot{"", "state", std::nullopt}}, id_empty},
      {"send text of any data", send("c", ActorSocketMessage::text("not base64 ===")), "ok"},
      {"send binary", send("c", ActorSocketMessage::binary("aGVsbG8=")), "ok"},
      {"send empty binary", send("c", ActorSocketMessage::binary("")), "ok"},
      {"binary without padding", send("c", ActorSocketMessage::binary("aGVsbG8")), bad_base64},
      {"binary with stray bits", send("c", ActorSocketMessage::binary("aGVsbG9=")), bad_base64},
      {"binary with white space", send("c", ActorSocketMessage::binary("aGVs bG8=")), bad_base64},
      {"binary url-safe alphabet", send("c", ActorSocketMessage::binary("-_-_")), bad_base64},
      {"broadcast exceptions before tags",
       {E::Broadcast{ActorSocketMessage::text("x"), {""}, eleven, ActorSocketTagMatch::all}}, id_empty},
      {"broadcast tags before message",
       {E::Broadcast{ActorSocketMessage::binary("!"), {}, eleven, ActorSocketTagMatch::any}},
       "socket tags exceed 10 entries"},
      {"broadcast bad binary", {E::Broadcast{ActorSocketMessage::binary("!"), {}, {}, ActorSocketTagMatch::all}},
       bad_base64},
  };
  for (const auto& c : cases) {
    const std::string got = check(c.effect);
    // The base64 failure carries the decoder's description as its cause.
    if (c.expected == bad_base64)
      EXPECT_EQ(got.rfind(bad_base64 + ": ", 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SocketEffectLimitsTest, ListsStopAtTheFirstViolation) {
  EXPECT_EQ(check(std::vector<ActorSocketEffect>{}), "ok");
  // The second and third effects are both invalid, with different messages. Getting the close code
  // message shows that the check runs in list order and returns at the first fault.
  EXPECT_EQ(check({close("c", 1000, ""), close("c", 999, ""), set_tags({""})}),
            "socket close code must be 1000 or between 3000 and 4999");
  auto status = validate_socket_effects(std::vector<ActorSocketEffect>{send("c", ActorSocketMessage::binary("aGVsbG8"))});
  ASSERT_FALSE(status);
  // The context holds just the rule's own message. The decoder's description is kept apart from it
  // and joins it, after a colon, in the full text.
  ASSERT_EQ(status.error().contexts().size(), 1u);
  EXPECT_EQ(status.error().contexts()[0], "socket binary message is not valid base64");
}

// Objects and arrays nested `depth` levels deep, alternating.
nlohmann::json metadata_of_depth(std::size_t depth) {
  // The null at the centre is not counted as a level. Depth 0 gives null, depth 1 gives [null] and
  // depth 2 gives {"k":[null]}, growing from the inside out.
  nlohmann::json value = nullptr;
  for (std::size_t i = 0; i < depth; ++i)
    value = i % 2 ? nlohmann::json{{"k", std::move(value)}} : nlohmann::json::array({std::move(value)});
  return value;
}

TEST(SocketEffectLimitsTest, StandaloneChecks) {
  EXPECT_TRUE(validate_metadata(metadata_of_size(16384)));
  EXPECT_EQ(validate_metadata(metadata_of_size(16385)).error().to_string(), "socket metadata exceeds 16384 bytes");
  EXPECT_TRUE(validate_metadata(metadata_of_depth(123)));
  // The text of this value is only 500 bytes, from 62 arrays at 2 bytes, 62 objects at 6 and the
  // null at 4. The size limit is far away, so the nesting rule alone can reject it.
  EXPECT_EQ(validate_metadata(metadata_of_depth(124)).error().to_string(),
            "socket metadata exceeds 123 levels of nesting");
  // A deep branch beside shallow ones counts.
  nlohmann::json wide = nlohmann::json::array({1, "x", metadata_of_depth(123), nlohmann::json::object()});
  // The outer array adds one level to the branch of 123, which makes 124. The depth is that of the
  // deepest branch, whatever stands before or after it.
  EXPECT_EQ(validate_metadata(wide).error().to_string(), "socket metadata exceeds 123 levels of nesting");
  // The nesting limit must hold through effect validation too, with the same message as the direct
  // call.
  EXPECT_EQ(check(E{E::SetMetadata{"c", metadata_of_depth(124)}}), "socket metadata exceeds 123 levels of nesting");
  // Null metadata and an empty tag list both pass: the limits are upper bounds and set no minimum.
  EXPECT_TRUE(validate_metadata(nullptr));
  EXPECT_TRUE(validate_tags(std::vector<std::string>{}));
}

TEST(Base64CheckTest, Canonical) {
  // The empty string passes, as do texts in groups of four with no, one or two padding signs. Plus
  // and slash belong to the standard alphabet.
  for (std::string ok : {"", "Zg==", "Zm8=", "Zm9v", "+/+/", "AA=="}) EXPECT_TRUE(check_standard_base64(ok)) << ok;
  // Four characters are not enough in themselves: "Zg=A" has data after padding, "====" is nothing
  // but padding, and the last entry holds a line break. "Zh==" fails on stray bits, since h is 33,
  // binary 100001, and its low four bits must be zero, as they are for g at 32.
  for (std::string bad : {"Z", "Zg=", "Zg", "Zh==", "Zm9=", "Zm9v=", "====", "Z===", "Zg=A", "Zm9\n"})
    EXPECT_FALSE(check_standard_base64(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::actor
