/*
 * Pins the wire text of the executor connection in both directions: the exact lines the host
 * encodes, and what the decoder makes of lines from the executor. The encoding half builds
 * messages in memory and compares whole strings, so key order, omitted members and the closing
 * line feed are part of the contract. The decoding half feeds JSON text through small helpers that
 * record a failure and hand back a default value, after which the tests look into the returned
 * variant. Rejected input is checked by error text, including the column, so a change in wording
 * or in the order of checks shows up here. No socket is involved; each test is a plain call into
 * the codec.
 */
#include "actor/executor_connection/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::actor::executor_connection {
namespace {

// The braces fill project, actor name and actor id in that order, as the encoded lines below show.
ActorKey key() { return {"proj", "counter", "c1"}; }

// Encodes a message that is expected to be valid. A failed encoding is recorded here and yields an
// empty string, so the caller's comparison fails too and the remaining checks of the test still
// run.
std::string encode(ServerMessage message) {
  auto line = encode_server_message(message);
  // gtest evaluates the streamed operand only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(line.has_value()) << line.error().to_string();
  return line.value_or("");
}

TEST(ServerMessageTest, CompletionAndAttachedLines) {
  // An unset optional leaves its member out instead of writing null: with a txid and no error the
  // line has no "error", and in the next case the reverse.
  EXPECT_EQ(encode({ServerMessage::SqliteCommitted{3, 42, std::nullopt}}),
            "{\"type\":\"sqlite_committed\",\"message_id\":3,\"txid\":42}\n");
  EXPECT_EQ(encode({ServerMessage::SqliteCommitted{3, std::nullopt, "capture failed: disk full"}}),
            "{\"type\":\"sqlite_committed\",\"message_id\":3,\"error\":\"capture failed: disk full\"}\n");
  // The type of the second argument chooses the JSON form: a std::uint64_t is written as a number,
  // a vector of connections as an array. The explicit std::uint64_t{2} selects the count.
  EXPECT_EQ(encode({ServerMessage::SocketConnections{5, std::uint64_t{2}, std::nullopt}}),
            "{\"type\":\"socket_connections\",\"message_id\":5,\"connections\":2}\n");
  // An empty list is still written as [] beside the error, so "connections" is present on failure
  // as well.
  EXPECT_EQ(encode({ServerMessage::SocketConnections{5, std::vector<ActorSocketConnection>{},
                                                     "actor connection lookup is unavailable"}}),
            "{\"type\":\"socket_connections\",\"message_id\":5,\"connections\":[],"
            "\"error\":\"actor connection lookup is unavailable\"}\n");
  // The metadata is built with z before a but is written a before z, because nlohmann::json keeps
  // object keys sorted by default. The expected text depends on that order.
  ActorSocketConnection conn{"k1", nlohmann::json{{"z", 1}, {"a", true}}, {"blue"}};
  EXPECT_EQ(encode({ServerMessage::SocketConnections{9, std::vector<ActorSocketConnection>{conn}, std::nullopt}}),
            "{\"type\":\"socket_connections\",\"message_id\":9,\"connections\":"
            "[{\"id\":\"k1\",\"metadata\":{\"a\":true,\"z\":1},\"tags\":[\"blue\"]}]}\n");
  EXPECT_EQ(encode({ServerMessage::SocketEffectsPublished{6, std::nullopt}}),
            "{\"type\":\"socket_effects_published\",\"message_id\":6}\n");
  EXPECT_EQ(encode({ServerMessage::SocketEffectsPublished{6, "socket output cannot precede connection acceptance"}}),
            "{\"type\":\"socket_effects_published\",\"message_id\":6,"
            "\"error\":\"socket output cannot precede connection acceptance\"}\n");
  // executor_test.cpp expects this same text, without the line feed, as the line that mark_ready()
  // sends; a change of protocol number has to be made in both places.
  EXPECT_EQ(encode({ServerMessage::Attached{}}), "{\"type\":\"attached\",\"supports_residency\":true,\"protocol\":24}\n");
}

TEST(ServerMessageTest, CommandLines) {
  // The command and the SQLite state are passed by address, so these locals must outlive the
  // encode calls that use them. That also lets one hydrate command be encoded with two different
  // states.
  ExecutorCommand hydrate{ExecutorCommand::Hydrate{key()}};
  SqliteState with_path{7, "/data/actor.db"};
  // Two levels of absence are told apart: a state without a path writes "sqlite" with the txid
  // alone, while a null state pointer, used further down, drops the "sqlite" member altogether.
  // "resident_only" is written even when it is false.
  SqliteState no_path{7, std::nullopt};
  EXPECT_EQ(encode({ServerMessage::Command{1, &hydrate, &with_path, false}}),
            "{\"type\":\"command\",\"message_id\":1,\"command\":{\"type\":\"hydrate\",\"actor\":"
            "{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},"
            "\"sqlite\":{\"txid\":7,\"path\":\"/data/actor.db\"},\"resident_only\":false}}\n");
  EXPECT_EQ(encode({ServerMessage::Command{2, &hydrate, &no_path, false}}),
            "{\"type\":\"command\",\"message_id\":2,\"command\":{\"type\":\"hydrate\",\"actor\":"
            "{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},"
            "\"sqlite\":{\"txid\":7},\"resident_only\":false}}\n");

  // An empty argument list has to appear as [] and not be left out.
  ExecutorCommand invoke{ExecutorCommand::Invoke{ActorInvocation("r-1", key(), "add", {})}};
  EXPECT_EQ(encode({ServerMessage::Command{3, &invoke, nullptr, true}}),
            "{\"type\":\"command\",\"message_id\":3,\"command\":{\"type\":\"invoke\",\"request_id\":\"r-1\","
            "\"actor\":{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},"
            "\"method\":\"add\",\"args\":[],\"resident_only\":true}}\n");

  ExecutorCommand escaped{ExecutorCommand::Invoke{ActorInvocation(
      "r\"2", key(), "say", {nlohmann::json("line\nbreak\\\x01\xc3\xa9"), nlohmann::json{{"b", 1.5}, {"a", nullptr}}})}};
  EXPECT_EQ(encode({ServerMessage::Command{4, &escaped, &with_path, false}}),
            "{\"type\":\"command\",\"message_id\":4,\"command\":{\"type\":\"invoke\",\"request_id\":\"r\\\"2\","
            "\"actor\":{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},"
            "\"method\":\"say\",\"args\":[\"line\\nbreak\\\\\\u0001\xc3\xa9\",{\"a\":null,\"b\":1.5}],"
            "\"sqlite\":{\"txid\":7,\"path\":\"/data/actor.db\"},\"resident_only\":false}}\n");

  ExecutorCommand evict{ExecutorCommand::Evict{key()}};
  EXPECT_EQ(encode({ServerMessage::Command{5, &evict, nullptr, false}}),
            "{\"type\":\"command\",\"message_id\":5,\"command\":{\"type\":\"evict\",\"actor\":"
            "{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},\"resident_only\":false}}\n");

  // The connection's null metadata and empty tags are both written out, as null and [], unlike the
  // unset optionals above that vanish from the line.
  ActorSocketInvocation socket{"r-3", key(),
                               ActorSocketEvent{ActorSocketEvent::Message{"k1", ActorSocketMessage::text("hi")}},
                               {ActorSocketConnection{"k1", nullptr, {}}}};
  ExecutorCommand event{ExecutorCommand::WebsocketEvent{socket}};
  EXPECT_EQ(encode({ServerMessage::Command{6, &event, &no_path, false}}),
            "{\"type\":\"command\",\"message_id\":6,\"command\":{\"type\":\"websocket_event\",\"request_id\":\"r-3\","
            "\"actor\":{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"c1\"},"
            "\"event\":{\"type\":\"message\",\"connection_id\":\"k1\",\"message\":{\"type\":\"text\",\"data\":\"hi\"}},"
            "\"connections\":[{\"id\":\"k1\",\"metadata\":null,\"tags\":[]}],"
            "\"sqlite\":{\"txid\":7},\"resident_only\":false}}\n");
  // A websocket event counts as an invocation, as a method call would, but only some socket events
  // are connect events and a message is not one. Eviction is not an invocation.
  EXPECT_FALSE(event.is_connect_event());
  EXPECT_TRUE(event.is_invocation());
  EXPECT_FALSE(evict.is_invocation());
}

TEST(ServerMessageTest, InvalidUtf8IsAnEncodingError) {
  // The byte 0xff cannot occur anywhere in UTF-8. The encoder has to report it through its result,
  // so that no line is produced and no exception reaches the caller.
  ExecutorCommand invoke{ExecutorCommand::Invoke{ActorInvocation("r", key(), "m", {nlohmann::json("\xff")})}};
  auto line = encode_server_message({ServerMessage::Command{1, &invoke, nullptr, false}});
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().to_string(), "executor message text is not valid UTF-8");
}

TEST(LoadMessageTest, SortedEnvironmentOnOneLine) {
  // B is given before A and comes out after it. The line feed inside A's value must be escaped,
  // since a raw one would split the message in two for a reader that works line by line.
  auto line = encode_load_message("/customer/app.pyz", {{"B", "2"}, {"A", "x\ny"}});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "{\"entrypoint\":\"/customer/app.pyz\",\"environment\":{\"A\":\"x\\ny\",\"B\":\"2\"},\"type\":\"load\"}\n");
  EXPECT_EQ(encode_load_message("/customer/a.mjs", {}).value(),
            "{\"entrypoint\":\"/customer/a.mjs\",\"environment\":{},\"type\":\"load\"}\n");
}

// Space, tab, carriage return, line feed and form feed are removed, from the end only. A vertical
// tab is not JSON whitespace and is kept, and it also stops the scan: in "{}\v \n" the last two
// characters go and the \v stays. The failure table below relies on the same distinction when it
// rejects a trailing \v.
TEST(TrimTest, TrimsOnlyAsciiWhitespaceAtTheEnd) {
  EXPECT_EQ(trim_ascii_end(" {} \t\r\n\f"), " {}");
  EXPECT_EQ(trim_ascii_end("{}\v"), "{}\v");
  EXPECT_EQ(trim_ascii_end("{}\v \n"), "{}\v");
  // Input made up of whitespace shrinks to the empty string, which the decoder rejects with an
  // end-of-input error at column 0.
  EXPECT_EQ(trim_ascii_end("   "), "");
  EXPECT_EQ(trim_ascii_end(""), "");
}

// ---- Decoding ----------------------------------------------------------------------

using Msg = ActorExecutorClientMessage;

// Decodes a line that is expected to be valid. On failure it records the line with its error and
// returns a default message, so a later std::get on another alternative throws and gtest reports
// that as a second failure.
Msg decode_ok(std::string_view line) {
  auto m = decode_client_message(line);
  EXPECT_TRUE(m.has_value()) << line << ": " << m.error().to_string();
  return m.value_or(Msg{});
}

// The counterpart for lines that must be rejected. Unexpected success is recorded and returns an
// empty text, which cannot match an expected error.
std::string decode_error(std::string_view line) {
  auto m = decode_client_message(line);
  EXPECT_FALSE(m.has_value()) << line;
  return m ? std::string() : m.error().to_string();
}

TEST(ClientMessageTest, Alternatives) {
  // The tag comes last here: members may arrive in any order, so the decoder cannot count on
  // knowing the alternative before it has read the fields.
  auto attach = decode_ok(R"({"actor_names":["a","b"],"protocol":24,"type":"attach"})");
  ASSERT_TRUE(std::holds_alternative<Msg::Attach>(attach.value));
  EXPECT_EQ(std::get<Msg::Attach>(attach.value).protocol, 24u);
  EXPECT_EQ(std::get<Msg::Attach>(attach.value).actor_names, (std::vector<std::string>{"a", "b"}));

  // The array form puts the tag first and then the field values by position, without names.
  auto commit = decode_ok(R"(["commit_sqlite",5])");
  EXPECT_EQ(std::get<Msg::CommitSqlite>(commit.value).message_id, 5u);

  // "query" may be left out and then takes its default value. An explicit null is a different
  // matter and is rejected in the failure table.
  auto lookup = decode_ok(R"(["get_connections",5])");
  EXPECT_EQ(std::get<Msg::GetConnections>(lookup.value).query, SocketQuery{});
  // The member is spelled countOnly on the wire, in camel case, unlike the snake case of the names
  // around it.
  auto lookup2 = decode_ok(R"({"type":"get_connections","message_id":6,"query":{"tag":"red","countOnly":true}})");
  EXPECT_EQ(std::get<Msg::GetConnections>(lookup2.value).query, (SocketQuery{"red", true}));

  // 18446744073709551615 is 2^64 - 1, the largest id. It has to be read as an integer, because a
  // double would round it to 2^64.
  auto max_id = decode_ok(R"({"type":"ready_for_invocation","message_id":18446744073709551615})");
  EXPECT_EQ(std::get<Msg::ReadyForInvocation>(max_id.value).message_id, UINT64_MAX);

  // 4294967295 is the largest 32-bit value; one more is an error in the failure table. The
  // undeclared "extra" member is skipped whatever it contains.
  auto warm = decode_ok(R"({"type":"warm","protocol":4294967295,"extra":[1,{"x":null}]})");
  EXPECT_EQ(std::get<Msg::Warm>(warm.value).protocol, UINT32_MAX);

  // An actor key is accepted as an object or as a three-element array, and both forms may be mixed
  // in one list.
  auto residency = decode_ok(
      R"({"type":"residency","actors":[{"project_id":"p","actor_name":"a","actor_id":"1"},["p","a","2"]]})");
  EXPECT_EQ(std::get<Msg::Residency>(residency.value).actors.size(), 2u);

  auto effects = decode_ok(
      R"({"message_id":2,"effects":[{"type":"close","connection_id":"c","code":1000,"reason":""}],"type":"socket_effects"})");
  EXPECT_EQ(std::get<Msg::SocketEffects>(effects.value).effects.size(), 1u);

  // An empty name list is valid while a missing one is an error. Protocol 23 decodes as well as
  // 24, so comparing protocol numbers is not part of decoding.
  auto empty_names = decode_ok(R"({"type":"attach","protocol":23,"actor_names":[]})");
  EXPECT_TRUE(std::get<Msg::Attach>(empty_names.value).actor_names.empty());
}

// Wraps a reply in a complete message and returns the decoded reply. The undeclared "trace" member
// rides along so that each of these cases also shows that unknown members of the message are
// ignored.
ExecutorReply decode_reply(std::string_view reply_json) {
  std::string line = R"({"type":"reply","message_id":1,"trace":"x","reply":)" + std::string(reply_json) + "}";
  auto m = decode_ok(line);
  if (const auto* r = std::get_if<Msg::Reply>(&m.value)) return r->reply;
  return {};
}

// The stack a failed reply may carry is kept when it is a string; any
// other value is ignored, as every undeclared member is.
TEST(ExecutorReplyTest, AFailedReplysStackIsKeptWhenItIsAString) {
  using R = ExecutorReply;
  // The raw string needs the delimiter j because its text contains )" right after the stack, which
  // would end a plain raw literal. The \n inside it is a JSON escape, decoded into the real line
  // feed expected below.
  auto traced = std::get<R::Failed>(
      decode_reply(R"j({"type":"failed","code":"c","message":"m","stack":"Error: m\n    at f (a.mjs:1:2)"})j").value);
  EXPECT_EQ(traced.stack, "Error: m\n    at f (a.mjs:1:2)");
  // The number is dropped and the reply still decodes, equal to a failure that never had a stack.
  // Losing the stack must not cost the code and message.
  EXPECT_EQ(std::get<R::Failed>(decode_reply(R"({"type":"failed","code":"c","message":"m","stack":7})").value),
            (R::Failed{"c", "m"}));
  // The array form has room for the code and the message only, so it cannot carry a stack.
  EXPECT_EQ(std::get<R::Failed>(decode_reply(R"(["failed","c","m"])").value), (R::Failed{"c", "m"}));
  auto invoked = std::get<R::Invoked>(
      decode_reply(R"({"type":"invoked","result":1,"sqlite":{"txid":1},"stack":"not a failure"})").value);
  EXPECT_EQ(invoked.result, 1);
}

TEST(ExecutorReplyTest, Alternatives) {
  using R = ExecutorReply;
  EXPECT_TRUE(std::holds_alternative<R::Hydrated>(decode_reply(R"({"type":"hydrated","x":1})").value));
  EXPECT_TRUE(std::holds_alternative<R::Evicted>(decode_reply(R"({"sqlite":{"txid":1},"type":"evicted"})").value));
  EXPECT_TRUE(std::holds_alternative<R::Evicted>(decode_reply(R"(["evicted"])").value));
  // Inside a reply the tag may also be a number, the zero-based position in the list hydrated,
  // state_required, invoked, websocket_handled, failed, evicted. So 1 means state_required. The
  // tag of the enclosing message must be a string.
  EXPECT_TRUE(std::holds_alternative<R::StateRequired>(decode_reply(R"({"type":1})").value));
  EXPECT_EQ(std::get<R::Failed>(decode_reply(R"(["failed","boom","bad"])").value), (R::Failed{"boom", "bad"}));
  // Empty strings are present values, not missing fields.
  EXPECT_EQ(std::get<R::Failed>(decode_reply(R"({"type":"failed","code":"","message":""})").value), (R::Failed{}));

  // Tag 2 is invoked. A null result is a real result and must be kept, whereas a null sequence or
  // path reads as not given, and left-out effects become an empty list.
  auto invoked = std::get<R::Invoked>(
      decode_reply(R"({"result":null,"sqlite":{"txid":12,"path":null},"sequence":null,"type":2})").value);
  EXPECT_TRUE(invoked.result.is_null());
  EXPECT_FALSE(invoked.sequence.has_value());
  EXPECT_TRUE(invoked.effects.empty());
  EXPECT_EQ(invoked.state.sqlite, (SqliteState{12, std::nullopt}));

  // Sequence 0 must stay distinct from no sequence: in executor_test.cpp an invoked reply with a
  // sequence gives the interleaved outcome and one without gives the completed outcome.
  auto seq0 = std::get<R::Invoked>(
      decode_reply(R"({"type":"invoked","result":{"b":1,"a":[1]},"sequence":0,"sqlite":[3,"/db"]})").value);
  EXPECT_EQ(seq0.sequence, 0u);
  EXPECT_EQ(seq0.state.sqlite, (SqliteState{3, "/db"}));
  // The inner {1} builds the JSON array [1]. Objects compare by content, so the order of a and b
  // in the reply does not matter.
  EXPECT_EQ(seq0.result, (nlohmann::json{{"a", {1}}, {"b", 1}}));

  auto max_seq = std::get<R::Invoked>(
      decode_reply(R"({"type":"invoked","result":1,"sequence":18446744073709551615,"sqlite":{"txid":1}})").value);
  EXPECT_EQ(max_seq.sequence, UINT64_MAX);

  auto handled = std::get<R::WebsocketHandled>(
      decode_reply(R"({"type":"websocket_handled","effects":[],"sqlite":{"txid":4},"sequence":9})").value);
  EXPECT_EQ(handled.sequence, 9u);
}

// One row of the failure table: the raw message, and the complete error text expected for it.
struct FailureCase {
  const char* line;
  const char* text;
};

// The executor-to-host failure table, row by row, with the full texts.
TEST(ClientMessageTest, FailureTable) {
  // The columns show when a problem is noticed. A bad tag is reported where its value ends:
  // {"type":6 is 9 characters, hence column 9. A bad field is reported at the closing brace of the
  // message: in the row with message_id -1 the number ends at column 39 but the error says 40. In
  // array form the tag is not counted, so ["attach",24] has length 1.
  const std::vector<FailureCase> cases = {
      // Not valid JSON, or left unclosed.
      {"{\"type\":", "EOF while parsing a value at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{x}", "key must be a string at line 1 column 2"},
      {"nope", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // More than one value.
      {R"({"type":"warm","protocol":24} {})", "trailing characters at line 1 column 31"},
      {"{\"type\":\"warm\",\"protocol\":24}\v", "trailing characters at line 1 column 30"},
      // A value other than an object or an array.
      {R"("attach")", "invalid type: string \"attach\", expected internally tagged enum ActorExecutorClientMessage"
                      " at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ActorExecutorClientMessage at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum ActorExecutorClientMessage at line 1 column 4"},
      // No tag, two tags, a tag that is not a string, an unknown tag.
      {R"({"protocol":24})", "missing field `type` at line 1 column 15"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"warm","type":"warm","protocol":24})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":6,"protocol":24})", "invalid type: integer `6`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"Reply"})",
       "unknown variant `Reply`, expected one of `commit_sqlite`, `warm`, `residency`, `get_connections`, "
       "`ready_for_invocation`, `socket_effects`, `attach`, `reply` at line 1 column 15"},
      {R"({"type":"reply "})",
       "unknown variant `reply `, expected one of `commit_sqlite`, `warm`, `residency`, `get_connections`, "
       "`ready_for_invocation`, `socket_effects`, `attach`, `reply` at line 1 column 16"},
      // A required field absent: the first in declaration order.
      {R"({"type":"attach"})", "missing field `protocol` at line 1 column 17"},
      {R"({"type":"reply"})", "missing field `message_id` at line 1 column 16"},
      {R"({"type":"attach","protocol":24})", "missing field `actor_names` at line 1 column 31"},
      // A field given twice.
      {R"({"type":"commit_sqlite","message_id":1,"message_id":1})",
       "duplicate field `message_id` at line 1 column 54"},
      // Out of range or negative.
      {R"({"type":"commit_sqlite","message_id":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"type":"warm","protocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      // The wrong JSON kind.
      {R"({"type":"commit_sqlite","message_id":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
      {R"({"type":"commit_sqlite","message_id":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 41"},
      {R"({"type":"commit_sqlite","message_id":7e0})",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 41"},
      {R"({"type":"commit_sqlite","message_id":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 41"},
      {R"({"type":"get_connections","message_id":1,"query":null})",
       "invalid type: null, expected struct SocketQuery at line 1 column 54"},
      {R"({"type":"attach","protocol":24,"actor_names":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      // Array form with too few or too many values.
      {R"(["attach",24])", "invalid length 1, expected struct variant ActorExecutorClientMessage::Attach with 2 elements"
                           " at line 1 column 13"},
      {R"(["commit_sqlite",5,6])", "invalid length 2, expected 1 element in sequence at line 1 column 21"},
  };
  // The checks do not stop at the first mismatch, so one run lists each row that differs, labelled
  // with its input.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.line), c.text) << c.line;
  }
}

TEST(ExecutorReplyTest, Failures) {
  // Wraps a reply that must be rejected, checks the position at the end of the error text and
  // returns the text without it, so that the cases below need not count columns.
  auto reply_error = [](std::string_view reply_json) {
    std::string line = R"({"type":"reply","message_id":1,"reply":)" + std::string(reply_json) + "}";
    std::string text = decode_error(line);
    // Every reply failure is reported at the end of the enclosing message.
    std::string suffix = " at line 1 column " + std::to_string(line.size());
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    // The std::min keeps the unsigned subtraction from wrapping when the text is shorter than the
    // suffix; the result is then empty.
    return text.substr(0, text.size() - std::min(text.size(), suffix.size()));
  };
  EXPECT_EQ(reply_error(R"("hydrated")"),
            "invalid type: string \"hydrated\", expected internally tagged enum ExecutorReply");
  // There are six alternatives, numbered 0 to 5, so 6 is the first index out of range.
  EXPECT_EQ(reply_error(R"({"type":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(reply_error(R"({"type":"Invoked"})"),
            "unknown variant `Invoked`, expected one of `hydrated`, `state_required`, `invoked`, "
            "`websocket_handled`, `failed`, `evicted`");
  EXPECT_EQ(reply_error(R"({"type":"invoked","sqlite":{"txid":1}})"), "missing field `result`");
  // With both result and sqlite absent, the one declared first is named.
  EXPECT_EQ(reply_error(R"({"type":"invoked"})"), "missing field `result`");
  // The decoded struct holds the SQLite state under a state member, but on the wire "sqlite" sits
  // directly in the reply. A nested "state" is just an unknown member and does not supply it.
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"state":{"sqlite":{"txid":1}}})"), "missing field `sqlite`");
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"sqlite":null})"),
            "invalid type: null, expected struct SqliteState");
  // Effects may be left out of an invoked reply but may not be null, unlike sequence, which
  // accepts both.
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"effects":null,"sqlite":{"txid":1}})"),
            "invalid type: null, expected a sequence");
  // For websocket_handled the effects are required, even though invoked defaults them to an empty
  // list.
  EXPECT_EQ(reply_error(R"({"type":"websocket_handled"})"), "missing field `effects`");
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"sequence":-1,"sqlite":{"txid":1}})"),
            "invalid value: integer `-1`, expected u64");
  // 18446744073709551616 is 2^64, one past the range. It is then read as a floating point number,
  // so the error names a wrong type and not a value out of range.
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"sequence":18446744073709551616,"sqlite":{"txid":1}})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"sequence":"1","sqlite":{"txid":1}})"),
            "invalid type: string \"1\", expected u64");
  EXPECT_EQ(reply_error(R"({"type":"failed","code":1,"message":""})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(reply_error(R"({"type":"failed","message":""})"), "missing field `code`");
  EXPECT_EQ(reply_error(R"(["failed","boom"])"),
            "invalid length 1, expected struct variant ExecutorReply::Failed with 2 elements");
  // An alternative without fields accepts nothing after its tag in array form.
  EXPECT_EQ(reply_error(R"(["evicted",1])"), "invalid length 1, expected 0 elements in sequence");
  // Invoked has no array form, even with its values in order. Its SQLite state does accept one,
  // but there both elements must be given, as the next case shows.
  EXPECT_EQ(reply_error(R"(["invoked",1,null,[],{"txid":1}])"),
            "invalid type: sequence, expected struct variant ExecutorReply::Invoked");
  EXPECT_EQ(reply_error(R"({"type":"invoked","result":1,"sqlite":[]})"),
            "invalid length 0, expected struct SqliteState with 2 elements");
}

TEST(ClientMessageTest, NestingLimit) {
  // The reply object is a level too, so the line is levels + 1 deep in total. The argument must be
  // at least 1, since levels - 1 is used as a string length.
  auto nested = [](int levels) {
    // The message is level 1; the result adds levels - 1 more.
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"type":"reply","message_id":1,"reply":{"type":"failed","code":"c","message":"m","x":)" +
           inner.substr(0) + "}}";
  };
  // reply object and the extra member's arrays: levels counted from the message.
  std::string ok = nested(126);  // message(1) + reply(2) + 125 arrays = 127
  EXPECT_TRUE(decode_client_message(ok).has_value()) << decode_client_message(ok).error().to_string();
  // One array more than the accepted case: 1 + 1 + 126 = 128. The depth sits in an undeclared
  // member, so the limit also holds for content that is otherwise skipped.
  std::string deep = nested(127);  // 128 levels
  EXPECT_TRUE(decode_error(deep).starts_with("recursion limit exceeded at line 1 column ")) << decode_error(deep);
}

TEST(ClientMessageTest, MultiMegabyteReply) {
  std::string big(6 * 1024 * 1024, 'x');
  std::string line = R"({"type":"reply","message_id":3,"reply":{"type":"invoked","result":")" + big +
                     R"(","sqlite":{"txid":9}}})";
  // The message needs a name because the reference taken next points into it; a temporary would be
  // destroyed at the end of that statement.
  auto m = decode_ok(line);
  const auto& invoked = std::get<ExecutorReply::Invoked>(std::get<Msg::Reply>(m.value).reply.value);
  EXPECT_EQ(invoked.result.get_ref<const std::string&>().size(), big.size());
}

}  // namespace
}  // namespace ostrel::actor::executor_connection
