/*
 * Pins down which public actor contracts and sandbox options are accepted, and the exact message
 * for each refusal. Contract rows describe edits to a shared base document, each a slash-separated
 * path with new JSON text or nullopt to remove the member, and go through check_rows with either
 * "ok" or the expected message. Many rows break two rules at once, so the message that comes back
 * fixes the order of the checks as well as their wording. The sandbox limits take another route:
 * options are decoded by read_sandbox_map and then validated directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_documents.hpp"
#include "control_plane/contracts.hpp"

namespace ostrel::control_plane::contracts {
namespace {
namespace contract_validation_test {

using namespace contract_documents;

// These are edit paths into the first actor, where a number selects an array element. The socket
// and RPC schemas keep separate definitions, so a type edited under one prefix is not visible to
// references in the other.
const std::string kSocketDefs = "actors/0/socket/schema/definitions";
const std::string kRpcDefs = "actors/0/rpc/schema/definitions";
const std::string kMethod0 = "actors/0/rpc/methods/0";

// Parameters of the first method, as JSON text of the list.
std::vector<Change> parameters(const std::string& list) { return {{kMethod0 + "/parameters", list}}; }

// Joins the text without escaping, so name and ref must not contain quotes or backslashes. All
// four members are written because a parameter without optional or rest fails to decode. For
// example, param("a", true, false, "#/definitions/Name") gives
// {"name":"a","optional":true,"rest":false,"type":{"$ref":"#/definitions/Name"}}.
std::string param(const std::string& name, bool optional, bool rest, const std::string& ref) {
  return R"({"name":")" + name + R"(","optional":)" + (optional ? "true" : "false") + R"(,"rest":)" +
         (rest ? "true" : "false") + R"(,"type":{"$ref":")" + ref + R"("}})";
}

// The TypeScript section is judged before the version, so a document wrong in both reports the
// TypeScript fault; without that section the version is still checked. A package name is either
// one plain part or an at sign with exactly two nonempty parts: "@types" lacks the slash,
// "types/node" lacks the at sign, and "@a/" has an empty second part.
TEST(ContractValidation, TypeScriptAndVersion) {
  check_rows({
      {"blank declarations", {{"typescript/declarations", R"(" \n\t\r\u00a0\u2003\u3000 ")"}},
       "public TypeScript declarations are required"},
      {"blank declarations win over a wrong version",
       {{"typescript/declarations", R"("\n")"}, {"version", "2"}}, "public TypeScript declarations are required"},
      {"a word among spaces is enough", {{"typescript/declarations", R"("\u3000x\u3000")"}}, "ok"},
      {"no dependencies", {{"typescript/dependencies", "{}"}}, "ok"},
      {"a scoped name without a slash", {{"typescript/dependencies", R"({"@types":"1"})"}},
       "invalid public type dependency"},
      {"a two-part name without the at sign", {{"typescript/dependencies", R"({"types/node":"1"})"}},
       "invalid public type dependency"},
      {"three parts", {{"typescript/dependencies", R"({"@a/b/c":"1"})"}}, "invalid public type dependency"},
      {"an empty part", {{"typescript/dependencies", R"({"@a/":"1"})"}}, "invalid public type dependency"},
      {"an upper-case letter", {{"typescript/dependencies", R"({"React":"18"})"}}, "invalid public type dependency"},
      {"an empty version", {{"typescript/dependencies", R"({"zod":""})"}}, "invalid public type dependency"},
      {"allowed bytes", {{"typescript/dependencies", R"({"@my-scope/pkg.name_2":"~1"})"}}, "ok"},
      {"a dependency failure wins over a wrong version",
       {{"typescript/dependencies", R"({"":"1"})"}, {"version", "3"}}, "invalid public type dependency"},
      {"version 2", {{"version", "2"}}, "unsupported public actor contract version 2"},
      {"version 0 without typescript", {{"version", "0"}, {"typescript", std::nullopt}},
       "unsupported public actor contract version 0"},
  });
}

// A name passes two stages: length and permitted characters first, then whether it can be a
// TypeScript identifier. A space fails the first stage, while a dash or a dot passes it and fails
// the second. Rows that expect a name refusal leave the socket's actorName unchanged, which also
// shows that the name is judged before the two are compared. Rows that expect "ok" must change
// both, or they would end in the mismatch message.
TEST(ContractValidation, ActorNames) {
  // One byte over the limit of 255.
  const std::string long_name(256, 'a');
  check_rows({
      {"an invalid sandbox is reported before the name",
       {{"actors/0/sandbox", R"({"cpu":100})"}, {"actors/0/actorName", R"("bad name")"}},
       "sandbox CPU must be 0.1–64 cores in increments of 0.001"},
      {"empty", {{"actors/0/actorName", R"("")"}}, "actor name must not be empty"},
      {"too long", {{"actors/0/actorName", "\"" + long_name + "\""}}, "actor name must be at most 255 bytes"},
      {"a space", {{"actors/0/actorName", R"("Chat Room")"}}, "actor name contains unsupported characters"},
      {"a dash", {{"actors/0/actorName", R"("chat-room")"}},
       "actor name chat-room cannot be emitted as a TypeScript identifier"},
      {"a dot", {{"actors/0/actorName", R"("chat.room")"}},
       "actor name chat.room cannot be emitted as a TypeScript identifier"},
      {"a leading digit", {{"actors/0/actorName", R"("1Room")"}},
       "actor name 1Room cannot be emitted as a TypeScript identifier"},
      {"a reserved word", {{"actors/0/actorName", R"("default")"}},
       "actor name default cannot be emitted as a TypeScript identifier"},
      {"the last reserved word", {{"actors/0/actorName", R"("of")"}},
       "actor name of cannot be emitted as a TypeScript identifier"},
      {"a reserved word with a capital", {{"actors/0/actorName", R"("Default")"}, {"actors/0/socket/actorName", R"("Default")"}},
       "ok"},
      {"a leading underscore", {{"actors/0/actorName", R"("_room9")"}, {"actors/0/socket/actorName", R"("_room9")"}},
       "ok"},
      {"the socket names another actor", {{"actors/0/socket/actorName", R"("Chat")"}},
       "actor and socket contract must match"},
      {"socket version 2", {{"actors/0/socket/version", "2"}}, "actor and socket contract must match"},
  });
  // The added actor sits beside the base document's Room, so Chat is accepted and a second Room is
  // a duplicate.
  EXPECT_EQ(outcome(changed(second_actor("Chat"))), "ok");
  EXPECT_EQ(outcome(changed(second_actor("Room"))), "duplicate actor name Room");
}

// The checks run in this order: definitions must be an object, the whole schema is walked, the
// required socket types must be present, and then the emittable list is compared with State.
// Presence is all that the type check asks, so false will do for Metadata. State may even be true
// while the list is empty; once a field is listed, State needs a properties object that contains
// it. With Incoming and State both removed, Incoming is the one reported.
TEST(ContractValidation, SocketSchemaAndEmittable) {
  check_rows({
      {"no definitions", {{"actors/0/socket/schema", R"({"type":"object"})"}},
       "contract schema must contain definitions"},
      {"definitions an array", {{kSocketDefs, "[]"}}, "contract schema must contain definitions"},
      {"schema a boolean", {{"actors/0/socket/schema", "true"}}, "contract schema must contain definitions"},
      {"the walk runs before the socket types", {{kSocketDefs + "/Incoming", R"({"id":""})"}, {kSocketDefs + "/State", std::nullopt}},
       "contract schemas cannot override type resolution"},
      {"the first missing type in order",
       {{kSocketDefs + "/State", std::nullopt},
        {kSocketDefs + "/Incoming", std::nullopt},
        {kSocketDefs + "/Outgoing", "true"}},
       "missing socket type Incoming"},
      {"State missing", {{kSocketDefs + "/State", std::nullopt}, {"actors/0/socket/emittable", "[]"}},
       "missing socket type State"},
      {"any value counts as present", {{kSocketDefs + "/Metadata", "false"}}, "ok"},
      {"a repeated emittable field", {{"actors/0/socket/emittable", R"(["count","title","count"])"}},
       "duplicate emittable field count"},
      {"an emittable field State lacks", {{"actors/0/socket/emittable", R"(["count","users"])"}},
       "emittable field users is not public state"},
      {"State without properties", {{kSocketDefs + "/State", R"({"type":"object"})"}},
       "emittable field count is not public state"},
      {"State not an object", {{kSocketDefs + "/State", "true"}}, "emittable field count is not public state"},
      {"State properties not an object are refused by the walk", {{kSocketDefs + "/State", R"({"properties":true})"}},
       "schema properties must be an object"},
      {"an empty emittable list needs nothing", {{kSocketDefs + "/State", "true"}, {"actors/0/socket/emittable", "[]"}},
       "ok"},
  });
}

// Method names share the length and character rules of actor names but not the identifier rule, so
// "delete" and "get-all" are accepted. Reserved names match by exact case: "then" is refused and
// "Then" is not. Two entries named "then" give the reserved message, so no duplicate check over
// the whole list comes first. A void result passes even with a reference that would be refused in
// a value result.
TEST(ContractValidation, Methods) {
  check_rows({
      {"rpc schema without definitions", {{"actors/0/rpc/schema", "{}"}}, "contract schema must contain definitions"},
      {"the rpc schema is walked", {{kRpcDefs + "/Name", R"({"tsType":"string"})"}},
       "contract schemas cannot override type resolution"},
      {"no methods", {{"actors/0/rpc/methods", "[]"}}, "ok"},
      {"an empty method name", {{kMethod0 + "/name", R"("")"}}, "actor method must not be empty"},
      {"a method name with a slash", {{kMethod0 + "/name", R"("a/b")"}}, "actor method contains unsupported characters"},
      {"a long method name", {{kMethod0 + "/name", "\"" + std::string(256, 'm') + "\""}},
       "actor method must be at most 255 bytes"},
      {"then", {{kMethod0 + "/name", R"("then")"}}, "reserved actor method then"},
      {"onMessage", {{kMethod0 + "/name", R"("onMessage")"}}, "reserved actor method onMessage"},
      {"constructor", {{kMethod0 + "/name", R"("constructor")"}}, "reserved actor method constructor"},
      {"Then", {{kMethod0 + "/name", R"("Then")"}}, "ok"},
      {"a TypeScript word as a method", {{kMethod0 + "/name", R"("delete")"}}, "ok"},
      {"a name with a dash", {{kMethod0 + "/name", R"("get-all")"}}, "ok"},
      {"a method twice",
       {{"actors/0/rpc/methods", R"([{"name":"get","parameters":[],"result":{"kind":"void"}},
                                     {"name":"get","parameters":[],"result":{"kind":"void"}}])"}},
       "duplicate actor method get"},
      {"a duplicate is found before the reserved name",
       {{"actors/0/rpc/methods", R"([{"name":"then","parameters":[],"result":{"kind":"void"}},
                                     {"name":"then","parameters":[],"result":{"kind":"void"}}])"}},
       "reserved actor method then"},
      {"a result type that is missing", {{kResult0 + "/type/$ref", R"("#/definitions/Nope")"}},
       "contract type reference is missing: #/definitions/Nope"},
      {"a void result is not resolved", {{kResult0, R"({"kind":"void","type":{"$ref":"elsewhere"}})"}}, "ok"},
  });
  // Two actors may share a method name.
  EXPECT_EQ(outcome(changed(second_actor("Chat"))), "ok");
}

// Once a parameter is optional, those after it must be optional too, except a final rest
// parameter, which is itself marked not optional. A rest parameter must refer to a definition
// whose type is exactly the string "array" and whose items, if present, are not a list. So
// ["array","null"], a tuple and a definition of true are all refused, with the same message as a
// misplaced rest.
TEST(ContractValidation, Parameters) {
  // Args is accepted as the type of a rest parameter and Name is not, so choosing between them
  // decides the outcome of the rest rows.
  const std::string name = "#/definitions/Name";
  const std::string args = "#/definitions/Args";
  // Rows that also change Args spell out both edits, because parameters() returns a single edit
  // for the list alone. In the last row the parameter is both optional and rest, yet the missing
  // definition is what gets reported.
  check_rows({
      {"no parameters", parameters("[]"), "ok"},
      {"an empty parameter name", parameters("[" + param("", false, false, name) + "]"),
       "RPC parameter name must not be empty"},
      {"optional then rest", parameters("[" + param("a", true, false, name) + "," + param("b", false, true, args) + "]"),
       "ok"},
      {"optional then required",
       parameters("[" + param("a", true, false, name) + "," + param("b", false, false, name) + "]"),
       "required parameter follows optional parameter"},
      {"optional then optional",
       parameters("[" + param("a", true, false, name) + "," + param("b", true, false, name) + "]"), "ok"},
      {"an optional rest", parameters("[" + param("a", true, true, args) + "]"),
       "rest parameter must be a final, required array parameter"},
      {"a rest that is not last",
       parameters("[" + param("a", false, true, args) + "," + param("b", false, false, name) + "]"),
       "rest parameter must be a final, required array parameter"},
      {"a rest of a string type", parameters("[" + param("a", false, true, name) + "]"),
       "rest parameter must be a final, required array parameter"},
      {"a rest whose type is a list of type names",
       {{kRpcDefs + "/Args", R"({"type":["array","null"]})"},
        {kMethod0 + "/parameters", "[" + param("a", false, true, args) + "]"}},
       "rest parameter must be a final, required array parameter"},
      {"a rest with tuple items", parameters("[" + param("a", false, true, "#/definitions/Pair") + "]"),
       "rest parameter must be a final, required array parameter"},
      {"a rest with one items schema",
       {{kRpcDefs + "/Args", R"({"type":"array","items":{"type":"number"}})"},
        {kMethod0 + "/parameters", "[" + param("a", false, true, args) + "]"}},
       "ok"},
      {"a rest of true", parameters("[" + param("a", false, true, "#/definitions/Any") + "]"),
       "rest parameter must be a final, required array parameter"},
      {"the reference is resolved before the rest rule", parameters("[" + param("a", true, true, "#/definitions/X") + "]"),
       "contract type reference is missing: #/definitions/X"},
  });
}

// A reference must start with "#/definitions/" and is then followed as a JSON Pointer inside its
// own schema, where it must end at an object or a boolean. In a pointer, ~1 stands for a slash and
// ~0 for a tilde, so a~1b~0c finds the key "a/b~c". A bad escape counts as a missing target and is
// not taken literally.
TEST(ContractValidation, TypeReferences) {
  // Edits only the reference of the first parameter, so these rows test how a method's type is
  // resolved, not the schema walk.
  auto ref = [](const std::string& r) { return std::vector<Change>{{kParam0 + "/type/$ref", "\"" + r + "\""}}; };
  // "#/definitions/Pair/items/0" steps through Pair and its items list to the first element, which
  // is a schema and is accepted. Index 2 is past the end, and "01" and "-" are not valid indexes.
  // "#/definitions/Name/type" ends at a string and "/type/x" tries to go through it; both report
  // the reference as it was written.
  check_rows({
      {"another definitions section", ref("#/$defs/Name"), "contract type references must be local definitions"},
      {"another document", ref("other.json#/definitions/Name"), "contract type references must be local definitions"},
      {"the root", ref("#"), "contract type references must be local definitions"},
      {"a missing name", ref("#/definitions/Nope"), "contract type reference is missing: #/definitions/Nope"},
      {"the definitions object itself", ref("#/definitions/"), "contract type reference is missing: #/definitions/"},
      {"a definition that is true", ref("#/definitions/Any"), "ok"},
      {"a target that is a string", ref("#/definitions/Name/type"),
       "contract type reference is missing: #/definitions/Name/type"},
      {"a target that is a number", {{kRpcDefs + "/Name/maxLength", "5"}, {kParam0 + "/type/$ref", R"("#/definitions/Name/maxLength")"}},
       "contract type reference is missing: #/definitions/Name/maxLength"},
      {"a target that is an array", ref("#/definitions/Pair/items"),
       "contract type reference is missing: #/definitions/Pair/items"},
      {"a definition that is a string fails the walk first",
       {{kRpcDefs + "/Text", R"("string")"}, {kParam0 + "/type/$ref", R"("#/definitions/Text")"}},
       "contract schema must be an object or boolean"},
      {"escaped slash and tilde", ref("#/definitions/a~1b~0c"), "ok"},
      {"an unknown escape", ref("#/definitions/a~2b~0c"), "contract type reference is missing: #/definitions/a~2b~0c"},
      {"a trailing tilde", ref("#/definitions/Name~"), "contract type reference is missing: #/definitions/Name~"},
      {"deeper than one level", ref("#/definitions/Pair/items/0"), "ok"},
      {"an index past the end", ref("#/definitions/Pair/items/2"),
       "contract type reference is missing: #/definitions/Pair/items/2"},
      {"an index with a leading zero", ref("#/definitions/Pair/items/01"),
       "contract type reference is missing: #/definitions/Pair/items/01"},
      {"an index that is not decimal", ref("#/definitions/Pair/items/-"),
       "contract type reference is missing: #/definitions/Pair/items/-"},
      {"through a scalar", ref("#/definitions/Name/type/x"),
       "contract type reference is missing: #/definitions/Name/type/x"},
      // Each schema resolves against itself: the socket schema cannot see the
      // RPC definitions, nor the RPC schema the socket ones.
      {"a socket reference into the RPC schema", {{kSocketDefs + "/Outgoing", R"({"$ref":"#/definitions/Name"})"}},
       "contract type reference is missing: #/definitions/Name"},
      {"an RPC reference into the socket schema", ref("#/definitions/Metadata"),
       "contract type reference is missing: #/definitions/Metadata"},
      {"an RPC schema reference into the socket schema", {{kRpcDefs + "/Name", R"({"$ref":"#/definitions/State"})"}},
       "contract type reference is missing: #/definitions/State"},
  });
}

// Each schema must be an object or a boolean. Within an object the override members id, $id and
// tsType are looked for first, then $ref, then definitions, then properties, and the remaining
// keywords follow in a fixed order. An override is refused for being present, whatever its value:
// an empty id and a numeric id both fail. Keywords that hold no schemas, such as type or enum, are
// not inspected, so odd values there pass.
TEST(ContractValidation, SchemaWalk) {
  // Adds a definition that no method refers to, so any refusal comes from the walk over all
  // definitions and not from resolving a parameter or result.
  auto def = [](const std::string& schema) { return std::vector<Change>{{kRpcDefs + "/Extra", schema}}; };
  // Where two faults compete, the expected message names the one reached first. With "oneOf":[5]
  // written before a "not" whose reference is missing, the result is the missing N and not the
  // complaint about 5, so the written order plays no part. Under dependencies, a list holds
  // property names and is skipped, even with a 5 in it, while an object is walked as a schema.
  check_rows({
      {"a number as a schema", def("5"), "contract schema must be an object or boolean"},
      {"a property that is a string", def(R"({"properties":{"a":"string"}})"),
       "contract schema must be an object or boolean"},
      {"$id", def(R"({"$id":"x"})"), "contract schemas cannot override type resolution"},
      {"an empty id", def(R"({"id":""})"), "contract schemas cannot override type resolution"},
      {"tsType", def(R"({"tsType":"Foo"})"), "contract schemas cannot override type resolution"},
      {"override checked before $ref", def(R"({"$ref":5,"id":"x"})"), "contract schemas cannot override type resolution"},
      {"a $ref that is not a string", def(R"({"$ref":5})"), "schema $ref must be a string"},
      {"a nested $ref that is missing", def(R"({"properties":{"a":{"$ref":"#/definitions/Nope"}}})"),
       "contract type reference is missing: #/definitions/Nope"},
      {"a nested $ref through a pointer", def(R"({"properties":{"a":{"$ref":"#/definitions/Extra/properties/b"},"b":{}}})"),
       "ok"},
      {"definitions an array deeper down", def(R"({"properties":{"a":{"definitions":[]}}})"),
       "schema properties must be an object"},
      {"properties a boolean", def(R"({"properties":true})"), "schema properties must be an object"},
      {"patternProperties a string", def(R"({"patternProperties":"x"})"), "schema properties must be an object"},
      {"$ref checked before properties", def(R"({"$ref":"#/definitions/Nope","properties":5})"),
       "contract type reference is missing: #/definitions/Nope"},
      {"properties walked in byte order", def(R"({"properties":{"b":{"$ref":"#/definitions/B"},"a":{"$ref":"#/definitions/A"}}})"),
       "contract type reference is missing: #/definitions/A"},
      {"definitions before properties",
       def(R"({"properties":{"a":{"$ref":"#/definitions/P"}},"definitions":{"z":{"$ref":"#/definitions/D"}}})"),
       "contract type reference is missing: #/definitions/D"},
      {"items as a list", def(R"({"items":[true,{"id":1}]})"), "contract schemas cannot override type resolution"},
      {"additionalProperties false", def(R"({"additionalProperties":false})"), "ok"},
      {"items a number", def(R"({"items":3})"), "contract schema must be an object or boolean"},
      {"keywords in their fixed order", def(R"({"oneOf":[5],"not":{"$ref":"#/definitions/N"}})"),
       "contract type reference is missing: #/definitions/N"},
      {"anyOf elements", def(R"({"anyOf":[{},{"if":{"type":1}}]})"), "ok"},
      {"a keyword inside if's schema", def(R"({"if":{"then":1}})"), "contract schema must be an object or boolean"},
      {"then is walked", def(R"({"then":1})"), "contract schema must be an object or boolean"},
      {"every listed keyword is walked",
       def(R"({"additionalItems":{},"contains":{},"propertyNames":{},"else":{},"allOf":[{}],"oneOf":[true]})"), "ok"},
      {"propertyNames is walked", def(R"({"propertyNames":{"$id":"n"}})"),
       "contract schemas cannot override type resolution"},
      {"dependencies not an object", def(R"({"dependencies":[]})"), "schema dependencies must be an object"},
      {"dependency lists are skipped", def(R"({"dependencies":{"a":["b",5]}})"), "ok"},
      {"dependency schemas are walked", def(R"({"dependencies":{"a":{"$ref":"#/definitions/Q"}}})"),
       "contract type reference is missing: #/definitions/Q"},
      {"other keywords are free", def(R"({"type":7,"required":{},"enum":5,"const":null,"description":[]})"), "ok"},
      {"a boolean definition", def("false"), "ok"},
  });
}

TEST(SandboxOptions, Limits) {
  struct Case {
    std::string options;
    std::string want;  // "ok" or the message
  };
  // The messages contain an en dash, not a hyphen, and are compared byte for byte.
  const std::string cpu = "sandbox CPU must be 0.1–64 cores in increments of 0.001";
  const std::string memory = "sandbox memory must be 128–262144 MiB";
  const std::string idle = "sandbox idle timeout must be 1–86400000 ms";
  const std::string regions = "sandbox regions must be a nonempty list of unique supported regions";
  // Most limits are tested on both sides, such as 127 and 128 MiB. CPU counts in thousandths of a
  // core from 100 to 64000: 0.123 is 123 and passes, 0.1005 is 100.5 and fails, 0.05 is 50 and
  // falls below the minimum. Unlike the integer members, cpu accepts exponent form, so 1e1 is ten
  // cores. A null member counts as not given.
  const Case cases[] = {
      {"{}", "ok"},
      {R"({"cpu":0.1})", "ok"},
      {R"({"cpu":1})", "ok"},
      {R"({"cpu":64})", "ok"},
      {R"({"cpu":2.5})", "ok"},
      {R"({"cpu":0.123})", "ok"},
      {R"({"cpu":1e1})", "ok"},
      {R"({"cpu":0.1005})", cpu},
      {R"({"cpu":64.001})", cpu},
      {R"({"cpu":0.05})", cpu},
      {R"({"cpu":0})", cpu},
      {R"({"cpu":-1})", cpu},
      {R"({"cpu":100000000000000000000000})", cpu},
      {R"({"memoryMiB":127})", memory},
      {R"({"memoryMiB":128})", "ok"},
      {R"({"memoryMiB":262144})", "ok"},
      {R"({"memoryMiB":262145})", memory},
      {R"({"idleTimeoutMs":0})", idle},
      {R"({"idleTimeoutMs":1})", "ok"},
      {R"({"idleTimeoutMs":86400000})", "ok"},
      {R"({"idleTimeoutMs":86400001})", idle},
      {R"({"regions":[]})", regions},
      {R"({"regions":["canada","canada"]})", regions},
      {R"({"regions":["Canada"]})", regions},
      {R"({"regions":["mars"]})", regions},
      {R"({"regions":["asia-southeast","canada","north-america-east","north-america-central","north-america-south",
                      "north-america-west","europe-west"]})",
       "ok"},
      // Members are checked in a fixed order, whatever order they are written in.
      {R"({"regions":[],"idleTimeoutMs":0,"memoryMiB":1,"cpu":0})", cpu},
      {R"({"regions":[],"idleTimeoutMs":0,"memoryMiB":1})", memory},
      {R"({"regions":[],"idleTimeoutMs":0})", idle},
      {R"({"cpu":null,"memoryMiB":null,"regions":null,"idleTimeoutMs":null})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The reader takes a map from actor name to options, so each case is wrapped as the single
    // actor A.
    auto map = read_sandbox_map(R"({"A":)" + c.options + "}");
    // Decoding must succeed in every case, even for values far out of range, because the limits
    // belong to validate(). A failure here ends the whole test, since there would be no map to
    // look A up in.
    ASSERT_TRUE(map) << map.error().to_string();
    Status s = map->at("A").validate();
    EXPECT_EQ(s ? std::string("ok") : s.error().to_string(), c.want);
    // An error exists only after a refusal, so its kind is read only then.
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input);
    }
  }
}

}  // namespace contract_validation_test
}  // namespace
}  // namespace ostrel::control_plane::contracts
