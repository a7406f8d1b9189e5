/*
 * Checks that a contract's canonical text and hash depend on what the document says and not on how
 * it was written. Documents are parsed, or built by changing the base document, and pass through
 * PublicActorContract::create before canonical_text or contract_hash is read. Pinned texts and
 * hashes make a change to the canonical form show up as a failure. The last tests cover nesting
 * too deep to process and reading method names back from a published contract.
 */
#include <string>

#include <gtest/gtest.h>

#include "contract_documents.hpp"
#include "control_plane/contracts.hpp"
#include "support/subprocess.hpp"

namespace ostrel::control_plane::contracts {
namespace {
namespace contract_hash_test {

using namespace contract_documents;

// Records the validation error and then throws, because ASSERT cannot be used in a function that
// returns a value and there is no contract to go on with.
PublicActorContract validated(ExactValue doc) {
  auto c = PublicActorContract::create(std::move(doc));
  EXPECT_TRUE(c) << c.error().to_string();
  if (!c) throw std::runtime_error("invalid contract");
  return std::move(*c);
}

TEST(ContractHash, IgnoresMemberOrderAndWhitespaceButNotNull) {
  const PublicActorContract base = validated(parse(kBase));
  // Holds the same members as kBase with the objects' members in another order and line breaks
  // between tokens. Array elements keep their order, since that is part of the content.
  const std::string reordered = R"({"typescript":{"dependencies":{"zod":"3","@types/node":"^20.0.0"},
    "declarations":"export type Name = string;"},"actors":[{"rpc":{"methods":[{"result":{"type":{"$ref":
    "#/definitions/Any"},"kind":"value"},"parameters":[{"type":{"$ref":"#/definitions/Name"},"rest":false,
    "optional":false,"name":"name"}],"name":"rename"}],"schema":{"definitions":{"a/b~c":{"type":"string"},
    "Pair":{"items":[{"type":"string"},{"type":"number"}],"type":"array"},"Name":{"type":"string"},"Args":
    {"type":"array"},"Any":true}}},"socket":{"emittable":["count"],"schema":{"definitions":{"State":{
    "properties":{"title":{"type":"string"},"count":{"type":"number"}},"type":"object"},"Outgoing":{"$ref":
    "#/definitions/Incoming"},"Incoming":true,"Metadata":{"properties":{"user":{"type":"string"}},"type":
    "object"}}},"actorName":"Room","version":1},"description":"a chat room","actorName":"Room"}],"version":1})";
  const PublicActorContract same = validated(parse(reordered));
  EXPECT_EQ(same.contract_hash(), base.contract_hash());
  EXPECT_EQ(canonical_text(same.contract()), canonical_text(base.contract()));
  // "sha256:" is 7 characters and a 256-bit digest is 64 hex digits.
  EXPECT_EQ(base.contract_hash().size(), 7u + 64u);
  EXPECT_TRUE(base.contract_hash().starts_with("sha256:"));

  // A null member stays in the canonical value: null and absent differ.
  const PublicActorContract with_null = validated(changed({{"typescript", "null"}}));
  // Removes the member altogether, where the line above sets it to null.
  const PublicActorContract without = validated(changed({{"typescript", std::nullopt}}));
  EXPECT_NE(with_null.contract_hash(), without.contract_hash());
  EXPECT_NE(with_null.contract_hash(), base.contract_hash());
  // find() gives a null pointer for an absent member, so this must hold before the next line
  // dereferences it.
  ASSERT_NE(with_null.contract().find("typescript"), nullptr);
  EXPECT_TRUE(with_null.contract().find("typescript")->is_null());
  EXPECT_EQ(without.contract().find("typescript"), nullptr);
}

// Unicode names and strings, escapes, integers beyond 64 bits and "-0", but
// no fractions: the one canonical form any careful JSON writer agrees on.
constexpr std::string_view kGolden = R"({"version":1,"actors":[{"actorName":"Ledger","description":"caf\u00e9 \"quoted\" \\ back/slash \u0001 tab\t line\n \ud83d\ude00 \u2028 \u007f",
 "sandbox":{"memoryMiB":512,"idleTimeoutMs":86400000,"regions":["europe-west","canada"]},
 "socket":{"version":1,"actorName":"Ledger","schema":{"definitions":{"State":{"type":"object","properties":{"total":{"type":"integer","maximum":123456789012345678901234567890,"minimum":-18446744073709551617}}},"Outgoing":false,"Incoming":{"enum":[0,-0,-1,18446744073709551615,null,true,[],{}]},"Metadata":{}}},"emittable":["total"]},
 "rpc":{"schema":{"definitions":{"Args":{"type":"array","items":{"$ref":"#/definitions/Entry"}},"Entry":{"type":"object","properties":{"zeta":{},"Alpha":{},"\u00e9":{},"_":{},"\ud83d\ude00":{},"\uffff":{}}}}},"methods":[{"name":"append","parameters":[{"name":"entries","optional":false,"rest":true,"type":{"$ref":"#/definitions/Args"}}],"result":{"kind":"void"}}]}}],
 "typescript":{"declarations":"export interface Entry {}\n","dependencies":{"@types/node":"20.1.0"}}})";

constexpr std::string_view kGoldenText =
    "{\"actors\":[{\"actorName\":\"Ledger\",\"description\":\"caf\xC3\xA9 \\\"quoted\\\" \\\\ back/slash \\u0001 "
    "tab\\t line\\n \xF0\x9F\x98\x80 \xE2\x80\xA8 \x7F\",\"rpc\":{\"methods\":[{\"name\":\"append\",\"parameters\":"
    "[{\"name\":\"entries\",\"optional\":false,\"rest\":true,\"type\":{\"$ref\":\"#/definitions/Args\"}}],"
    "\"result\":{\"kind\":\"void\"}}],\"schema\":{\"definitions\":{\"Args\":{\"items\":{\"$ref\":"
    "\"#/definitions/Entry\"},\"type\":\"array\"},\"Entry\":{\"properties\":{\"Alpha\":{},\"_\":{},\"zeta\":{},"
    "\"\xC3\xA9\":{},\"\xEF\xBF\xBF\":{},\"\xF0\x9F\x98\x80\":{}},\"type\":\"object\"}}}},\"sandbox\":"
    "{\"idleTimeoutMs\":86400000,\"memoryMiB\":512,\"regions\":[\"europe-west\",\"canada\"]},\"socket\":"
    "{\"actorName\":\"Ledger\",\"emittable\":[\"total\"],\"schema\":{\"definitions\":{\"Incoming\":{\"enum\":"
    "[0,0,-1,18446744073709551615,null,true,[],{}]},\"Metadata\":{},\"Outgoing\":false,\"State\":{\"properties\":"
    "{\"total\":{\"maximum\":123456789012345678901234567890,\"minimum\":-18446744073709551617,\"type\":"
    "\"integer\"}},\"type\":\"object\"}}},\"version\":1}}],\"typescript\":{\"declarations\":"
    "\"export interface Entry {}\\n\",\"dependencies\":{\"@types/node\":\"20.1.0\"}},\"version\":1}";

// Python below confirms the text alone; this constant is what pins the hash.
constexpr std::string_view kGoldenHash = "sha256:dce6fa1d176400d49f4c6e84478e0899e5bb938cf608952e70364b7f71f156d9";

TEST(ContractHash, GoldenAgreesWithPython) {
  const PublicActorContract c = validated(parse(kGolden));
  EXPECT_EQ(canonical_text(c.contract()), kGoldenText);
  EXPECT_EQ(c.contract_hash(), kGoldenHash);

  // The same text from Python's json module, sorted and compact.
  testing::SubprocessOptions python;
  // sort_keys, the tight separators and ensure_ascii=False ask Python for the same three
  // properties: sorted names, no spaces and unescaped UTF-8. The script reads and writes bytes and
  // names the encoding itself, so the locale has no say.
  python.argv = {OSTREL_TEST_PYTHON, "-c",
                 "import json,sys\n"
                 "v=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                 "t=json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
                 "sys.stdout.buffer.write(t.encode('utf-8'))\n"};
  // Keeps Python settings in the test's own environment from reaching the child.
  python.clear_env = true;
  python.stdin_pipe = true;
  testing::Subprocess child(python);
  child.write_stdin(std::string(kGolden));
  // The script reads to the end of its input, so without this it would never finish and wait()
  // would hang.
  child.close_stdin();
  ASSERT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), kGoldenText);
}

// A number written with a fraction or exponent is written back in the shortest form of its double:
// 0.50 becomes 0.5, 1E3 becomes 1000.0 and 100000000000000000000.5 becomes 1e20. It stays distinct
// from an integer, so 1.0 keeps its ".0" and -0.0 its sign, unlike the integer -0. The 30-digit
// default is an integer and is not rounded.
TEST(ContractHash, FractionsAndLongIntegersArePinned) {
  const PublicActorContract c = validated(changed({
      {"actors/0/sandbox", R"({"cpu":0.50,"memoryMiB":1024})"},
      {"actors/0/rpc/schema/definitions/Name",
       R"({"type":"number","minimum":-2.50,"maximum":1E3,"multipleOf":0.1,"exclusiveMaximum":1e21,
           "default":123456789012345678901234567890,"examples":[1.0,5e-7,-0.0,100000000000000000000.5]})"},
  }));
  EXPECT_EQ(canonical_text(*c.contract().find("actors")->as_array()[0].find("rpc")->find("schema")),
            R"({"definitions":{"Any":true,"Args":{"type":"array"},"Name":{"default":123456789012345678901234567890,)"
            R"("examples":[1.0,5e-7,-0.0,1e20],"exclusiveMaximum":1e21,"maximum":1000.0,"minimum":-2.5,)"
            R"("multipleOf":0.1,"type":"number"},"Pair":{"items":[{"type":"string"},{"type":"number"}],)"
            R"("type":"array"},"a/b~c":{"type":"string"}}})");
  EXPECT_EQ(canonical_text(*c.contract().find("actors")->as_array()[0].find("sandbox")),
            R"({"cpu":0.5,"memoryMiB":1024})");
  EXPECT_EQ(c.contract_hash(), "sha256:d7eace2e58266e983c0cfdf39ba29d94f212cba447e73156c3d623fec6fd3eff");
}

// Deep nesting can arrive as text or as a value built in memory, so the reader and the validation
// each need their own limit. 200 levels exceed both.
TEST(ContractHash, DeepNestingIsRefusedWithoutACrash) {
  std::string deep = "true";
  for (int i = 0; i < 200; ++i) deep = R"({"not":)" + deep + "}";
  const std::string text = json::to_text(changed({{"actors/0/rpc/schema/definitions/Deep", "true"}}));
  // Swaps the placeholder for the deep schema: "Deep":true is 11 characters with its quotes. The
  // search relies on to_text putting no space after the colon; if it found nothing, replace would
  // throw.
  const std::string nested = std::string(text).replace(text.find(R"("Deep":true)"), 11, "\"Deep\":" + deep);
  // Read from text, the reader stops it.
  auto read = json::read_exact(nested);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with("recursion limit exceeded at line 1 column")) << read.error().to_string();

  // Built in memory, validation refuses it before any walk.
  ExactValue value = json::read_exact("true").value();
  // Wraps from the inside out, moving the value each time so that the growing tree is not copied.
  for (int i = 0; i < 200; ++i) {
    ExactValue wrapper = ExactValue::object();
    wrapper.set("not", std::move(value));
    value = std::move(wrapper);
  }
  ExactValue doc = changed({});
  // Placed straight into the parsed document, so the reader's limit does not apply and validation
  // must catch it.
  doc.find("actors")->as_array()[0].find("rpc")->find("schema")->find("definitions")->set("Deep", std::move(value));
  EXPECT_EQ(outcome(std::move(doc)), "invalid public actor contract: recursion limit exceeded");
}

// Names come back in document order, "get" before "delete", not sorted. Actor names are
// case-sensitive: "room" is not found although "Room" is there.
TEST(PublishedContract, MethodNames) {
  const PublicActorContract c = validated(changed({
      {"actors/0/rpc/methods",
       R"([{"name":"get","parameters":[],"result":{"kind":"void"}},{"name":"delete","parameters":[],"result":{"kind":"void"}}])"},
  }));
  const PublishedContract published = PublishedContract::of(c);
  EXPECT_EQ(published.contract_hash, c.contract_hash());
  EXPECT_EQ(published.rpc_methods("Room").value(), (std::vector<std::string>{"get", "delete"}));
  auto missing = published.rpc_methods("room");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "actor is not in the published contract");
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // An actor without methods is a success with an empty list, distinct from an unknown actor.
  const PublishedContract no_methods = PublishedContract::of(validated(changed({{"actors/0/rpc/methods", "[]"}})));
  EXPECT_EQ(no_methods.rpc_methods("Room").value(), std::vector<std::string>{});

  // A document damaged in storage gives the reader's error unchanged.
  PublishedContract damaged = published;
  // The stored document is changed after of(), so the fault comes to light when rpc_methods reads
  // it. The message lacks the "invalid public actor contract" prefix that create() adds.
  damaged.contract.set("version", "one");
  auto failed = damaged.rpc_methods("Room");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "version: invalid type: string \"one\", expected u32");
}

}  // namespace contract_hash_test
}  // namespace
}  // namespace ostrel::control_plane::contracts
