/*
 * Checks the snapshot records of the state log: which SQLite transaction chains are valid, how
 * records are encoded and decoded, and which snapshots a stream accepts. Small builders make
 * files, parent references and snapshots, and error_of turns any result into text, so cases
 * compare against "ok" or an error message. Validation runs before encoding and again after
 * decoding. Accepting works on encoded bytes: it decodes them, checks the parent's actor, the
 * owner epoch and the version, and returns a reference named from the stream's prefix.
 */
#include "state_log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/record.hpp"
#include "json/text.hpp"
#include "storage/digest.hpp"
#include "storage/names.hpp"
#include "storage/stream.hpp"

namespace ostrel::state_log {
namespace {

using storage::SnapshotRef;
using storage::StateStream;
using walship::TxfFile;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The parent references, object names and stream prefix below build on this one directory, which
// is what makes them count as the same actor's.
const std::string kDirectory = "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/";
// 32 characters in all, used as the path segment between the directory and the file name.
const std::string kNonce7 = std::string(31, '0') + "7";

// The data is base64 text, not raw bytes, and the validator checks it as such.
TxfFile file(std::uint64_t first, std::uint64_t last, std::uint8_t level = 0, std::string data = "QQ==") {
  return TxfFile{level, first, last, payload::Bytes::copy_of(data)};
}

// With no object given, the name is derived from the version: 4 gives a path ending in "/4.json"
// and the request ID "r4". The digest has the 43 characters of an unpadded SHA-256.
SnapshotRef parent_ref(std::uint64_t version, std::string object = {}) {
  if (object.empty()) object = kDirectory + kNonce7 + "/" + std::to_string(version) + ".json";
  return SnapshotRef{std::move(object), version, "r" + std::to_string(version), std::string(43, 'A')};
}

// Sets the fields directly instead of going through make(), so tests can also build snapshots that
// break the rules. The owner epoch of 7 matches the streams used below.
StateSnapshot snapshot(std::uint64_t version, SqliteSnapshot sqlite, nlohmann::json result = nullptr) {
  StateSnapshot s;
  s.state_version = version;
  s.owner_epoch = 7;
  s.request_id = "req-" + std::to_string(version);
  s.sqlite = std::move(sqlite);
  s.result = std::move(result);
  return s;
}

// Works with any result type that tests as a bool and has an error with to_string().
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(StateSnapshot, ChainRules) {
  // Files must join end to end and finish at txid: 1-5 then 6-9 gives 9, while a second file
  // starting at 7 leaves a gap and one starting at 5 overlaps. Without a parent the chain must
  // start at 1, and with one it must start later. A file ending at the largest value fails even in
  // last place. Rows with two faults fix the order of the checks, for example the dependency
  // before the file's level.
  const struct {
    const char* name;
    std::uint64_t version;
    SqliteSnapshot sqlite;
    std::string message;
  } cases[] = {
      {"full chain", 3, {9, {}, {file(1, 5), file(6, 9)}}, "ok"},
      {"txid beyond chain", 3, {10, {}, {file(1, 5), file(6, 9)}}, "SQLite transaction mismatch"},
      {"gap", 3, {9, {}, {file(1, 5), file(7, 9)}}, "SQLite transaction gap"},
      {"overlap", 3, {9, {}, {file(1, 5), file(5, 9)}}, "SQLite transaction gap"},
      {"txid zero, no files", 3, {0, {}, {}}, "SQLite transaction must be positive"},
      {"no files", 3, {4, {}, {}}, "SQLite commit has no replication files"},
      {"parent with full chain", 3, {5, parent_ref(2), {file(1, 5)}}, "SQLite dependency mismatch"},
      {"no parent, partial chain", 3, {5, {}, {file(4, 5)}}, "SQLite dependency mismatch"},
      {"parent not older", 5, {6, parent_ref(5), {file(6, 6)}}, "SQLite dependency must precede its commit"},
      {"parent older", 5, {6, parent_ref(4), {file(6, 6)}}, "ok"},
      {"last file overflows", 3, {kMax, {}, {file(1, kMax)}}, "SQLite transaction overflow"},
      {"middle file overflows", 3, {kMax, {}, {file(1, kMax), file(1, 1)}}, "SQLite transaction overflow"},
      {"invalid first file", 3, {5, {}, {file(1, 5, 1), file(9, 9)}}, "invalid TXF level"},
      {"dependency before file rules", 3, {5, {}, {file(4, 5, 1)}}, "SQLite dependency mismatch"},
      {"snapshot level starts later", 3, {5, parent_ref(2), {file(2, 5, 9)}}, "invalid TXF snapshot"},
      {"empty data", 3, {5, {}, {file(1, 5, 0, "")}}, "empty TXF file"},
      {"bad base64", 3, {5, {}, {file(1, 5, 0, "QR==")}}, "invalid last symbol 82, offset 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.sqlite.validate(c.version)), c.message) << c.name;
    // The whole record must report the chain's error unchanged, so both entry points are held to
    // the same table.
    EXPECT_EQ(error_of(snapshot(c.version, c.sqlite).validate()), c.message) << c.name;
  }
}

TEST(StateSnapshot, RecordRules) {
  // A valid chain, so the failures below can come only from the record's own fields.
  const SqliteSnapshot chain{1, {}, {file(1, 1)}};
  // Version and epoch are both zero here, and the version is reported first.
  EXPECT_EQ(error_of(StateSnapshot::make(0, 0, "r", chain, nullptr)), "actor state version must be positive");
  EXPECT_EQ(error_of(StateSnapshot::make(1, 0, "r", chain, nullptr)), "owner epoch must be positive");
  EXPECT_EQ(error_of(StateSnapshot::make(1, 1, "", chain, nullptr)), "actor state request ID is invalid");
  EXPECT_EQ(error_of(StateSnapshot::make(1, 1, std::string(255, 'r'), chain, nullptr)), "ok");
  EXPECT_EQ(error_of(StateSnapshot::make(1, 1, std::string(256, 'r'), chain, nullptr)), "actor state request ID is invalid");
  std::string wide;
  // The limit of 255 counts bytes: 100 characters of three bytes each make 300, which is refused
  // although the character count would fit.
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";  // 300 bytes, 100 characters
  EXPECT_EQ(error_of(StateSnapshot::make(1, 1, wide, chain, nullptr)), "actor state request ID is invalid");
  EXPECT_EQ(error_of(StateSnapshot::make(1, 1, "r", SqliteSnapshot{0, {}, {}}, nullptr)),
            "SQLite transaction must be positive");
}

TEST(StateSnapshot, GoldenEncodingsRoundTrip) {
  StateSnapshot plain = StateSnapshot::make(1, 7, "r1", {1, {}, {file(1, 1, 0, "AAEC")}}, nullptr).value();
  // An absent parent or attribution is left out of the text, while a null result is written.
  const std::string plain_text =
      R"({"stateVersion":1,"ownerEpoch":7,"requestId":"r1","sqlite":{"txid":1,"files":[{"level":0,"first":1,"last":1,"data":"AAEC"}]},"result":null})";
  EXPECT_EQ(plain.encode().value().view(), plain_text);

  // The result is given with "z" before "a" to show that its members are sorted on output, while
  // the record's own fields keep a fixed order.
  StateSnapshot full = snapshot(5, {12, parent_ref(4), {file(5, 9, 0, "QQ=="), file(10, 12, 0, "QUJD")}},
                                json::parse_value(R"({"z":[1,-2,0.5,"é"],"a":{"data":""}})"));
  full.attribution = StateAttribution{"increment", std::nullopt, 1700000000000, true};
  const std::string full_text =
      R"({"attribution":{"operation":"increment","connectionId":null,"committedAtMs":1700000000000,"interleaved":true},)"
      R"("stateVersion":5,"ownerEpoch":7,"requestId":"req-5","sqlite":{"txid":12,"parent":{"object":")" +
      kDirectory + kNonce7 + R"(/4.json","state_version":4,"request_id":"r4","digest":")" + std::string(43, 'A') +
      R"("},"files":[{"level":0,"first":5,"last":9,"data":"QQ=="},{"level":0,"first":10,"last":12,"data":"QUJD"}]},)"
      R"("result":{"a":{"data":""},"z":[1,-2,0.5,"é"]}})";
  const payload::Bytes encoded = full.encode().value();
  EXPECT_EQ(encoded.view(), full_text);
  // Both ways of writing a record must give identical bytes, since digests are taken over the
  // encoded form.
  EXPECT_EQ(json::to_json(full), full_text);  // the record writer agrees

  // Decoding and encoding again must restore the text byte for byte, not merely an equal value.
  for (const std::string& text : {plain_text, full_text}) {
    const StateSnapshot decoded = StateSnapshot::decode(text).value();
    EXPECT_EQ(decoded.encode().value().view(), text);
  }
  full.attribution->connection_id = "c-1";
  EXPECT_NE(full.encode().value().view().find(R"("connectionId":"c-1")"), std::string_view::npos);
  // As a JSON value the attribution has its keys sorted, so committedAtMs comes first. In the
  // encoded record operation leads instead.
  EXPECT_EQ(
      json::dump_value(full.attribution->to_json()),
      R"({"committedAtMs":1700000000000,"connectionId":"c-1","interleaved":true,"operation":"increment"})");
}

TEST(StateSnapshot, LargeFilesStreamThroughSpools) {
  std::string big;
  // 70,000 groups of four characters make 280,000 bytes of valid base64, too much to be kept in
  // memory.
  for (int i = 0; i < 70000; ++i) big += "QUJD";
  const StateSnapshot s = snapshot(2, {3, parent_ref(1), {file(2, 2, 0, big), file(3, 3, 0, "QQ==")}}, "done");
  const payload::Bytes encoded = s.encode().value();
  EXPECT_NE(encoded.file_path(), nullptr);  // spilled to a temporary file
  EXPECT_EQ(encoded.view(), json::to_json(s));
  const StateSnapshot decoded = StateSnapshot::decode(encoded).value();
  // The large data field gets a file of its own while decoding, so reading a snapshot does not
  // pull it into memory.
  EXPECT_NE(decoded.sqlite.files[0].data.file_path(), nullptr);
  EXPECT_EQ(decoded.sqlite.files[0].data.view(), big);
  EXPECT_EQ(decoded.encode().value().view(), encoded.view());
}

TEST(StateSnapshot, EncodeRefusesInvalidSnapshot) {
  // The only file ends at 1 while txid says 2, so encoding must stop with the validation error and
  // return no bytes.
  const StateSnapshot bad = snapshot(1, {2, {}, {file(1, 1)}});
  EXPECT_EQ(error_of(bad.encode()), "SQLite transaction mismatch");
}

TEST(StateSnapshot, DecodeForms) {
  const std::string files = R"("files":[{"level":0,"first":1,"last":1,"data":"QQ=="}])";
  const std::string base = R"("stateVersion":1,"ownerEpoch":7,"requestId":"r1")";
  const std::string sqlite = R"("sqlite":{"txid":1,)" + files + "}";
  // The form that the accepted spellings must come back to when encoded.
  const std::string canonical = "{" + base + "," + sqlite + R"(,"result":null})";
  // Unknown fields are skipped at the top and inside sqlite, fields may come in any order, and a
  // null attribution or parent means the same as an absent one. A missing result is an error even
  // though null is a legal value. 18446744073709551616 is one more than 64 bits can hold. The last
  // row parses but breaks a record rule, so its message lacks the decode prefix.
  const struct {
    std::string text, expect;  // "=" means: decodes and re-encodes to the canonical text
  } cases[] = {
      {R"({"attribution":null,"extra":{"x":[1]},)" + base + "," + sqlite + R"(,"result":null} )", "="},
      {R"({"result":null,)" + sqlite + "," + base + "}", "="},
      {R"({"sqlite":{"parent":null,"more":1,"txid":1,)" + files + "}," + base + R"(,"result":null})", "="},
      {"{" + base + "," + sqlite + "}", "decode actor SQLite commit: missing field `result` at line 1 column "},
      {"{" + base + "," + sqlite + R"(,"result":null,"stateVersion":1})", "decode actor SQLite commit: duplicate field `stateVersion`"},
      {"{" + base + R"(,"sqlite":"x","result":null})", "decode actor SQLite commit: invalid type: string \"x\", expected struct SqliteSnapshot"},
      {R"({"stateVersion":-1,"ownerEpoch":7,"requestId":"r1",)" + sqlite + R"(,"result":null})", "decode actor SQLite commit: invalid value: integer `-1`, expected u64"},
      {R"({"stateVersion":1.5,"ownerEpoch":7,"requestId":"r1",)" + sqlite + R"(,"result":null})", "decode actor SQLite commit: invalid type: floating point `1.5`, expected u64"},
      {R"({"stateVersion":18446744073709551616,"ownerEpoch":7,"requestId":"r1",)" + sqlite + R"(,"result":null})", "decode actor SQLite commit: "},
      {R"({"attribution":{"operation":"x","committedAtMs":1},)" + base + "," + sqlite + R"(,"result":null})", "decode actor SQLite commit: missing field `interleaved`"},
      {canonical + "x", "decode actor SQLite commit: trailing characters"},
      {R"({"stateVersion":0,"ownerEpoch":7,"requestId":"r1",)" + sqlite + R"(,"result":null})", "actor state version must be positive"},
  };
  for (const auto& c : cases) {
    auto decoded = StateSnapshot::decode(c.text);
    if (c.expect == "=") {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().to_string();
      EXPECT_EQ(decoded->encode().value().view(), canonical);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      // Only the start is compared, as parse errors may go on with a line and column.
      EXPECT_TRUE(decoded.error().to_string().starts_with(c.expect)) << decoded.error().to_string();
    }
  }
}

TEST(StateSnapshot, NestingLimit) {
  const std::string head = R"({"stateVersion":1,"ownerEpoch":7,"requestId":"r1","sqlite":{"txid":1,"files":[{"level":0,"first":1,"last":1,"data":"QQ=="}]},"result":)";
  auto nested = [&](int levels) {  // the document's own object is one level
    // One level is the document itself, so 127 levels means 126 nested arrays.
    return head + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels in total still decode, while 129 must give an error instead of recursing ever
  // deeper.
  EXPECT_TRUE(StateSnapshot::decode(nested(127)));
  const auto deep = StateSnapshot::decode(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

TEST(StateSnapshot, ValidateObject) {
  const StateSnapshot root = snapshot(1, {1, {}, {file(1, 1)}});
  // With no parent there is nothing to compare, so even a malformed name passes.
  EXPECT_TRUE(root.validate_object("not an object name"));
  const StateSnapshot child = snapshot(2, {2, parent_ref(1), {file(2, 2)}});
  EXPECT_TRUE(child.validate_object(kDirectory + kNonce7 + "/2.json"));
  EXPECT_EQ(error_of(child.validate_object("elsewhere/2.json")), "invalid snapshot root");
  // A well-formed name for a different actor, so the failure comes from comparing actors and not
  // from parsing the path.
  const std::string other = storage::snapshot_object_name({"demo", "counter", "a2"}, 2, kNonce7).value();
  EXPECT_EQ(error_of(child.validate_object(other)), "SQLite dependency belongs to another actor");
  const StateSnapshot stray = snapshot(2, {2, parent_ref(1, "ostrel/v3/owners/x.json"), {file(2, 2)}});
  // The snapshot's own name is fine here. The fault lies in its parent's name, which must parse as
  // a snapshot path as well.
  EXPECT_EQ(error_of(stray.validate_object(kDirectory + kNonce7 + "/2.json")), "invalid snapshot path");
}

TEST(SnapshotRef, DigestAndVerify) {
  // A known digest fixes the encoding: 32 bytes give 43 characters of URL-safe base64 without
  // padding.
  EXPECT_EQ(storage::sha256_base64url("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  const StateSnapshot s = snapshot(3, {1, {}, {file(1, 1)}});
  const payload::Bytes bytes = s.encode().value();
  SnapshotRef ref = reference("obj", s, bytes);
  EXPECT_EQ(ref.state_version, 3u);
  EXPECT_EQ(ref.request_id, "req-3");
  EXPECT_EQ(ref.digest.size(), 43u);
  EXPECT_TRUE(ref.verify(bytes));
  std::string changed(bytes.view());
  // Flipping a single bit in a copy must be enough to fail the check.
  changed[5] ^= 1;
  EXPECT_EQ(error_of(ref.verify(changed)), "snapshot checksum mismatch");
  // The digest is compared as exact text, so adding the padding that base64 would allow makes it
  // wrong.
  ref.digest += "=";
  EXPECT_EQ(error_of(ref.verify(bytes)), "snapshot checksum mismatch");
}

TEST(SnapshotRef, Json) {
  const SnapshotRef ref{"o", 4, "r", "d"};
  EXPECT_EQ(json::to_json(ref), R"({"object":"o","state_version":4,"request_id":"r","digest":"d"})");
  // Reading accepts the fields in any order and skips unknown ones.
  EXPECT_EQ(json::read<SnapshotRef>(R"({"digest":"d","x":1,"object":"o","state_version":4,"request_id":"r"})").value(), ref);
  // Column 49 is the closing brace, the point where the reader knows the field is absent.
  EXPECT_EQ(error_of(json::read<SnapshotRef>(R"({"object":"o","state_version":4,"request_id":"r"})")),
            "missing field `digest` at line 1 column 49");
  const StateStream stream{"s", "p/", 7, 0};
  EXPECT_EQ(json::to_json(stream), R"({"session":"s","prefix":"p/","owner_epoch":7,"base_version":0})");
  EXPECT_EQ(json::read<StateStream>(json::to_json(stream)).value(), stream);
}

TEST(StateStream, AcceptsOnlyItsOwnSnapshots) {
  // This stream has owner epoch 7 and base version 4, so it takes snapshots of that epoch from
  // version 5 on.
  const StateStream stream{"session", kDirectory + kNonce7 + "/", 7, 4};
  auto accept_snapshot = [&](const StateSnapshot& s) { return state_log::accept(stream, s.encode().value()); };

  // State versions and SQLite transactions are numbered separately: version 12 ends at transaction
  // 8 and builds on the parent at version 4.
  const StateSnapshot v12 = snapshot(12, {8, parent_ref(4), {file(5, 8)}});
  const payload::Bytes bytes = v12.encode().value();
  const SnapshotRef ref = accept(stream, bytes).value();
  // The object name is not in the bytes. It is made from the stream's prefix and the decoded
  // version.
  EXPECT_EQ(ref.object, kDirectory + kNonce7 + "/12.json");
  EXPECT_EQ(ref, reference(kDirectory + kNonce7 + "/12.json", v12, bytes));

  // Version 4 equals the base and is refused, while 5 on the next line is the first to pass.
  EXPECT_EQ(error_of(accept_snapshot(snapshot(4, {8, parent_ref(3), {file(5, 8)}}))), "snapshot belongs to another stream");
  EXPECT_TRUE(accept_snapshot(snapshot(5, {8, parent_ref(4), {file(5, 8)}})));
  StateSnapshot foreign = snapshot(9, {8, parent_ref(4), {file(5, 8)}});
  foreign.owner_epoch = 8;
  EXPECT_EQ(error_of(accept_snapshot(foreign)), "snapshot belongs to another stream");
  const std::string elsewhere = storage::snapshot_object_name({"demo", "counter", "zz"}, 4, kNonce7).value();
  // Wrong on two counts, the parent's actor and the epoch set next, so the message shows which
  // check runs first.
  StateSnapshot stolen = snapshot(9, {8, parent_ref(4, elsewhere), {file(5, 8)}});
  stolen.owner_epoch = 8;  // the actor check comes first
  EXPECT_EQ(error_of(accept_snapshot(stolen)), "SQLite dependency belongs to another actor");
  // Bytes that do not decode give the decoder's own error, not one about the stream.
  EXPECT_TRUE(error_of(accept(stream, payload::Bytes::copy_of("{}"))).starts_with("decode actor SQLite commit"));
}

}  // namespace
}  // namespace ostrel::state_log
