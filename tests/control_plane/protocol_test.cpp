/*
 * Pins the JSON wire format of control-plane commands, replies and request traces by comparing
 * exact text, round trips and error messages. Shared fixtures supply a valid trace and its
 * expected encoding, and tests copy the trace, change a few fields, then encode, decode or
 * validate it. Rejected inputs sit in tables of text and expected message, run through small
 * helpers that reduce a decode to "ok" or its error text. Member order, error wording and column
 * numbers are all part of what is compared, so a change to any of them shows up here.
 */
#include "control_plane/client/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace ostrel::control_plane::protocol {
namespace {

using request_traces::RequestKind;
using request_traces::RequestTrace;
using request_tracking::HostState;
using request_tracking::RequestOutcome;

// Spliced into both inputs and expected outputs, so its member order must match what the encoder
// writes. The values are those of the key {"p", "a", "1"} used when commands are built in code.
const std::string kActor = R"({"project_id":"p","actor_name":"a","actor_id":"1"})";

// Builds the baseline trace, which must pass validate() because the validation table changes it
// one case at a time. The fields not set here (state version, connection ID, queue wait, metadata)
// stay absent, and kMethodTrace shows how that absence is written.
RequestTrace method_trace() {
  RequestTrace t;
  t.project_id = "p";
  t.request_id = "r1";
  t.actor_name = "a";
  t.actor_id = "1";
  t.operation = "increment";
  t.started_at_ms = 1700000000000;
  // 1.5 and 12.25 are exact in binary floating point, so both the printed text and the equality
  // checks after a round trip are free of rounding.
  t.routing_ms = 1.5;
  t.duration_ms = 12.25;
  // Cold is set on purpose: a missing hostState reads back as warm, so a writer or reader that
  // dropped the member would break the round trip.
  t.host_state = HostState::cold;
  t.outcome = RequestOutcome::completed;
  return t;
}

// The exact encoding of method_trace(); the two must be changed together. An absent connectionId
// or queueWaitMs appears as null, while an absent stateVersion or metadata does not appear at all.
const std::string kMethodTrace =
    R"({"projectId":"p","requestId":"r1","actorName":"a","actorId":"1","kind":"method","operation":"increment",)"
    R"("connectionId":null,"startedAtMs":1700000000000,"routingMs":1.5,"durationMs":12.25,"queueWaitMs":null,)"
    R"("hostState":"cold","outcome":"completed"})";

// The error text of a command that must not decode ("ok" when it does).
std::string command_error(std::string_view text) {
  // Only the message survives this reduction, not the error kind, so a test that cares about the
  // kind has to call decode_command itself.
  auto command = decode_command(text);
  return command ? "ok" : command.error().to_string();
}
// Counterpart of command_error for replies, with the same "ok" convention, so one table can mix
// accepted and rejected texts.
std::string reply_error(std::string_view text) {
  auto reply = decode_reply(text);
  return reply ? "ok" : reply.error().to_string();
}

// The type tag leads each encoded object and the variant's own members follow in a fixed order. A
// variant without members encodes as the tag alone.
TEST(ControlPlaneCommand, WritesEveryVariantTypeFirst) {
  ControlPlaneCommand socket{ControlPlaneCommand::SocketOperation{{"p", "a", "1"}, {sockets::SocketOperation::Count{}}}};
  EXPECT_EQ(socket.type(), "socket_operation");
  EXPECT_EQ(encode_command(socket).value(),
            R"({"type":"socket_operation","actor":)" + kActor + R"(,"operation":{"type":"count"}})");
  EXPECT_EQ(encode_command({ControlPlaneCommand::RefreshStorageAccess{}}).value(),
            R"({"type":"refresh_storage_access"})");
  EXPECT_EQ(encode_command({ControlPlaneCommand::InventoryChanged{}}).value(), R"({"type":"inventory_changed"})");

  // The dropped count is the largest unsigned 64-bit value. It has to stay an integer in both
  // directions, since a double cannot hold it exactly and would round it to 18446744073709551616.
  ControlPlaneCommand traces{ControlPlaneCommand::RequestTraces{{method_trace()}, 18446744073709551615u}};
  std::string text = encode_command(traces).value();
  EXPECT_EQ(text, R"({"type":"request_traces","traces":[)" + kMethodTrace + R"(],"dropped":18446744073709551615})");
  EXPECT_EQ(decode_command(text).value(), traces);
  // An empty trace list is still written as [], because the decoder treats a missing list or count
  // as an error instead of a default.
  EXPECT_EQ(encode_command({ControlPlaneCommand::RequestTraces{{}, 4}}).value(),
            R"({"type":"request_traces","traces":[],"dropped":4})");
}

TEST(ControlPlaneCommand, ReadsInTwoStages) {
  // "type" need not come first; undeclared members are ignored, unit
  // variants included.
  auto socket = decode_command(R"({"operation":{"type":"count"},"actor":)" + kActor + R"(,"type":"socket_operation"})");
  ASSERT_TRUE(socket) << socket.error().to_string();
  EXPECT_EQ(encode_command(*socket).value(),
            R"({"type":"socket_operation","actor":)" + kActor + R"(,"operation":{"type":"count"}})");
  auto unit = decode_command(R"({"type":"inventory_changed","actor":)" + kActor + "}");
  ASSERT_TRUE(unit);
  // The index is the position of the alternative inside the variant, so reordering the
  // alternatives breaks this line even if the JSON stays the same.
  EXPECT_EQ(unit->value.index(), 2u);
  EXPECT_EQ(encode_command(*unit).value(), R"({"type":"inventory_changed"})");
  // The array form puts the tag in the first element and the variant's members after it in
  // declaration order, so a variant without members is an array of one.
  auto refresh = decode_command(R"(["refresh_storage_access"])");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->type(), "refresh_storage_access");
  auto positional = decode_command(R"(["request_traces",[],7])");
  ASSERT_TRUE(positional);
  // Both sides of the comparison must be the variant type, so the expected alternative is wrapped
  // through decltype before comparing.
  EXPECT_EQ(positional->value, decltype(positional->value)(ControlPlaneCommand::RequestTraces{{}, 7}));
  // Whitespace is accepted before and after the document, and an undeclared member may hold nested
  // values without disturbing the members around it.
  EXPECT_EQ(command_error(" \t\r\n{\"type\":\"request_traces\",\"extra\":[1,{}],\"traces\":[],\"dropped\":3}\n"),
            "ok");
}

// Errors come in two shapes. Syntax and tag problems carry a line and column, while problems
// inside the chosen variant's members carry none, because those are read from the buffered content
// after the text has been parsed.
TEST(ControlPlaneCommand, DecodingFailures) {
  const std::string variants =
      "expected one of `socket_operation`, `refresh_storage_access`, `inventory_changed`, `request_traces`";
  // Columns count from 1 and point at the last byte consumed. In {"type":"Unit"} the closing quote
  // of the value is byte 14, hence column 14; in {"type":5} the digit is byte 9. Numbers are
  // printed from their parsed value, so 3e0 is reported as 3.0, and an integer one past the 64-bit
  // maximum is reported as a floating point value.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"type":"request_traces","traces":[]})", "missing field `dropped`"},
      {R"({"type":"request_traces","traces":[],"dropped":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"request_traces","traces":[],"dropped":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"request_traces","traces":[],"dropped":3e0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"request_traces","traces":[],"dropped":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"request_traces","traces":{},"dropped":1})", "invalid type: map, expected a sequence"},
      {R"({"type":"request_traces","dropped":1,"traces":[],"traces":[]})", "duplicate field `traces`"},
      {R"({"type":"socket_operation","actor":)" + kActor + "}", "missing field `operation`"},
      {R"({"type":"socket_operation","operation":{"type":"count"},"actor":{"project_id":"p","actor_name":"a","actor_id":"1","x":0}})",
       "unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id`"},
      {R"({"type":"Unit"})", "unknown variant `Unit`, " + variants + " at line 1 column 14"},
      {R"({"type":"unit"})", "unknown variant `unit`, " + variants + " at line 1 column 14"},
      {R"({"type":"inventory_changed","type":"inventory_changed"})", "duplicate field `type` at line 1 column 34"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"actor":1})", "missing field `type` at line 1 column 11"},
      {R"("unit")", "invalid type: string \"unit\", expected internally tagged enum ControlPlaneCommand at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"inventory_changed"}x)", "trailing characters at line 1 column 29"},
      {"{\"type\":\"inventory_\xff\"}", "invalid unicode code point at line 1 column 21"},
      // Positional forms.
      {R"(["refresh_storage_access",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["socket_operation",)" + kActor + "]",
       "invalid length 1, expected struct variant ControlPlaneCommand::SocketOperation with 2 elements"},
      {R"(["request_traces",[]])",
       "invalid length 1, expected struct variant ControlPlaneCommand::RequestTraces with 2 elements"},
      {R"(["request_traces",[],1,2])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    // Attaches the input text to a failure in this iteration, since the expectation below is
    // shared by the whole table.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_error(c.text), c.want);
  }
  // The table compares messages only, so the error kind is checked once here. Decoding reports
  // invalid_data, in contrast to the invalid_input that validate() returns.
  auto error = decode_command("{}").error();
  EXPECT_TRUE(error.is(ErrorKind::invalid_data));
}

TEST(ControlPlaneCommand, NestingIsCappedAt127Levels) {
  // The outer object counts as one level and each array adds another, so the nesting depth is
  // arrays + 1. The deep value sits in an undeclared member, which shows that ignored content is
  // held to the limit as well.
  auto nested = [](int arrays) {
    return R"({"type":"inventory_changed","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // 126 arrays plus the object make 127 levels, the deepest accepted. With 127 arrays the last
  // bracket is the 128th level; 32 characters precede the first bracket, so it stands at column 32
  // + 127 = 159.
  EXPECT_EQ(command_error(nested(126)), "ok");
  EXPECT_EQ(command_error(nested(127)), "recursion limit exceeded at line 1 column 159");
}

TEST(ControlPlaneCommandReply, WritesAndReads) {
  ControlPlaneCommandReply socket{ControlPlaneCommandReply::SocketOperation{{sockets::SocketOperationReply::Count{3}}}};
  std::string socket_text = encode_reply(socket).value();
  EXPECT_EQ(socket_text, R"({"type":"socket_operation","reply":{"type":"count","count":3}})");
  EXPECT_EQ(decode_reply(socket_text).value(), socket);

  // The two naming styles in this reply are deliberate parts of the format: the token's own
  // members are camelCase, while replacement_token beside it is snake_case.
  ControlPlaneCommandReply access{ControlPlaneCommandReply::StorageAccess{
      bucket::StorageToken{Secret("ya29.x"), 1700000000123}, Secret("host-token")}};
  std::string access_text = encode_reply(access).value();
  EXPECT_EQ(access_text,
            R"({"type":"storage_access","token":{"accessToken":"ya29.x","expiresAtMs":1700000000123},)"
            R"("replacement_token":"host-token"})");
  EXPECT_EQ(decode_reply(access_text).value(), access);

  // An absent token reads as null, and null is always written.
  auto no_token = decode_reply(R"({"replacement_token":"t","type":"storage_access"})");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(encode_reply(*no_token).value(), R"({"type":"storage_access","token":null,"replacement_token":"t"})");
  EXPECT_EQ(reply_error(R"({"type":"storage_access","token":null,"replacement_token":"t"})"), "ok");

  // A variant without members tolerates extra ones in the object form and drops them when encoded.
  // The array form is stricter and rejects surplus elements.
  auto unit = decode_reply(R"({"type":"unit","reply":{}})");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->type(), "unit");
  EXPECT_EQ(encode_reply(*unit).value(), R"({"type":"unit"})");
}

TEST(ControlPlaneCommandReply, DecodingFailures) {
  // The same two error shapes apply as for commands. The lengths in the array cases count the
  // elements after the tag, so ["unit",null] has length 1 and ["storage_access"] has length 0.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"type":"storage_access","token":null})", "missing field `replacement_token`"},
      {R"({"type":"storage_access","token":{"accessToken":"a"},"replacement_token":"t"})",
       "missing field `expiresAtMs`"},
      {R"({"type":"storage_access","token":"a","replacement_token":"t"})",
       "invalid type: string \"a\", expected struct StorageToken"},
      {R"({"type":"storage_access","replacement_token":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"socket_operation"})", "missing field `reply`"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `socket_operation`, `storage_access`, `unit` at line 1 column 14"},
      {R"("unit")",
       "invalid type: string \"unit\", expected internally tagged enum ControlPlaneCommandReply at line 1 column 6"},
      {"{\"type\":\"unit\"}\n", "ok"},
      {R"({"type":"unit","type":"unit"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"unit"} x)", "trailing characters at line 1 column 17"},
      {R"(["unit"])", "ok"},
      {R"(["unit",null])", "invalid length 1, expected 0 elements in sequence"},
      // In the positional form an optional member must still be given.
      {R"(["storage_access"])",
       "invalid length 0, expected struct variant ControlPlaneCommandReply::StorageAccess with 2 elements"},
      {R"(["storage_access",null])",
       "invalid length 1, expected struct variant ControlPlaneCommandReply::StorageAccess with 2 elements"},
      {R"(["storage_access",null,"t"])", "ok"},
      {R"(["storage_access",null,"t",1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["socket_operation"])",
       "invalid length 0, expected struct variant ControlPlaneCommandReply::SocketOperation with 1 element"},
      {R"(["socket_operation",{"type":"published"},2])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reply_error(c.text), c.want);
  }
}

// Encoding can fail, which is why both encode functions return a result to be checked. Strings in
// memory may hold arbitrary bytes, but JSON text has to be valid UTF-8.
TEST(ControlPlaneCommand, TextThatIsNotUtf8IsNotWritten) {
  auto trace = method_trace();
  // 0xC3 opens a two-byte UTF-8 sequence, and here the string ends before the second byte.
  trace.operation = "bad\xc3";
  auto text = encode_command({ControlPlaneCommand::RequestTraces{{trace}, 0}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "encode control-plane command: a string is not valid UTF-8");
  // 0xFF cannot occur anywhere in UTF-8. Unlike the command above, only the failure is checked
  // here, not its wording.
  auto reply = encode_reply({ControlPlaneCommandReply::StorageAccess{std::nullopt, Secret("\xff")}});
  ASSERT_FALSE(reply);
}

TEST(ControlPlaneCommand, ServiceAnswers) {
  // "unit" names a reply variant but not a command variant, so it gives a realistic decode error
  // to wrap. The wrapper adds the "invalid command: " prefix and keeps the whole message, position
  // included.
  auto invalid = invalid_command(decode_command(R"({"type":"unit"})").error());
  // In gRPC status codes 3 is INVALID_ARGUMENT, blaming the caller, and the 13 further down is
  // INTERNAL, blaming the service. The internal error passes its message through without a prefix.
  EXPECT_EQ(invalid.grpc_code(), 3);
  EXPECT_EQ(invalid.to_string(),
            "invalid command: unknown variant `unit`, expected one of `socket_operation`, "
            "`refresh_storage_access`, `inventory_changed`, `request_traces` at line 1 column 14");
  auto internal = reply_encoding_failed(Error("boom"));
  EXPECT_EQ(internal.grpc_code(), 13);
  EXPECT_EQ(internal.to_string(), "boom");
}

TEST(RequestTrace, WritesItsFifteenMembers) {
  RequestTrace t = method_trace();
  // Zero here and the empty connection ID below are present values, not absent ones. They must be
  // written as 0 and "" and read back as set, so the code has to test for presence and not for
  // truth or emptiness.
  t.state_version = 0;
  t.kind = RequestKind::websocket;
  t.operation = "onConnect";
  t.connection_id = "";
  t.queue_wait_ms = 12.25;
  t.host_state = HostState::warm;
  t.outcome = RequestOutcome::interrupted;
  // The keys are given as b then a but expected as a then b, because nlohmann::json keeps object
  // members sorted by key. The inner list becomes an array since its first element is not a
  // string.
  t.metadata = nlohmann::json{{"b", 1}, {"a", {true, nullptr}}};
  const std::string text =
      R"({"stateVersion":0,"projectId":"p","requestId":"r1","actorName":"a","actorId":"1","kind":"websocket",)"
      R"("operation":"onConnect","connectionId":"","startedAtMs":1700000000000,"routingMs":1.5,"durationMs":12.25,)"
      R"("queueWaitMs":12.25,"hostState":"warm","outcome":"interrupted","metadata":{"a":[true,null],"b":1}})";
  EXPECT_EQ(request_traces::to_json(t), text);
  EXPECT_EQ(request_traces::request_trace_from_json(text).value(), t);

  // Absent optional members: stateVersion and metadata left out, the others null.
  EXPECT_EQ(request_traces::to_json(method_trace()), kMethodTrace);
  RequestTrace odd = method_trace();
  // JSON has no spelling for infinity or NaN, so both are written as null. Negative zero is a
  // finite number and keeps its sign in the text.
  odd.routing_ms = std::numeric_limits<double>::infinity();
  odd.duration_ms = std::nan("");
  odd.queue_wait_ms = -0.0;
  std::string odd_text = request_traces::to_json(odd);
  EXPECT_NE(odd_text.find(R"("routingMs":null,"durationMs":null,"queueWaitMs":-0.0,)"), std::string::npos)
      << odd_text;
}

TEST(RequestTrace, ReadingRules) {
  // Missing hostState reads as warm; null optionals read as absent; unknown
  // keys are ignored and not kept.
  auto read = request_traces::request_trace_from_json(
      R"({"eventId":"e","stateVersion":null,"projectId":"p","requestId":"r1","actorName":"a","actorId":"1",)"
      R"("kind":"method","operation":"m","startedAtMs":5,"routingMs":0,"durationMs":1,"outcome":"rejected",)"
      R"("metadata":null})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->host_state, HostState::warm);
  EXPECT_FALSE(read->state_version || read->connection_id || read->queue_wait_ms || read->metadata);
  EXPECT_EQ(read->outcome, RequestOutcome::rejected);
  EXPECT_EQ(request_traces::to_json(*read).find("eventId"), std::string::npos);

  // Complete except for outcome and without its outer braces, so each case can append members. It
  // is 138 characters long, so with both braces the closing one is at column 140, where the
  // missing outcome is reported.
  const std::string base =
      R"("projectId":"p","requestId":"r","actorName":"a","actorId":"1","kind":"method","operation":"m",)"
      R"("startedAtMs":5,"routingMs":0,"durationMs":1)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{" + base + "}", "missing field `outcome` at line 1 column 140"},
      {"{" + base + R"(,"outcome":"done"})",
       "unknown variant `done`, expected one of `completed`, `failed`, `rejected`, `rerouted`, `interrupted` at line 1 "
       "column 156"},
      {"{" + base + R"(,"outcome":"failed","hostState":"hot"})",
       "unknown variant `hot`, expected `cold` or `warm` at line 1 column 176"},
      {"{" + base + R"(,"outcome":"failed","kind":"method"})", "duplicate field `kind` at line 1 column 165"},
      {R"({"type":"request_traces","traces":[{)" + base + R"(,"outcome":"x"}],"dropped":0})",
       "unknown variant `x`, expected one of `completed`, `failed`, `rejected`, `rerouted`, `interrupted`"},
      {R"({"type":"request_traces","traces":[{)" + base + R"(}],"dropped":0})", "missing field `outcome`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same trace faults are tried through two entry points. Read on its own, a trace reports
    // line and column; nested in a command, it is decoded from buffered content and the message
    // ends without a position.
    if (c.text.starts_with(R"({"type")")) {
      EXPECT_EQ(command_error(c.text), c.want);
    } else {
      auto r = request_traces::request_trace_from_json(c.text);
      EXPECT_EQ(r ? "ok" : r.error().to_string(), c.want);
    }
  }
}


// The checks run in a fixed order and the first failure is the one reported. Cases that break two
// fields at once pin that order: project ID before request ID, request ID before operation,
// routing before duration, duration before queue wait.
TEST(RequestTrace, ValidationBoundariesAndOrder) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The longest accepted identifier; adding one character gives the first rejected length. Request
  // ID, operation and connection ID share this limit, but only the connection ID may be empty.
  const std::string bytes256(256, 'r');
  // Each case edits a valid trace through its function. NaN needs its own cases because it
  // compares false with everything, so a plain "less than zero" check would let it pass, while
  // negative zero compares equal to zero and is accepted. The metadata limit applies to the
  // serialized text: {"k":""} takes 8 bytes, so 4088 characters fill 4096 exactly, and 4087 plus a
  // quote escaped to two bytes gives 4097.
  struct Case {
    const char* name;
    std::function<void(RequestTrace&)> change;
    std::string want;  // "ok" when the trace passes
  } cases[] = {
      {"valid", [](RequestTrace&) {}, "ok"},
      {"actor key first", [](RequestTrace& t) { t.project_id.clear(); t.request_id.clear(); },
       "project ID must not be empty"},
      {"request ID of 256 bytes", [&](RequestTrace& t) { t.request_id = bytes256; }, "ok"},
      {"request ID of 257 bytes", [&](RequestTrace& t) { t.request_id = bytes256 + "r"; }, "invalid trace request ID"},
      {"empty request ID before operation", [](RequestTrace& t) { t.request_id.clear(); t.operation.clear(); },
       "invalid trace request ID"},
      {"operation of 256 bytes", [&](RequestTrace& t) { t.operation = bytes256; }, "ok"},
      {"operation of 257 bytes", [&](RequestTrace& t) { t.operation = bytes256 + "o"; }, "invalid trace operation"},
      {"empty operation", [](RequestTrace& t) { t.operation.clear(); }, "invalid trace operation"},
      {"empty connection ID", [](RequestTrace& t) { t.connection_id = ""; }, "ok"},
      {"connection ID of 256 bytes", [&](RequestTrace& t) { t.connection_id = bytes256; }, "ok"},
      {"connection ID of 257 bytes", [&](RequestTrace& t) { t.connection_id = bytes256 + "c"; },
       "invalid trace connection ID"},
      {"routing of negative zero", [](RequestTrace& t) { t.routing_ms = -0.0; }, "ok"},
      {"negative routing", [](RequestTrace& t) { t.routing_ms = -0.001; }, "invalid routing duration"},
      {"NaN routing", [&](RequestTrace& t) { t.routing_ms = nan; }, "invalid routing duration"},
      {"infinite routing", [&](RequestTrace& t) { t.routing_ms = inf; }, "invalid routing duration"},
      {"routing before duration", [&](RequestTrace& t) { t.routing_ms = -inf; t.duration_ms = nan; },
       "invalid routing duration"},
      {"zero duration", [](RequestTrace& t) { t.duration_ms = 0; }, "ok"},
      {"negative duration", [](RequestTrace& t) { t.duration_ms = -1; }, "invalid trace duration"},
      {"NaN duration", [&](RequestTrace& t) { t.duration_ms = nan; }, "invalid trace duration"},
      {"infinite duration", [&](RequestTrace& t) { t.duration_ms = inf; }, "invalid trace duration"},
      {"queue wait equal to the duration", [](RequestTrace& t) { t.queue_wait_ms = t.duration_ms; }, "ok"},
      {"queue wait of negative zero", [](RequestTrace& t) { t.queue_wait_ms = -0.0; }, "ok"},
      {"queue wait just above the duration",
       [&](RequestTrace& t) { t.queue_wait_ms = std::nextafter(t.duration_ms, inf); }, "invalid trace queue wait"},
      {"negative queue wait", [](RequestTrace& t) { t.queue_wait_ms = -1; }, "invalid trace queue wait"},
      {"NaN queue wait", [&](RequestTrace& t) { t.queue_wait_ms = nan; }, "invalid trace queue wait"},
      {"infinite queue wait and duration", [&](RequestTrace& t) { t.duration_ms = inf; t.queue_wait_ms = inf; },
       "invalid trace duration"},
      // A JSON string of 4094 characters is 4096 bytes of compact JSON.
      {"metadata of 4096 bytes", [](RequestTrace& t) { t.metadata = std::string(4094, 'm'); }, "ok"},
      {"metadata of 4097 bytes", [](RequestTrace& t) { t.metadata = std::string(4095, 'm'); },
       "trace metadata exceeds 4096 bytes"},
      {"metadata measured as compact JSON",
       [](RequestTrace& t) { t.metadata = nlohmann::json{{"k", std::string(4096 - 8, 'm')}}; }, "ok"},
      {"metadata over the limit after escaping",
       [](RequestTrace& t) { t.metadata = nlohmann::json{{"k", std::string(4096 - 9, 'm') + "\""}}; },
       "trace metadata exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh trace for each case keeps one case's change from leaking into the next.
    RequestTrace t = method_trace();
    c.change(t);
    Status valid = t.validate();
    EXPECT_EQ(valid ? "ok" : valid.error().to_string(), c.want);
    if (!valid) {
      // Whichever rule fails, the kind is the same, so callers can tell a rejected trace from
      // malformed JSON without reading the message.
      EXPECT_EQ(valid.error().kind(), ErrorKind::invalid_input);
    }
  }
}

TEST(TraceEvent, StoredAndRecordFormsCarryTheTraceFlat) {
  // Ends with a comma so that trace members can follow directly. The event's identifiers and the
  // trace's members share one object; there is no nested trace object.
  const std::string ids = R"("eventId":"e-1","hostId":"host.v3.a","sessionId":"s-1",)";
  request_traces::TraceEvent event{"e-1", "host.v3.a", "s-1", method_trace()};
  // Absent optionals: connectionId and queueWaitMs null, stateVersion and metadata left out.
  const std::string stored = "{" + ids + kMethodTrace.substr(1);
  EXPECT_EQ(request_traces::to_json(event), stored);
  // A record is the stored event with a sequence number placed in front, and nothing else differs.
  EXPECT_EQ(request_traces::to_json(request_traces::TraceRecord{7, event}), R"({"sequence":7,)" + ids + kMethodTrace.substr(1));
  EXPECT_EQ(request_traces::trace_event_from_json(stored).value(), event);

  // Fills in the optional members, so the places of stateVersion, right after the identifiers, and
  // metadata, at the very end, are pinned as well.
  event.trace.state_version = 0;
  event.trace.kind = RequestKind::websocket;
  event.trace.operation = "onConnect";
  event.trace.connection_id = "c";
  event.trace.queue_wait_ms = 0.5;
  event.trace.metadata = nlohmann::json{{"z", 1}, {"a", "x"}};
  const std::string full =
      R"("stateVersion":0,"projectId":"p","requestId":"r1","actorName":"a","actorId":"1","kind":"websocket",)"
      R"("operation":"onConnect","connectionId":"c","startedAtMs":1700000000000,"routingMs":1.5,"durationMs":12.25,)"
      R"("queueWaitMs":0.5,"hostState":"cold","outcome":"completed","metadata":{"a":"x","z":1}})";
  EXPECT_EQ(request_traces::to_json(event), "{" + ids + full);
  // The sequence is an unsigned 64-bit number and its maximum must be printed digit for digit.
  EXPECT_EQ(request_traces::to_json(request_traces::TraceRecord{18446744073709551615u, event}),
            R"({"sequence":18446744073709551615,)" + ids + full);
  EXPECT_EQ(request_traces::trace_event_from_json("{" + ids + full).value(), event);
}

TEST(TraceEvent, ReadingRules) {
  const std::string trace =
      R"("projectId":"p","requestId":"r","actorName":"a","actorId":"1","kind":"method","operation":"m",)"
      R"("startedAtMs":5,"routingMs":0,"durationMs":1,"outcome":"failed")";
  // Without hostState an event reads as warm; unknown keys (a sequence too) are ignored.
  auto read = request_traces::trace_event_from_json(
      R"({"sequence":3,"eventId":"e","hostId":"h","sessionId":"s","extra":{"x":[1]},)" + trace + "}");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->trace.host_state, HostState::warm);
  EXPECT_EQ(read->event_id, "e");
  EXPECT_EQ(request_traces::to_json(*read).find("extra"), std::string::npos);

  // The identifiers are looked for before the trace members: with all three present and no trace,
  // the first complaint is projectId. An array is refused outright here, although commands and
  // replies accept a positional form.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"hostId":"h","sessionId":"s",)" + trace + "}", "missing field `eventId`"},
      {R"({"eventId":"e","sessionId":"s",)" + trace + "}", "missing field `hostId`"},
      {R"({"eventId":"e","hostId":"h",)" + trace + "}", "missing field `sessionId`"},
      {R"({"eventId":"e","hostId":"h","sessionId":"s"})", "missing field `projectId`"},
      {R"({"eventId":1,"hostId":"h","sessionId":"s",)" + trace + "}", "invalid type: integer `1`, expected a string"},
      {R"({"eventId":"e","hostId":"h","sessionId":"s","eventId":"f",)" + trace + "}", "duplicate field `eventId`"},
      {R"({"eventId":"e","hostId":"h","sessionId":"s","kind":"socket",)" + trace + "}",
       "unknown variant `socket`, expected `method` or `websocket`"},
      {R"(["e","h","s"])", "invalid type: sequence, expected struct TraceEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = request_traces::trace_event_from_json(c.text);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so whatever follows the expected text, such as a
    // position, is not pinned by this table.
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
  }
}

}  // namespace
}  // namespace ostrel::control_plane::protocol
