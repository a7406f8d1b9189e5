/*
 * Pins the format of storage object names by building them from an actor key and parsing them
 * back. The demo actor's names are compared with literal strings, so a format change fails here
 * even when building and parsing still agree with each other. Tables pair bad input with the exact
 * error message expected, which also fixes which check reports first. The snapshot parsing test
 * repeats its inputs in a set order, because an answer must not depend on what was parsed before.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/names.hpp"
#include "storage_paths.hpp"

namespace ostrel::storage {
namespace {

using actor::ActorKey;

const ActorKey kDemo{"demo", "counter", "a1"};
// The last three segments are "demo", "counter" and "a1" in URL-safe base64 without padding,
// written out so that the expected value does not come from the code under test.
const std::string kDirectory = "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/";
// The nonce segment is 32 characters, 31 zeros and a 7, the same text as owner_nonce(7); the file
// name is version 3.
const std::string kSnapshot = kDirectory + std::string(31, '0') + "7/3.json";

// Gives "ok" for a success, so bad input that is wrongly accepted shows up as a plain mismatch
// instead of a read of an error that is not there.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

TEST(ObjectNames, ExampleActorGivesTheDocumentedNames) {
  EXPECT_EQ(storage_paths::actor_segment(kDemo), "ec/ZGVtbw/Y291bnRlcg/YTE");
  EXPECT_EQ(storage_paths::owner("object.v4.demo:counter:a1").value(), "ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json");
  EXPECT_EQ(storage_paths::snapshots(kDemo).value(), kDirectory);
  EXPECT_EQ(owner_nonce(7), std::string(31, '0') + "7");
  EXPECT_EQ(snapshot_object_name(kDemo, 3, owner_nonce(7)).value(), kSnapshot);
  EXPECT_EQ(storage_paths::actor_from_snapshot(kSnapshot).value(), kDemo);
  EXPECT_EQ(storage_paths::actor_from_key("object.v4.demo:counter:a1").value(), kDemo);
  // Seven parts with the last two empty.
  EXPECT_EQ(storage_paths::actor_from_snapshot(kDirectory + "/").value(), kDemo);
}

TEST(ObjectNames, StorageKeyParsing) {
  const struct {
    std::string key, message;
  } cases[] = {
      {"object.v4.demo:counter", "invalid actor identity"},
      {"object.v4.demo:counter:a1:x", "invalid actor identity"},
      {"object.v3.demo:counter:a1", "invalid actor key"},
      {"object.v4.demo::a1", "actor name must not be empty"},
  };
  // Both functions must reject a key with the same message, whether it is turned into an actor or
  // into an owner name.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(storage_paths::actor_from_key(c.key)), c.message) << c.key;
    EXPECT_EQ(error_of(storage_paths::owner(c.key)), c.message) << c.key;
  }
}

TEST(ObjectNames, SnapshotNameParsing) {
  const std::string rest = std::string(31, '0') + "7/3.json";
  // Offsets count within one encoded segment: '=' is byte 61 at offset 6 of "ZGVtbw==", and 'x' is
  // byte 120 at offset 5 of "ZGVtbx". "_w" is well-formed base64 for the single byte 0xFF, which
  // cannot start a UTF-8 sequence, so it fails only after decoding.
  const struct {
    std::string name, message;
  } cases[] = {
      {"ostrel/v3/snapshots/ed/ZGVtbw/Y291bnRlcg/YTE/" + rest, "snapshot shard mismatch"},
      {"ostrel/v3/snapshots/ec/ZGVtbw==/Y291bnRlcg/YTE/" + rest, "invalid symbol 61, offset 6"},
      {"ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/" + rest, "invalid snapshot path"},
      {"ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json", "invalid snapshot path"},
      {"ostrel/v2/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/" + rest, "invalid snapshot root"},
      // "demo" with unused bits set decodes to the same bytes: not canonical.
      {"ostrel/v3/snapshots/ec/ZGVtbx/Y291bnRlcg/YTE/" + rest, "invalid last symbol 120, offset 5"},
      {"ostrel/v3/snapshots/ec//Y291bnRlcg/YTE/" + rest, "project ID must not be empty"},
      {"ostrel/v3/snapshots/ec/_w/Y291bnRlcg/YTE/" + rest, "invalid utf-8 sequence from index 0"},
  };
  // Twice, each time after the demo actor's own name and the names of more
  // actors than the parser keeps in mind: a name parsed before, or one
  // differing from it only in a part, gets the same answer again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(storage_paths::actor_from_snapshot(kSnapshot).value(), kDemo);
    for (int i = 0; i < 12; ++i) {
      const ActorKey other{"demo", "counter", "b" + std::to_string(i)};
      const std::string name = storage_paths::snapshots(other).value() + rest;
      ASSERT_EQ(storage_paths::actor_from_snapshot(name).value(), other) << name;
      ASSERT_EQ(storage_paths::snapshots(other).value() + rest, name);
    }
    for (const auto& c : cases) EXPECT_EQ(error_of(storage_paths::actor_from_snapshot(c.name)), c.message) << c.name;
    EXPECT_EQ(storage_paths::snapshots(kDemo).value(), kDirectory);
  }
}

// Only an owner name with a matching project segment counts. The last case has shard "xx" and
// stops after the project, yet is true: neither the shard nor the rest of the name is checked.
TEST(ObjectNames, OwnerInProject) {
  const std::string owner = "ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json";
  EXPECT_TRUE(storage_paths::owner_in_project(owner, "demo"));
  EXPECT_FALSE(storage_paths::owner_in_project(owner, "demo2"));
  EXPECT_FALSE(storage_paths::owner_in_project(kSnapshot, "demo"));
  EXPECT_FALSE(storage_paths::owner_in_project("ostrel/v3/owners/ec", "demo"));
  EXPECT_TRUE(storage_paths::owner_in_project("ostrel/v3/owners/xx/ZGVtbw", "demo"));
}

TEST(ObjectNames, SnapshotObjectNameRules) {
  EXPECT_EQ(error_of(snapshot_object_name(kDemo, 3, std::string(31, '0'))), "actor state object nonce is invalid");
  EXPECT_EQ(error_of(snapshot_object_name(kDemo, 3, std::string(31, '0') + "g")), "actor state object nonce is invalid");
  EXPECT_EQ(error_of(snapshot_object_name(kDemo, 0, owner_nonce(7))), "actor state version must be positive");
  // Name, version and nonce are all bad here; the actor's error has to win.
  EXPECT_EQ(error_of(snapshot_object_name({"demo", "", "a1"}, 0, "x")), "actor name must not be empty");
  // Uppercase hex digits are accepted and kept as they are in the name, not lowered.
  const std::string upper = "0000000000000000000000000000ABCD";
  EXPECT_EQ(snapshot_object_name(kDemo, 12, upper).value(), kDirectory + upper + "/12.json");
}

TEST(ObjectNames, ValidateSnapshotObjectName) {
  EXPECT_TRUE(validate_snapshot_object_name(kDemo, 3, kSnapshot));
  const std::string mismatch = "actor state object name does not match its commit";
  const std::string invalid = "actor state object name is invalid";
  // Control characters (a newline, or U+0085 as two bytes), a foreign root and a name of 10 + 1015
  // = 1025 bytes are "invalid"; an acceptable name that belongs to another actor, version or nonce
  // form is a "mismatch". A bad actor key reports its own error.
  const struct {
    ActorKey key;
    std::uint64_t version;
    std::string name, message;
  } cases[] = {
      {kDemo, 4, kSnapshot, mismatch},
      {kDemo, 3, kSnapshot + "/x", mismatch},
      {kDemo, 3, kDirectory + std::string(31, '0') + "g/3.json", mismatch},
      {{"demo", "counter", "a2"}, 3, kSnapshot, mismatch},
      {kDemo, 3, kSnapshot + "\n", invalid},
      {kDemo, 3, kSnapshot + "\xc2\x85", invalid},
      {kDemo, 3, "ostrel/v3/" + std::string(1015, 'a'), invalid},
      {kDemo, 3, "other/" + kSnapshot, invalid},
      {{"", "counter", "a1"}, 3, kSnapshot, "project ID must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_snapshot_object_name(c.key, c.version, c.name)), c.message) << c.name;
  }
  // 1024 bytes pass the length rule (and then fail the match).
  EXPECT_EQ(error_of(validate_snapshot_object_name(kDemo, 3, "ostrel/v3/" + std::string(1014, 'a'))), mismatch);
}

}  // namespace
}  // namespace ostrel::storage
