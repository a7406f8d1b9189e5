/*
 * Checks how contract documents decode into records, how refusals are classified, and how sandbox
 * settings travel from a contract to JSON text and back. In the row tables, a message starting
 * with kInvalid is a decoding failure that names the path of the member; a message without it
 * comes from a rule applied after decoding. The sandbox tests build a contract, collect its
 * settings by actor name, write them as text and read that text again.
 */
#include "control_plane/contracts.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_documents.hpp"

namespace ostrel::control_plane::contracts {
namespace {
namespace contracts_test {

using namespace contract_documents;


// Integer members take only numbers written as integers, so 1.0 and 1e0 are refused although they
// equal 1. The size of a number decides the message: 2^32 still fits in 64 bits and is an integer
// out of range for u32, while 2^64 no longer fits, is read as floating point and fails by type.
// 2^64-1 decodes as u64 and only then breaks the idle timeout rule.
TEST(ContractDecoding, StrictRecords) {
  // An unknown member is reported under its own path, a missing one under the record that lacks
  // it, as in actors[0] for the socket. The schema set to 5 has no kInvalid prefix because
  // decoding lets any JSON value through there and leaves it to the rules.
  check_rows({
      {"the base document", {}, "ok"},
      {"version 1 and no actors", {{"actors", "[]"}}, "ok"},
      {"typescript null", {{"typescript", "null"}}, "ok"},
      {"typescript absent", {{"typescript", std::nullopt}}, "ok"},
      {"description null", {{"actors/0/description", "null"}}, "ok"},
      {"version written 1.0", {{"version", "1.0"}},
       kInvalid + "version: invalid type: floating point `1.0`, expected u32"},
      {"version -1", {{"version", "-1"}}, kInvalid + "version: invalid value: integer `-1`, expected u32"},
      {"version 2^32", {{"version", "4294967296"}},
       kInvalid + "version: invalid value: integer `4294967296`, expected u32"},
      {"version 1e0", {{"version", "1e0"}}, kInvalid + "version: invalid type: floating point `1.0`, expected u32"},
      {"socket version beyond 64 bits", {{"actors/0/socket/version", "18446744073709551616"}},
       kInvalid + "actors[0].socket.version: invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {"memoryMiB 512.0", {{"actors/0/sandbox", R"({"memoryMiB":512.0})"}},
       kInvalid + "actors[0].sandbox.memoryMiB: invalid type: floating point `512.0`, expected u32"},
      {"idleTimeoutMs 2^64", {{"actors/0/sandbox", R"({"idleTimeoutMs":18446744073709551616})"}},
       kInvalid +
           "actors[0].sandbox.idleTimeoutMs: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"idleTimeoutMs 2^64-1 decodes (and fails its range)",
       {{"actors/0/sandbox", R"({"idleTimeoutMs":18446744073709551615})"}},
       "sandbox idle timeout must be 1–86400000 ms"},
      {"an extra member at the top", {{"extra", "1"}},
       kInvalid + "extra: unknown field `extra`, expected one of `version`, `actors`, `typescript`"},
      {"an extra member in a parameter", {{kParam0 + "/default", "1"}},
       kInvalid + "actors[0].rpc.methods[0].parameters[0].default: unknown field `default`, expected one of "
                  "`name`, `optional`, `rest`, `type`"},
      {"an extra member next to $ref", {{kParam0 + "/type/nullable", "true"}},
       kInvalid + "actors[0].rpc.methods[0].parameters[0].type.nullable: unknown field `nullable`, expected `$ref`"},
      {"an extra member in the sandbox", {{"actors/0/sandbox", R"({"gpu":1})"}},
       kInvalid + "actors[0].sandbox.gpu: unknown field `gpu`, expected one of `cpu`, `memoryMiB`, `regions`, "
                  "`idleTimeoutMs`"},
      {"an extra member in typescript", {{"typescript/version", "\"5\""}},
       kInvalid + "typescript.version: unknown field `version`, expected `declarations` or `dependencies`"},
      {"a parameter without optional", {{kParam0 + "/optional", std::nullopt}},
       kInvalid + "actors[0].rpc.methods[0].parameters[0]: missing field `optional`"},
      {"a parameter without rest", {{kParam0 + "/rest", std::nullopt}},
       kInvalid + "actors[0].rpc.methods[0].parameters[0]: missing field `rest`"},
      {"a missing socket", {{"actors/0/socket", std::nullopt}}, kInvalid + "actors[0]: missing field `socket`"},
      {"a record in array form", {{"actors/0/rpc/methods/0/parameters/0/type", R"(["#/definitions/Name"])"}},
       kInvalid + "actors[0].rpc.methods[0].parameters[0].type: invalid type: sequence, expected struct TypeReference"},
      {"a dependency version that is not a string", {{"typescript/dependencies/zod", "3"}},
       kInvalid + "typescript.dependencies.zod: invalid type: integer `3`, expected a string"},
      {"a schema that is a number decodes", {{"actors/0/rpc/schema", "5"}},
       "contract schema must contain definitions"},
  });
}

TEST(ContractDecoding, RefusalsAreTheCallersFault) {
  // A decoding failure and a rule broken both refuse the caller's document;
  // the same decoding failure on a stored document is damaged data.
  auto decoding = PublicActorContract::create(changed({{"version", "-1"}}));
  ASSERT_FALSE(decoding);
  EXPECT_EQ(decoding.error().kind(), ErrorKind::invalid_input);
  // Comparing the whole list requires exactly one context, so wrapping the error a second time
  // would fail here.
  EXPECT_EQ(decoding.error().contexts(), std::vector<std::string>{"invalid public actor contract"});
  auto rule = PublicActorContract::create(changed({{"version", "2"}}));
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().kind(), ErrorKind::invalid_input);
  auto stored = decode_contract_document(changed({{"version", "-1"}}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ErrorKind::invalid_data);
}

// The kind decides how the rest is read, wherever it stands in the object: void comes last in one
// row and still applies. A void result drops every other member, while a value result needs type
// and allows nothing else.
TEST(ContractDecoding, RpcResultForms) {
  check_rows({
      {"void", {{kResult0, R"({"kind":"void"})"}}, "ok"},
      {"void ignores a type and anything else",
       {{kResult0, R"({"type":{"$ref":"#/definitions/Nope"},"kind":"void","extra":[1]})"}}, "ok"},
      {"value without type", {{kResult0, R"({"kind":"value"})"}},
       kInvalid + "actors[0].rpc.methods[0].result: missing field `type`"},
      {"value with another member", {{kResult0, R"({"kind":"value","type":{"$ref":"#/definitions/Any"},"x":1})"}},
       kInvalid + "actors[0].rpc.methods[0].result: unknown field `x`, expected `type`"},
      {"a capitalised kind", {{kResult0, R"({"kind":"Void"})"}},
       kInvalid + "actors[0].rpc.methods[0].result.kind: unknown variant `Void`, expected `void` or `value`"},
      {"no kind", {{kResult0, R"({"type":{"$ref":"#/definitions/Any"}})"}},
       kInvalid + "actors[0].rpc.methods[0].result: missing field `kind`"},
      {"a kind that is not a string", {{kResult0, R"({"kind":0})"}},
       kInvalid + "actors[0].rpc.methods[0].result.kind: invalid type: integer `0`, expected variant identifier"},
      {"not an object", {{kResult0, R"(["void"])"}},
       kInvalid + "actors[0].rpc.methods[0].result: invalid type: sequence, expected internally tagged enum RpcResult"},
      {"null", {{kResult0, "null"}},
       kInvalid + "actors[0].rpc.methods[0].result: invalid type: null, expected internally tagged enum RpcResult"},
  });
  // A type of 5 could not decode as a reference, so success shows that void leaves the member
  // unread.
  auto doc = decode_contract_document(changed({{kResult0, R"({"kind":"void","type":5})"}}));
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_TRUE(std::holds_alternative<RpcVoid>(doc->actors[0].rpc.methods[0].result));
  doc = decode_contract_document(parse(kBase));
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The reference is kept as written, with its "#/definitions/" prefix.
  EXPECT_EQ(doc->actors[0].rpc.methods[0].result, (RpcResult{RpcValue{{"#/definitions/Any"}}}));
  EXPECT_EQ(doc->typescript->dependencies.at("zod"), "3");
}

// Uses EXPECT because a fatal gtest assertion cannot return from a function that yields a value.
// On failure the caller gets an empty map, which would match a case expecting "{}", so the failure
// recorded here is what marks such a case.
SandboxMap sandboxes_of(ExactValue doc) {
  auto c = PublicActorContract::create(std::move(doc));
  EXPECT_TRUE(c) << c.error().to_string();
  if (!c) return {};
  auto map = c->sandboxes();
  EXPECT_TRUE(map) << map.error().to_string();
  return map ? *map : SandboxMap{};
}

// Output is ordered by actor name and not by position, so Chat at index 1 comes before Room at
// index 0. Members follow a fixed order and null ones are left out, but regions keep the order
// they were given in.
TEST(SandboxMap, WrittenFromAContract) {
  struct Case {
    std::string what;
    std::vector<Change> changes;  // applied after a second actor Chat is added
    std::string text;
  };
  const Case cases[] = {
      {"Room gives regions then cpu, Chat gives nothing",
       {{"actors/0/sandbox", R"({"regions":["canada"],"cpu":0.5})"}}, R"({"Room":{"cpu":0.5,"regions":["canada"]}})"},
      {"an empty sandbox is an empty object", {{"actors/1/sandbox", "{}"}}, R"({"Chat":{}})"},
      {"a null sandbox leaves the actor out", {{"actors/0/sandbox", "null"}, {"actors/1/sandbox", "{}"}},
       R"({"Chat":{}})"},
      {"no sandbox at all", {}, "{}"},
      {"every member, in the fixed order",
       {{"actors/1/sandbox", R"({"idleTimeoutMs":60000,"regions":["europe-west","canada"],"memoryMiB":512,"cpu":2})"},
        {"actors/0/sandbox", R"({"cpu":2.5,"memoryMiB":null})"}},
       R"({"Chat":{"cpu":2,"memoryMiB":512,"regions":["europe-west","canada"],"idleTimeoutMs":60000},"Room":{"cpu":2.5}})"},
      {"a fraction in the shortest form", {{"actors/0/sandbox", R"({"cpu":1.250})"}}, R"({"Room":{"cpu":1.25}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second actor has to be added first, because the cases edit paths under actors/1.
    std::vector<Change> changes = second_actor("Chat");
    changes.insert(changes.end(), c.changes.begin(), c.changes.end());
    const SandboxMap map = sandboxes_of(changed(changes));
    const std::string text = write_sandbox_map(map);
    EXPECT_EQ(text, c.text);
    auto back = read_sandbox_map(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Reading back must give an equal map, so leaving out null members loses nothing.
    EXPECT_EQ(*back, map);
  }
  // Actor names in byte order: upper case before lower case.
  SandboxMap names{{"alpha", {}}, {"Zed", {}}, {"Beta", {}}};
  // The first letters have the byte values 66, 90 and 97, hence Beta, Zed, alpha.
  EXPECT_EQ(write_sandbox_map(names), R"({"Beta":{},"Zed":{},"alpha":{}})");
}

// Accepted text is compared after being written again, which drops nulls and spacing and sorts the
// names. Refusals carry a position in the text and no contract prefix.
TEST(SandboxMap, ReadWithTheOptionsRules) {
  struct Case {
    std::string text;
    std::string want;  // the map written again, or the error
  };
  // The column counts the characters read when the fault is noticed. For "disk" that is 20, the
  // closing quote of the key; for [1] it is 5, the colon before the list; for a list at the top it
  // is 0, before anything is read.
  const Case cases[] = {
      {R"({"A":{"cpu":null,"memoryMiB":256,"regions":null}})", R"({"A":{"memoryMiB":256}})"},
      {R"( { "B" : { } , "A" : { "cpu" : 3 } } )", R"({"A":{"cpu":3},"B":{}})"},
      {R"({"A":{"cpu":1,"disk":5}})", "A.disk: unknown field `disk`, expected one of `cpu`, `memoryMiB`, `regions`, "
                                      "`idleTimeoutMs` at line 1 column 20"},
      {R"({"A":[1]})", "A: invalid type: sequence, expected struct SandboxOptions at line 1 column 5"},
      {R"({"A":{"memoryMiB":-1}})", "A.memoryMiB: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto map = read_sandbox_map(c.text);
    // A refusal is a valid outcome here, so the read is not asserted and only the side that exists
    // is used.
    EXPECT_EQ(map ? write_sandbox_map(*map) : map.error().to_string(), c.want);
  }
}

}  // namespace contracts_test
}  // namespace
}  // namespace ostrel::control_plane::contracts
