/*
 * Pins down how record, tagged, untagged and enum readers treat objects, positional arrays and
 * malformed input, and what the writers produce. Descriptions are used in two settings: for an
 * HTTP request body, where failures carry a member path and a status, and in a plain decode, where
 * the path is left out unless asked for. A tagged reader may meet its tag after other members, so
 * those are buffered and decoded once the variant is known; mismatches found then have no line or
 * column. The last test decodes from a value in memory.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include "json/http_body.hpp"
#include "json/text.hpp"
#include "test_records.hpp"

namespace ostrel::json::testing {
namespace {

// The error text of reading `body` as a request body with `reader`, or "ok".
template <class T, class R>
std::string body_text(std::string_view body, const R& reader) {
  auto r = read_json_body<T>("application/json", body, reader);
  if (r) return "ok";
  return r.error().message();
}

// Decodes with the default options: the text has neither the member path nor the request-body
// prefix that body_text shows.
template <class T, class R>
std::string plain_text(std::string_view text, const R& reader) {
  auto r = decode<T>(text, reader);
  if (r) return "ok";
  return r.error().text();
}

TEST(RecordBody, PathTrackedEdgeCases) {
  // This prefix marks well-formed JSON that does not fit the type; malformed JSON gets the other
  // prefix, written out in the cases.
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Positions follow the moment of discovery. An unknown member is refused at the closing quote of
  // its name: in the first case `"actor"` ends at column 47, before its value is read. A missing
  // member is noticed when the object closes, so the nested key without `actor_id` fails at its
  // brace, column 44. An element index counts from 0, so the second file is `files[1]`. Skipped
  // members are still parsed, and a comma before a bracket inside `trace` is a syntax failure with
  // the path of the ignored member.
  const Case cases[] = {
      {"undeclared member names the path",
       body_text<PublicInvokeRequest>(R"({"requestId":"r","method":"m","args":[],"actor":{}})", public_invoke_json()),
       data + "actor: unknown field `actor`, expected one of `requestId`, `ownerEpoch`, `method`, `args`, "
              "`homeRegion` at line 1 column 47"},
      {"missing member of a nested key",
       body_text<GatewayOperationRequest>(
           R"({"actor":{"project_id":"p","actor_name":"a"},"gateway_id":"g","operation":{"type":"count"}})",
           gateway_operation_json()),
       data + "actor: missing field `actor_id` at line 1 column 44"},
      {"ignored extra member",
       body_text<SocketEventRequest>(R"({"owner_epoch":1,"invocation":{},"trace":{"a":[1,2]}})", socket_event_json()),
       "ok"},
      {"malformed ignored member is still reported",
       body_text<SocketEventRequest>(R"({"owner_epoch":1,"invocation":{},"trace":{"a":[1,]}})", socket_event_json()),
       "Failed to parse the request body as JSON: trace: trailing comma at line 1 column 50"},
      {"unknown variant adds no segment",
       body_text<HostInvokeRequest>(R"({"hostState":"hot","requestId":"r","ownerEpoch":1,"method":"m","args":[]})",
                                    host_invoke_json()),
       data + "hostState: unknown variant `hot`, expected `cold` or `warm` at line 1 column 18"},
      {"deep path through a list",
       body_text<RegisterDeploymentRequest>(
           R"({"bundle":{"bucket":"b","files":[{"path":"p","object":"o","generation":1,"sha256":"s","mode":1}]},"contract":{}})",
           register_deployment_json()),
       data + "bundle.files[0].mode: unknown field `mode`, expected one of `path`, `object`, `generation`, "
              "`sha256` at line 1 column 92"},
      {"wrong top-level type has no path",
       body_text<FindActorRequest>(R"("x")", find_actor_json()),
       data + "invalid type: string \"x\", expected struct FindActorRequest at line 1 column 3"},
      {"top-level missing member has no path",
       body_text<GatewayOperationRequest>("{}", gateway_operation_json()),
       data + "missing field `actor` at line 1 column 2"},
      {"duplicate member carries the record's path",
       body_text<GatewayOperationRequest>(R"({"actor":{"project_id":"p","project_id":"q"}})", gateway_operation_json()),
       data + "actor: duplicate field `project_id` at line 1 column 39"},
      {"wrong member type",
       body_text<FindActorRequest>(R"({"homeRegion":5})", find_actor_json()),
       data + "homeRegion: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"element index in the path",
       body_text<RegisterDeploymentRequest>(
           R"({"bundle":{"bucket":"b","files":[{"path":"p","object":"o","generation":1,"sha256":"s"},7]},"contract":{}})",
           register_deployment_json()),
       data + "bundle.files[1]: invalid type: integer `7`, expected struct ArtifactFile at line 1 column 88"},
      {"failure inside a tagged record ends at the record, without position",
       body_text<GatewayOperationRequest>(
           R"({"actor":{"project_id":"p","actor_name":"a","actor_id":"i"},"gateway_id":"g","operation":{"type":"send","data":5}})",
           gateway_operation_json()),
       data + "operation: invalid type: integer `5`, expected a string"},
      {"syntax failure",
       body_text<FindActorRequest>(R"({"homeRegion":"eu",})", find_actor_json()),
       "Failed to parse the request body as JSON: trailing comma at line 1 column 20"},
      {"trailing characters",
       body_text<FindActorRequest>("{} x", find_actor_json()),
       "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
      {"end of body",
       body_text<FindActorRequest>(R"({"homeRegion":)", find_actor_json()),
       "Failed to parse the request body as JSON: homeRegion: EOF while parsing a value at line 1 column 14"},
      {"positional form", body_text<GatewayOperationRequest>(R"([["p","a","i"],"g",{"type":"count"}])",
                                                              gateway_operation_json()),
       "ok"},
  };
  // The `operation` mismatch lacks both the `data` segment and a position: it turns up while the
  // buffered members are decoded, after their text has been read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordBody, StatusesAndContentType) {
  auto r = read_json_body<FindActorRequest>("text/plain", "{}", find_actor_json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(r.error().http_status(), 415);
  EXPECT_EQ(read_json_body<FindActorRequest>("", "{}", find_actor_json()).error().http_status(), 415);
  EXPECT_EQ(read_json_body<FindActorRequest>("application/json", "{", find_actor_json()).error().http_status(), 400);
  // 400 is for text that is not JSON, as with the lone brace. [1] is well formed but does not fit
  // the record, so it gives 422.
  EXPECT_EQ(read_json_body<FindActorRequest>("application/json", "[1]", find_actor_json()).error().http_status(), 422);
  // Matching ignores case and parameters such as charset, and takes a `+json` suffix.
  EXPECT_TRUE(read_json_body<FindActorRequest>("Application/JSON; charset=utf-8", "{}", find_actor_json()));
  EXPECT_TRUE(read_json_body<FindActorRequest>("application/problem+json", "{}", find_actor_json()));
  // A longer subtype must not pass because it begins with `json`.
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type("text/json"));
}

TEST(RecordBody, TwentyMebibyteStringMember) {
  const std::string big(std::size_t{20} << 20, 'm');
  const std::string body = R"({"project_id":"p","actor_name":")" + big + R"(","actor_id":"a"})";
  auto key = read_json_body<ActorKey>("application/json", body, actor_key_json());
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->actor_name.size(), big.size());
  EXPECT_EQ(key->actor_id, "a");

  // Unterminated, or with a bad byte at its end: a clear error at the end.
  auto open = read_json_body<ActorKey>("application/json", R"({"actor_name":")" + big, actor_key_json());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().http_status(), 400);
  EXPECT_NE(open.error().message().find("EOF while parsing a string"), std::string::npos) << open.error().message();
  // A byte that is not UTF-8 counts as malformed JSON, so this is 400 and not 422.
  auto bad = read_json_body<ActorKey>("application/json", R"({"actor_name":")" + big + "\xff\"}", actor_key_json());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().http_status(), 400);
}

TEST(RecordReader, ActorKeyForms) {
  // Object members may come in a different order from the declaration; the array form below has no
  // names and depends on that order.
  auto key = decode<ActorKey>(R"({"actor_id":"i","project_id":"p","actor_name":"n"})", actor_key_json());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (ActorKey{"p", "n", "i"}));
  EXPECT_EQ(*decode<ActorKey>(R"(["p","n","i"])", actor_key_json()), (ActorKey{"p", "n", "i"}));
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"project_id":"p","actor_name":"n"})", "missing field `actor_id` at line 1 column 35"},
      {R"({"project_id":"p","actor_name":"n","actor_id":"i","x":1})",
       "unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id` at line 1 column 53"},
      {R"({"project_id":"p","project_id":"p"})", "duplicate field `project_id` at line 1 column 30"},
      {R"(["p","n"])", "invalid length 2, expected struct ActorKey with 3 elements at line 1 column 9"},
      {R"(["p","n","i","x"])", "trailing characters at line 1 column 14"},
      {R"(5)", "invalid type: integer `5`, expected struct ActorKey at line 1 column 1"},
      {R"({"project_id":["x"]})", "invalid type: sequence, expected a string at line 1 column 14"},
  };
  // A repeat is refused even with an equal value, at the second name's closing quote, column 30; a
  // record does not keep the last one as a free-form object does. After three elements the array
  // must close, so a fourth is reported as trailing characters where it starts, column 14. A list
  // in place of a string is seen before its bracket is consumed, hence the column of the colon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text<ActorKey>(c.text, actor_key_json()), c.want);
  }
}

TEST(TaggedReader, CommandEdgeCases) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"type":"inventory_changed","actor":{"project_id":"p","actor_name":"a","actor_id":"1"}})", "ok"},
      {R"({"operation":{"type":"count"},"actor":{"project_id":"p","actor_name":"a","actor_id":"1"},"type":"socket_operation"})",
       "ok"},
      {R"({"type":"request_traces","traces":[]})", "missing field `dropped`"},
      {R"({"type":"request_traces","traces":[],"dropped":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"request_traces","traces":[],"dropped":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"request_traces","traces":[],"dropped":3})", "ok"},
      {R"({"type":"Unit"})",
       "unknown variant `Unit`, expected one of `socket_operation`, `refresh_storage_access`, `inventory_changed`, "
       "`request_traces` at line 1 column 14"},
      {R"({"type":"inventory_changed","type":"inventory_changed"})", "duplicate field `type` at line 1 column 34"},
      {R"({"type":"unit","type":"unit"})", "unknown variant `unit`, expected one of `socket_operation`, "
       "`refresh_storage_access`, `inventory_changed`, `request_traces` at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"actor":1})", "missing field `type` at line 1 column 11"},
      {R"(["refresh_storage_access"])", "ok"},
      {R"(["refresh_storage_access",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["socket_operation",{"project_id":"p","actor_name":"a","actor_id":"1"}])",
       "invalid length 1, expected struct variant ControlPlaneCommand::SocketOperation with 2 elements"},
      {R"(["request_traces",[],1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["socket_operation",{"project_id":"p","actor_name":"a","actor_id":"1"},[0]])", "ok"},
      {R"(["socket_operation",{"project_id":"p","actor_name":"a","actor_id":"1"},[2]])",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"socket_operation","actor":{"project_id":"p","actor_name":"a","actor_id":"1","x":0},"operation":{"type":"count"}})",
       "unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id`"},
      {R"("unit")", "invalid type: string \"unit\", expected internally tagged enum ControlPlaneCommand at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"inventory_changed\"}\n", "ok"},
      {R"({"type":"inventory_changed"}x)", "trailing characters at line 1 column 29"},
      {"{\"type\":\"inventory_\xff\"}", "invalid unicode code point at line 1 column 21"},
  };
  // The tag is checked as it is read: an unknown variant is reported with a position, and before a
  // repeated tag further on. Mismatches in the chosen variant's members have none. In the array
  // form the tag comes first and is not counted, so `["refresh_storage_access",1]` has length 1
  // where 0 is expected. `[0]` and `[2]` give an operation by its index, of which there are two.
  // inventory_changed accepts an unneeded `actor` member, while refresh_storage_access refuses an
  // extra array element.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text<Command>(c.text, command_json()), c.want);
  }
}

TEST(TaggedReader, ReplyEdgeCasesAndWriting) {
  // An explicit null is accepted for `token`, so the failure is about the member that has to be
  // present.
  EXPECT_EQ(plain_text<Reply>(R"({"type":"storage_access","token":null})", reply_json()),
            "missing field `replacement_token`");
  EXPECT_EQ(plain_text<Reply>(R"("unit")", reply_json()),
            "invalid type: string \"unit\", expected internally tagged enum ControlPlaneCommandReply at line 1 "
            "column 6");
  EXPECT_EQ(plain_text<Reply>(R"({"type":"nope"})", reply_json()),
            "unknown variant `nope`, expected one of `socket_operation`, `storage_access`, `unit` at line 1 column 14");
  auto reply = decode<Reply>(R"({"type":"storage_access","replacement_token":"t"})", reply_json());
  ASSERT_TRUE(reply);
  // `token` was missing in the input and is written as null, so reading and writing again need not
  // give the same text.
  EXPECT_EQ(write(*reply, reply_json()), R"({"type":"storage_access","token":null,"replacement_token":"t"})");
  EXPECT_EQ(write(Reply{UnitReply{}}, reply_json()), R"({"type":"unit"})");

  struct Partial {
    std::optional<std::string> a;
    std::uint64_t b = 0;
  };
  // omit_if governs the field declared just before it; without it an absent optional is written as
  // null, as `token` is above.
  auto partial = Record<Partial>("Partial")
                     .field("a", &Partial::a)
                     .omit_if([](const Partial& p) { return !p.a; })
                     .field("b", &Partial::b);
  EXPECT_EQ(write(Partial{std::nullopt, 2}, partial), R"({"b":2})");
  EXPECT_EQ(write(Partial{"x", 2}, partial), R"({"a":"x","b":2})");

  auto command = decode<Command>(
      R"({"operation":{"type":"count"},"actor":{"project_id":"p","actor_name":"a","actor_id":"1"},"type":"socket_operation"})",
      command_json());
  ASSERT_TRUE(command);
  // The tag came last in the input but is written first, followed by the members in declared
  // order.
  EXPECT_EQ(write(*command, command_json()),
            R"({"type":"socket_operation","actor":{"project_id":"p","actor_name":"a","actor_id":"1"},"operation":{"type":"count"}})");
  auto unit = decode<Command>(R"({"type":"inventory_changed","actor":{}})", command_json());
  ASSERT_TRUE(unit);
  EXPECT_EQ(write(*unit, command_json()), R"({"type":"inventory_changed"})");
}


// `label` and `tags` may both be missing from an object, but differ in an array: `tags` has a
// default and may be cut off the end, while `label` needs its place.
struct Range {
  std::uint64_t lo = 0, hi = 0;
  std::optional<std::string> label;
  std::vector<std::string> tags;
};
const Record<Range>& range_json() {
  // Two kinds of rule are attached. The checked reader runs as `lo` is read, so its failure has
  // the path `lo`; the closing check sees the finished record, can compare members and fails with
  // no path. A returned text refuses, nullopt accepts. For {"lo":2,"hi":1} the member check passes
  // 2, and the record check fails at the closing brace, column 15; {"lo":0,"hi":1} already stops
  // at the 0, column 7.
  static const auto record =
      Record<Range>("Range")
          .field("lo", &Range::lo,
                 checked<std::uint64_t>([](std::uint64_t v) -> std::optional<std::string> {
                   if (v == 0) return "lo must be positive";
                   return std::nullopt;
                 }))
          .field("hi", &Range::hi)
          .field("label", &Range::label)
          .optional("tags", &Range::tags)
          .check([](const Range& r) -> std::optional<std::string> {
            if (r.lo > r.hi) return "lo must not exceed hi";
            return std::nullopt;
          });
  return record;
}

using Scalar = std::variant<std::uint64_t, std::string>;
struct Holder {
  Scalar v;
};

TEST(RecordReader, ValidatorsDefaultsAndOtherEnumForms) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"lo":1,"hi":2})", "ok"},
      {R"({"lo":2,"hi":1})", "lo must not exceed hi at line 1 column 15"},
      {R"({"lo":0,"hi":1})", "lo: lo must be positive at line 1 column 7"},
      {R"({"lo":1,"hi":2,"label":null})", "ok"},
      {R"([1,2,"x"])", "ok"},                   // "tags" has a default: the array may end before it
      {R"([1,2])", "invalid length 2, expected struct Range with 4 elements at line 1 column 5"},
      {R"({"lo":1,"hi":2,"tags":"x"})", "tags: invalid type: string \"x\", expected a sequence at line 1 column 25"},
      {R"({"lo":1,"hi":2,"tags":["a",3]})", "tags[1]: invalid type: integer `3`, expected a string at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode<Range>(c.text, range_json(), ReadOptions{.track_path = true});
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want);
  }

  static const auto scalar = Untagged<Scalar>("Scalar").alternative<std::uint64_t>().alternative<std::string>();
  // No tag is present: the shape of the value picks the alternative, and the index follows the
  // order of the variant.
  EXPECT_EQ(decode<Scalar>("5", scalar)->index(), 0u);
  EXPECT_EQ(decode<Scalar>("\"x\"", scalar)->index(), 1u);
  auto holder = Record<Holder>("Holder").field("v", &Holder::v, scalar);
  auto bad = decode<Holder>(R"({"v":true})", holder, ReadOptions{.track_path = true});
  EXPECT_EQ(bad.error().text(), "v: data did not match any variant of untagged enum Scalar");

  // An enum may also be written as an object with the variant as its name and null as its value.
  EXPECT_EQ(*decode<HostState>(R"({"cold":null})", host_state_json()), HostState::cold);
  // A number where a variant is expected counts as malformed JSON, not as a mismatch, so the parse
  // prefix appears.
  EXPECT_EQ(body_text<HostInvokeRequest>(R"({"hostState":5})", host_invoke_json()),
            "Failed to parse the request body as JSON: hostState: expected value at line 1 column 14");
  EXPECT_EQ(plain_text<HostState>(R"({"hot":null})", host_state_json()),
            "unknown variant `hot`, expected `cold` or `warm` at line 1 column 6");
  // Inside a tagged record's buffered members the path goes deeper for
  // malformed JSON, but a mismatch ends at the tagged record.
  EXPECT_EQ(body_text<GatewayOperationRequest>(R"({"operation":{"type":"send","data":[1,]}})", gateway_operation_json()),
            "Failed to parse the request body as JSON: operation.data[1]: trailing comma at line 1 column 39");
}

struct RpcVoid {};
struct RpcValue {
  std::string type;
};
using RpcResult = std::variant<RpcVoid, RpcValue>;

TEST(TaggedReader, FromAValueInMemory) {
  // The tag's name is given here as `kind`, which leaves `type` free for the member of RpcValue.
  static const auto rpc_result = Tagged<RpcResult>("RpcResult", "kind")
                                     .unit<RpcVoid>("void", "Void")
                                     .variant<RpcValue>("value", Record<RpcValue>("Value").field("type", &RpcValue::type));
  auto value = json::parse_value(R"({"kind":"value","type":"string"})");
  // No text is at hand when decoding from memory, so failures carry no line or column.
  auto ok = decode_value<RpcResult>(value, rpc_result);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<RpcValue>(*ok).type, "string");
  auto bad =
      decode_value<RpcResult>(json::parse_value(R"({"kind":"value","type":"x","extra":1})"), rpc_result);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown field `extra`, expected `type`");
  // Index 0 is the first variant declared, `void`; it has no members, so `x` is skipped.
  auto index = decode_value<RpcResult>(json::parse_value(R"({"kind":0,"x":1})"), rpc_result);
  ASSERT_TRUE(index);  // a buffered copy accepts a variant index
  EXPECT_EQ(index->index(), 0u);
  // From text the same 0 is refused at its own column, 9: there the tag must be a string.
  EXPECT_EQ(plain_text<RpcResult>(R"({"kind":0})", rpc_result),
            "invalid type: integer `0`, expected variant identifier at line 1 column 9");
}

}  // namespace
}  // namespace ostrel::json::testing
