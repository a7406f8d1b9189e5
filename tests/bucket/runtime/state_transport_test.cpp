/*
 * Checks how object names carry the position of a snapshot, its owner epoch and version, and how
 * positions order snapshots. An ownership record yields a stream whose prefix ends in the epoch,
 * and a write plan appends the version to it. snapshot_position reads both numbers back from a
 * name. advance uses the position to move a head forward, and decode_snapshot holds it against the
 * contents of the snapshot.
 */
#include "state_transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bucket/runtime/ownership.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::state_transport {
namespace {

using storage::SnapshotRef;

// Epoch 1 as it stands in object names: padded with zeros on the left to 32 characters.
const std::string kNonce1 = std::string(31, '0') + "1";

// A record with no base. Tests that need an acknowledged snapshot set one themselves.
bucket::runtime::Ownership record(std::uint64_t epoch) {
  bucket::runtime::Ownership r;
  r.lease = {"host.v3.a", "s-1", "http://h:1", 5000};
  r.actor = {"demo", "counter", "a1"};
  r.epoch = epoch;
  r.region = "europe-west";
  return r;
}

TEST(OwnershipStreamTest, NamesTheEpochsDirectoryAndTheBaseVersion) {
  bucket::runtime::Ownership r = record(1);
  Result<storage::StateStream> stream = r.stream();
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(stream->session, "s-1");
  // The prefix ends in the epoch's directory and a slash, so the write plan below gets its object
  // name by appending 2.json.
  EXPECT_EQ(stream->prefix, "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/" + kNonce1 + "/");
  EXPECT_EQ(stream->owner_epoch, 1u);
  EXPECT_EQ(stream->base_version, 0u) << "no base";

  Result<StateWriteTicket> plan = write_plan(*stream, 2);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->object, stream->prefix + "2.json");
  EXPECT_TRUE(plan->object.ends_with(kNonce1 + "/2.json"));
  EXPECT_EQ(plan->version, 2u);
  EXPECT_EQ(plan->stream, *stream);
  // Version 0 already means that there is no base, so it is refused as a version to write.
  Result<StateWriteTicket> zero = write_plan(*stream, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "state version must be positive");

  // Each call derives the stream from the record's current fields, so the emptied ID gives an
  // error and not a prefix with an empty part.
  r.actor.actor_id = "";
  Result<storage::StateStream> invalid = r.stream();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "actor ID must not be empty");
}

TEST(OwnershipPlacementTest, CopiesTheLeaseAndTheAcknowledgedSnapshot) {
  bucket::runtime::Ownership r = record(3);
  placement::ObjectPlacement without = r.placement();
  EXPECT_EQ(without.lease, r.lease);
  EXPECT_EQ(without.storage_key, "object.v4.demo:counter:a1");
  EXPECT_EQ(without.owner_host_id, "host.v3.a");
  EXPECT_EQ(without.region, "europe-west");
  EXPECT_EQ(without.owner_epoch, 3u);
  EXPECT_EQ(without.acknowledged_state_version, 0u);
  EXPECT_FALSE(without.acknowledged_object);
  EXPECT_FALSE(without.acknowledged_request_id);

  // With a base set, the placement takes over its object, request and version, and the stream's
  // base version goes from 0 to 9.
  r.base = SnapshotRef{"obj/9.json", 9, "req-9", "d"};
  placement::ObjectPlacement with = r.placement();
  EXPECT_EQ(with.acknowledged_object, "obj/9.json");
  EXPECT_EQ(with.acknowledged_request_id, "req-9");
  EXPECT_EQ(with.acknowledged_state_version, 9u);
  EXPECT_EQ(r.stream()->base_version, 9u);
}

TEST(SnapshotPositionTest, ReadsEpochAndVersionFromTheName) {
  const std::string dir = "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/";
  // The last directory is read as a hexadecimal epoch and the file name as a decimal version, each
  // within 64 bits unsigned. So ff/17.json is epoch 255, version 17. Upper-case hex digits, a
  // leading plus and leading zeros are accepted. A minus sign, a space, an empty part, an overflow
  // or a suffix other than lower-case .json gives no position.
  const struct {
    std::string name;
    std::optional<SnapshotPosition> position;
  } cases[] = {
      {dir + std::string(30, '0') + "ff/17.json", SnapshotPosition{255, 17}},
      {dir + kNonce1 + "/1.json", SnapshotPosition{1, 1}},
      {"FF/+017.json", SnapshotPosition{255, 17}},
      {"x/+ff/18446744073709551615.json", SnapshotPosition{255, UINT64_MAX}},
      {"x/ffffffffffffffff/1.json", SnapshotPosition{UINT64_MAX, 1}},
      {dir + "ff/17.JSON", std::nullopt},
      {dir + "ff/.json", std::nullopt},
      {dir + "xyz/17.json", std::nullopt},
      {dir + "ff/18446744073709551616.json", std::nullopt},
      {"x/10000000000000000/1.json", std::nullopt},
      {"17.json", std::nullopt},
      {"x//17.json", std::nullopt},
      {"x/ff/1 7.json", std::nullopt},
      {"x/-1/17.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot_position(c.name), c.position);
  }
}

// Name and version agree, so the position is (epoch, version). The request ID follows from the
// version, which leaves the digest as the one way in which two of these at the same position can
// differ.
SnapshotRef at(std::uint64_t epoch, std::uint64_t version, std::string digest = "d") {
  return SnapshotRef{"x/" + storage::owner_nonce(epoch) + "/" + std::to_string(version) + ".json", version,
                     "req-" + std::to_string(version), std::move(digest)};
}

TEST(AdvanceTest, MovesOnlyToStrictlyLaterPositions) {
  const SnapshotRef head = at(2, 5);
  // The file name holds no number, so this reference has no position even though its state version
  // is 5.
  const SnapshotRef unnamed{"x/latest.json", 5, "req-5", "d"};
  // Epochs compare before versions: against a head at (2, 5), position (3, 1) is later and (1, 9)
  // is earlier. An earlier candidate counts as a success and leaves the head alone. At the same
  // position the whole reference must match, or it is a conflict. A reference with a position wins
  // over one without, whichever side it is on.
  const struct {
    const char* what;
    std::optional<SnapshotRef> head;
    std::optional<SnapshotRef> candidate;
    std::optional<SnapshotRef> after;
    std::string error;
  } cases[] = {
      {"later version", head, at(2, 6), at(2, 6), ""},
      {"later epoch", head, at(3, 1), at(3, 1), ""},
      {"earlier version", head, at(2, 4), head, ""},
      {"earlier epoch", head, at(1, 9), head, ""},
      {"identical reference", head, head, head, ""},
      {"other digest at the same position", head, at(2, 5, "other"), head, "conflicting snapshot witnesses"},
      {"other request at the same position", head, SnapshotRef{head.object, 5, "req-x", "d"}, head,
       "conflicting snapshot witnesses"},
      {"no candidate", head, std::nullopt, head, ""},
      {"no head", std::nullopt, head, head, ""},
      {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
      {"head without a position", unnamed, head, head, ""},
      {"candidate without a position", head, unnamed, head, ""},
      {"two different references without a position", unnamed, SnapshotRef{"y/latest.json", 5, "req-5", "d"},
       unnamed, "conflicting snapshot witnesses"},
      {"the same reference without a position", unnamed, unnamed, unnamed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // advance changes the head it is given, so each case moves a copy of the table's value.
    std::optional<SnapshotRef> moving = c.head;
    Status status = state_transport::advance(moving, c.candidate);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().to_string(), c.error);
    }
    // Checked after errors as well, since a conflict must leave the head as it was.
    EXPECT_EQ(moving, c.after);
  }
}

// Random sequences of candidates over a few positions and digests: the
// head's position never goes down, and once a reference has been the head
// at a position, no other reference is ever accepted there.
TEST(AdvanceTest, NoSequenceLowersTheHeadOrAcceptsTwoWitnessesAtOnePosition) {
  // The fixed seed draws the same sequences in each run, so a failure can be repeated.
  std::mt19937_64 random(20261217);
  for (int round = 0; round < 200; ++round) {
    std::optional<SnapshotRef> head;
    // Holds the first reference that was head at each position during this round.
    std::map<SnapshotPosition, SnapshotRef> witnesses;
    for (int step = 0; step < 50; ++step) {
      // Three epochs by four versions make 12 positions, and digest b comes up about one time in
      // four. With 50 steps a round, positions repeat and conflicts do arise.
      const SnapshotRef candidate = at(1 + random() % 3, 1 + random() % 4, random() % 4 == 0 ? "b" : "a");
      const std::optional<SnapshotPosition> before = head ? snapshot_position(head->object) : std::nullopt;
      const std::optional<SnapshotRef> previous = head;
      const Status status = state_transport::advance(head, candidate);
      // The first candidate of a round meets no head and becomes it, so there is a head after each
      // step.
      ASSERT_TRUE(head);
      const SnapshotPosition now = *snapshot_position(head->object);
      if (before) {
        EXPECT_GE(now, *before);
      }
      if (!status) {
        EXPECT_EQ(status.error().to_string(), "conflicting snapshot witnesses");
        EXPECT_EQ(head, previous) << "a refused candidate leaves the head";
        // Earlier candidates are ignored and later ones accepted, so a refusal can arise at the
        // head's own position and nowhere else. A first candidate has nothing to conflict with, so
        // before holds a value here.
        EXPECT_EQ(*snapshot_position(candidate.object), *before);
      }
      // try_emplace leaves an existing entry alone, so seen is the first head at this position and
      // a different later one shows up as a mismatch.
      auto [seen, fresh] = witnesses.try_emplace(now, *head);
      if (!fresh) {
        ASSERT_EQ(seen->second, *head) << "two witnesses accepted at one position";
      }
    }
  }
}

TEST(DecodeSnapshotTest, TheNameMustNameTheSnapshotsOwnPosition) {
  testing::SnapshotChain chain;
  const payload::Bytes bytes = testing::snapshot_bytes(chain.stream(), 3);
  Result<DecodedSnapshot> decoded = decode_snapshot(chain.key(3), bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->ref.object, chain.key(3));
  EXPECT_EQ(decoded->ref.state_version, 3u);
  EXPECT_EQ(decoded->ref.request_id, "req-3");
  EXPECT_TRUE(decoded->ref.verify(bytes));
  EXPECT_EQ(decoded->bytes.view(), bytes.view());

  // Differs in the owner epoch alone, so its name for version 3 has the right version under the
  // wrong epoch.
  testing::SnapshotChain other_epoch = chain;
  other_epoch.owner_epoch = 8;
  // One name has the wrong version, one the wrong epoch and one no position at all. They share the
  // same error.
  for (const std::string& name : {chain.key(4), other_epoch.key(3), chain.prefix() + "latest.json"}) {
    SCOPED_TRACE(name);
    Result<DecodedSnapshot> wrong = decode_snapshot(name, bytes);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "snapshot identity does not match its object");
  }
  Result<DecodedSnapshot> garbage = decode_snapshot(chain.key(3), payload::Bytes::copy_of("{}"));
  ASSERT_FALSE(garbage);
  // The expected text comes from the decoder itself, so a change of its wording does not break
  // this test.
  EXPECT_EQ(garbage.error().to_string(), state_log::StateSnapshot::decode("{}").error().to_string())
      << "the decoder's error unchanged";
}

}  // namespace
}  // namespace ostrel::state_transport
