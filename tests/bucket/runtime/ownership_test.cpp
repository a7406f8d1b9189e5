/*
 * Pins the byte format of ownership records and of the hints that wrap them, together with the
 * exact wording and position of decode failures. Two builders give records whose expected JSON
 * stands beside them, and the tests go both ways: encode and compare bytes, then decode and
 * compare records. Broken inputs are assembled from short member strings by object() and array(),
 * and expect_failures() compares the full error text. Columns are part of that text, so changing
 * the length of a member string changes the numbers expected further down.
 */
#include "bucket/runtime/ownership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::bucket::runtime {
namespace {

// Persistence, sealed, inventory and base are not set, so the tests also rely on the defaults of
// Ownership: local, false, two nulls and null in the text below.
Ownership local_record() {
  Ownership r;
  r.lease = {"host.v3.a", "s-1", "http://10.0.0.7:7101", 1700000000000};
  r.mutation = "5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f";
  r.actor = {"demo", "counter", "a1"};
  r.epoch = 1;
  r.region = "europe-west";
  return r;
}

// Byte-exact: no blanks, members in a fixed order, and absent values written as null rather than
// left out. It has to change together with local_record().
constexpr std::string_view kLocalText =
    R"({"persistence":{"type":"local"},"sealed":false,"inventory":{"resident":null,"waiting":null},)"
    R"("lease":{"id":"host.v3.a","session_id":"s-1","route":"http://10.0.0.7:7101","expires_at_ms":1700000000000},)"
    R"("mutation":"5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f","actor":{"project_id":"demo","actor_name":"counter",)"
    R"("actor_id":"a1"},"epoch":1,"region":"europe-west","base":null})";

// Fills in what local_record() leaves at its default, so that between them the two records cover
// both states of each optional value.
Ownership sealed_rapid_record() {
  Ownership r = local_record();
  r.persistence.value = RapidPersistence{{{"rapid-a", "europe-west1-b"}, {"rapid-b", "europe-west1-c"}},
                                         "archive",
                                         ArchiveBatchConfig{1024, 500}};
  r.sealed = true;
  r.inventory.resident = true;
  // An empty list and an unset one are different values: this is written as [], the unset one as
  // null, and the round trip must keep them apart.
  r.inventory.waiting = std::vector<host_leases::WaitingOperation>{};
  r.lease.expires_at_ms = 0;
  // The largest u64, 18446744073709551615. A codec that passed it through a double would round it
  // to 2^64 and lose the value.
  r.epoch = UINT64_MAX;
  // The quotes inside the request id make the encoder escape and the decoder unescape.
  r.base = storage::SnapshotRef{"ostrel/v3/snapshots/x/1.json", 4, "req \"4\"", "digest"};
  return r;
}

constexpr std::string_view kSealedText =
    R"({"persistence":{"type":"rapid","buckets":[{"bucket":"rapid-a","zone":"europe-west1-b"},)"
    R"({"bucket":"rapid-b","zone":"europe-west1-c"}],"archive_bucket":"archive",)"
    R"("archive_batch":{"bytes":1024,"interval_ms":500}},"sealed":true,"inventory":{"resident":true,"waiting":[]},)"
    R"("lease":{"id":"host.v3.a","session_id":"s-1","route":"http://10.0.0.7:7101","expires_at_ms":0},)"
    R"("mutation":"5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f","actor":{"project_id":"demo","actor_name":"counter",)"
    R"("actor_id":"a1"},"epoch":18446744073709551615,"region":"europe-west",)"
    R"("base":{"object":"ostrel/v3/snapshots/x/1.json","state_version":4,"request_id":"req \"4\"","digest":"digest"}})";

TEST(OwnershipCodecTest, EncodesGoldenBytesAndReadsThemBack) {
  const struct {
    const char* what;
    Ownership record;
    std::string_view text;
  } cases[] = {
      {"local, unsealed, nothing absent is left out", local_record(), kLocalText},
      {"rapid, sealed, empty waiting list, largest epoch", sealed_rapid_record(), kSealedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<payload::Bytes> bytes = encode_ownership(c.record);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // The bytes are compared before they are decoded, because an encoder and a decoder sharing the
    // same mistake would still agree with each other.
    EXPECT_EQ(bytes->view(), c.text);
    Result<Ownership> back = decode_ownership(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.record);
  }
}

TEST(OwnershipCodecTest, ReadsDefaultsAndDropsUndeclaredMembers) {
  // Members in another order, blanks between tokens, no "sealed" and no
  // "base", and undeclared members holding nested values.
  const std::string text =
      "{ \"extra\": {\"deep\": [1, {\"x\": null}]}, \"region\":\"europe-west\", \"epoch\":1,"
      " \"actor\":{\"project_id\":\"demo\",\"actor_name\":\"counter\",\"actor_id\":\"a1\"},"
      " \"mutation\":\"5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f\", \"more\": [[]],"
      " \"lease\":{\"id\":\"host.v3.a\",\"session_id\":\"s-1\",\"route\":\"http://10.0.0.7:7101\","
      "\"expires_at_ms\":1700000000000},"
      " \"inventory\":{}, \"persistence\":{\"type\":\"local\"} }\n";
  Result<Ownership> record = decode_ownership(text);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_FALSE(record->sealed);
  EXPECT_FALSE(record->base);
  // Reading is lenient but writing has one form: the empty inventory comes back with both of its
  // nulls, and the absent sealed and base are written out as false and null.
  EXPECT_EQ(encode_ownership(*record)->view(), kLocalText) << "written back without the undeclared members";

  // The golden text ends in an explicit null base, which must read the same as the absent one
  // above.
  std::string with_null_base(kLocalText);
  Result<Ownership> null_base = decode_ownership(with_null_base);
  ASSERT_TRUE(null_base);
  EXPECT_EQ(*null_base, local_record());

  // The array form: the nine values in declaration order.
  const std::string array =
      R"([{"type":"local"},false,{"resident":null,"waiting":null},)"
      R"({"id":"host.v3.a","session_id":"s-1","route":"http://10.0.0.7:7101","expires_at_ms":1700000000000},)"
      R"("5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f",{"project_id":"demo","actor_name":"counter","actor_id":"a1"},)"
      R"(1,"europe-west",null])";
  // Only the position tells the values apart here, so moving a field within Ownership changes what
  // this form means, while the object form still reads by name.
  Result<Ownership> positional = decode_ownership(array);
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, local_record());
}

// Members of a valid record, to assemble broken ones from.
const std::string kP = R"("persistence":{"type":"local"})";
const std::string kI = R"("inventory":{"resident":null,"waiting":null})";
const std::string kL = R"("lease":{"id":"h","session_id":"s","route":"r","expires_at_ms":5})";
const std::string kM = R"("mutation":"m")";
const std::string kA = R"("actor":{"project_id":"p","actor_name":"n","actor_id":"i"})";
const std::string kE = R"("epoch":1)";
const std::string kR = R"("region":"r1")";

// Keeps the given order and any repeats, and adds no blanks, so cases can build duplicates and
// columns can be counted. For kP, kI and kL the lengths are 30, 44 and 65; with two commas and two
// braces that makes 143, the column reported when mutation is missing.
std::string object(std::vector<std::string> members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

// The first n values of the array form.
std::string array(std::size_t n) {
  // Ten entries for a record of nine members, so that array(10) can overrun it. A larger n would
  // index past the end.
  const std::vector<std::string> values = {R"({"type":"local"})", "false", R"({"resident":null,"waiting":null})",
                                           R"({"id":"h","session_id":"s","route":"r","expires_at_ms":5})",
                                           R"("m")", R"({"project_id":"p","actor_name":"n","actor_id":"i"})",
                                           "1", R"("r1")", "null", "0"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

struct FailureCase {
  const char* what;
  std::string text;
  std::string error;  // the whole text, position included
};

// N is deduced from the table, and Decode is left open because the decoders return different
// result types. An input that decodes unexpectedly ends the whole function, so later rows are not
// run; a wrong message only fails its own row.
template <std::size_t N, class Decode>
void expect_failures(const FailureCase (&cases)[N], Decode decode) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.error) << c.text;
  }
}

// A missing member is reported at the closing brace, a repeated one at the end of its second key,
// before the value is looked at, and a wrong type at the end of the value. When several members
// are missing, the first in declaration order is named: inventory before epoch.
TEST(OwnershipCodecTest, DecodeFailuresCarryTheirTextAndPosition) {
  const std::string valid = object({kP, kI, kL, kM, kA, kE, kR});
  // Guards the table: if the strings did not form a valid record, rows could fail for a reason
  // other than the one they name.
  ASSERT_TRUE(decode_ownership(valid)) << "the members assemble a valid record";
  // -1 is still an integer and so an invalid value, while 2^64 no longer fits a u64, is read as
  // floating point and becomes an invalid type. In the array form one value gives length 2, since
  // sealed is filled in and inventory is the first one lacking. Eight values fail for want of
  // base, although the object form may leave base out.
  const FailureCase cases[] = {
      {"empty object", "{}", "missing field `persistence` at line 1 column 2"},
      {"only persistence, inventory and lease", object({kP, kI, kL}), "missing field `mutation` at line 1 column 143"},
      {"no inventory and no epoch", object({kP, kL, kM, kA, kR}), "missing field `inventory` at line 1 column 186"},
      {"no epoch", object({kP, kI, kL, kM, kA, kR}), "missing field `epoch` at line 1 column 231"},
      {"no region", object({kP, kI, kL, kM, kA, kE}), "missing field `region` at line 1 column 227"},
      {"epoch twice with equal values", object({kP, kE, kI, kL, kM, kA, kE, kR}),
       "duplicate field `epoch` at line 1 column 234"},
      {"sealed twice", object({kP, R"("sealed":true)", R"("sealed":true)"}),
       "duplicate field `sealed` at line 1 column 54"},
      {"null sealed", object({kP, R"("sealed":null)"}), "invalid type: null, expected a boolean at line 1 column 45"},
      {"null inventory", object({kP, R"("inventory":null)"}), "invalid type: null, expected struct ActivationInventory at line 1 column 48"},
      {"negative epoch", object({kP, kI, kL, kM, kA, R"("epoch":-1)", kR}),
       "invalid value: integer `-1`, expected u64 at line 1 column 227"},
      {"epoch as a string", object({kP, kI, kL, kM, kA, R"("epoch":"1")", kR}),
       "invalid type: string \"1\", expected u64 at line 1 column 228"},
      {"fractional epoch", object({kP, kI, kL, kM, kA, R"("epoch":1.5)", kR}),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 228"},
      {"epoch of 2^64", object({kP, kI, kL, kM, kA, R"("epoch":18446744073709551616)", kR}),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 245"},
      {"actor with an undeclared member", object({kP, R"("actor":{"project_id":"p","actor_name":"n","actor_id":"i","x":1})"}),
       "unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id` at line 1 column 93"},
      {"a number", "7", "invalid type: integer `7`, expected struct Ownership at line 1 column 1"},
      {"trailing characters", valid + " x", "trailing characters at line 1 column 243"},
      {"empty array", array(0), "invalid length 0, expected struct Ownership with 9 elements at line 1 column 2"},
      {"one value: sealed takes its default", array(1),
       "invalid length 2, expected struct Ownership with 9 elements at line 1 column 18"},
      {"eight values", array(8), "invalid length 8, expected struct Ownership with 9 elements at line 1 column 177"},
      {"ten values", array(10), "trailing characters at line 1 column 183"},
  };
  expect_failures(cases, [](const std::string& text) { return decode_ownership(text); });
}

TEST(OwnershipHintTest, GenerationIsSignedAndTheRecordIsReadInFull) {
  const std::string record(kLocalText);
  // Both ends of the i64 range are included, so a reader that went through an unsigned or floating
  // type would be caught.
  for (std::int64_t generation : {std::int64_t{-5}, std::int64_t{0}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(generation);
    const OwnershipHint hint{generation, local_record()};
    const std::string text = to_json(hint);
    EXPECT_EQ(text, R"({"generation":)" + std::to_string(generation) + R"(,"record":)" + record + "}");
    Result<OwnershipHint> back = ownership_hint_from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, hint);
  }
  // Like the record itself, the hint takes its members in another order and skips undeclared ones.
  Result<OwnershipHint> reordered = ownership_hint_from_json(R"({"x":[1],"record":)" + record + R"(,"generation":-1})");
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  EXPECT_EQ(reordered->generation, -1);

  // 2^63 still fits a u64, so it is reported as an integer out of range; -2^63 - 1 fits neither
  // integer type and is reported as floating point. A bad record is reported where the record
  // closes, column 42, and not at the end of the hint, column 43.
  const FailureCase failures[] = {
      {"empty object", "{}", "missing field `generation` at line 1 column 2"},
      {"no record", R"({"generation":1})", "missing field `record` at line 1 column 16"},
      {"generation twice", R"({"generation":1,"generation":1})", "duplicate field `generation` at line 1 column 28"},
      {"generation of 2^63", R"({"generation":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"generation of -2^63 - 1", R"({"generation":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 34"},
      {"fractional generation", R"({"generation":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {"a record that is not an ownership record", R"({"generation":7,"record":{"any":["thing"]}})",
       "missing field `persistence` at line 1 column 42"},
      {"a string", R"("hint")", "invalid type: string \"hint\", expected struct OwnershipHint at line 1 column 6"},
      {"empty array", "[]", "invalid length 0, expected struct OwnershipHint with 2 elements at line 1 column 2"},
      {"one value", "[1]", "invalid length 1, expected struct OwnershipHint with 2 elements at line 1 column 3"},
  };
  expect_failures(failures, ownership_hint_from_json);
}

TEST(OwnershipKeyTest, IsTheOwnerObjectOfTheStorageKey) {
  // The three parts between the colons each become an encoded path segment of their own. Without
  // the leading "object.v4." the same parts are refused.
  EXPECT_EQ(ownership_key("object.v4.demo:counter:a1").value(), "ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json");
  Result<std::string> bad = ownership_key("demo:counter:a1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid actor key");
}

}  // namespace
}  // namespace ostrel::bucket::runtime
