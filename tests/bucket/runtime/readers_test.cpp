/*
 * Checks the read side of the runtime storage: listing a project's actors with their status,
 * reading one actor's owner, and resolving the snapshot it last acknowledged. The tests write
 * ownership records and snapshots into the fixture's bucket, then read them back; two of them run
 * the same checks on RuntimeStorageReader and RuntimeStorage through a shared interface, since
 * both must answer alike. The bucket in faults_ logs calls and injects errors, so a test can also
 * assert what was not read. Lease expiries are set relative to kNow or to zero, and that decides
 * which records count as held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bucket/runtime/activation_fixture.hpp"
#include "support/forwarding_bucket.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace readers_test {

using placement::ActorStatus;
using testing::BucketOp;

// Compared as a whole string against the errors of three different reads, so rewording the message
// in the runtime breaks the test that uses it.
const std::string kMoved = "actor persistence backend changed; an explicit state migration is required";

// Lists one more ownership record than the bucket holds, as when a record
// is removed between the listing and its read.
class GhostListing final : public testing::ForwardingBucket {
 public:
  GhostListing(std::shared_ptr<const Bucket> inner, std::string ghost)
      : ForwardingBucket(std::move(inner)), ghost_(std::move(ghost)) {}

  // The ghost goes in front of the real names, so a reader that stopped at the missing object
  // would lose the records behind it. It is added whatever the prefix, and must be a full object
  // name because the reader passes it on to get, which the wrapped bucket answers.
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    CO_TRY(std::vector<std::string> names, co_await inner()->list(std::move(prefix)));
    names.insert(names.begin(), ghost_);
    co_return names;
  }

 private:
  std::string ghost_;
};

class ReadersTest : public ActivationFixture {
 protected:
  // A record of `actor`, held by h-1/s-1 until `expires_at_ms`, epoch 4.
  static Ownership owner_of(actor::ActorKey actor, std::uint64_t expires_at_ms,
                            host_leases::ActivationInventory inventory = {}) {
    Ownership r;
    r.lease = {"h-1", "s-1", "http://h-1:7101", expires_at_ms};
    r.inventory = std::move(inventory);
    r.actor = std::move(actor);
    r.epoch = 4;
    r.region = kRegion;
    // put_owner stores the encoded record directly, without write_ownership, which would stamp a
    // mutation, so one is set by hand.
    r.mutation = sys::random_uuid_text();
    return r;
  }
  // Writes `r` under the owner object of `key` (by default its own actor).
  std::string put_owner(const Ownership& r, std::optional<actor::ActorKey> key = std::nullopt) {
    // Passing a key other than the record's own actor stores the record under a name that
    // disagrees with its contents. The object name is returned so that a test can look up the
    // record in a listing or count the reads of it.
    const std::string object = ownership_key((key ? *key : r.actor).storage_key()).value();
    store(object, encode_ownership(r).value().view());
    return object;
  }
  std::size_t gets_under(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : faults_->calls()) n += call.op == BucketOp::get && call.key.starts_with(prefix);
    return n;
  }
  // A reader over the same bucket and store as storage_.
  std::unique_ptr<RuntimeStorageReader> make_reader(std::shared_ptr<const Bucket> bucket) {
    auto reader = std::make_unique<RuntimeStorageReader>(std::move(bucket), clock_, nullptr);
    // A refused configuration fails the test here, but the reader is still returned and the test
    // goes on.
    EXPECT_TRUE(reader->with_persistence(PersistenceConfig{}, store_));
    return reader;
  }
  Result<placement::ActorInventory> inventory(placement::ActorInventoryReader& reader, std::string project) {
    return run(reader.actor_inventory(std::move(project)));
  }
};

TEST_F(ReadersTest, InventoryStatusesFollowLeaseAndResidency) {
  const std::vector<host_leases::WaitingOperation> queue{
      {"7b6c1f7e-0b8e-4c1e-9c55-1f1f7a3d2b11", "increment"}};
  // The smallest expiry that still counts as live: a lease must end after the current time, and
  // one ending at kNow itself has already expired, as the row for a4 shows.
  const std::uint64_t live = kNow + 1;
  struct Row {
    const char* name;
    actor::ActorKey actor;
    std::uint64_t expires_at_ms;
    host_leases::ActivationInventory inventory;
    ActorStatus status;
    std::optional<std::vector<host_leases::WaitingOperation>> waiting;
  };
  // Under a live lease the status follows residency: true gives live, false dormant, unset
  // unknown, and waiting is passed on as recorded, with unset kept apart from an empty list. Once
  // the lease has ended, residency and queue no longer count: a4 is recorded as resident with one
  // waiting operation, yet it is reported dormant with an empty list.
  const std::vector<Row> rows = {
      {"live and resident", {"demo", "counter", "a1"}, live, {true, queue}, ActorStatus::live, queue},
      {"live, not resident",
       {"demo", "counter", "a2"},
       live,
       {false, std::nullopt},
       ActorStatus::dormant,
       std::nullopt},
      {"live, residency unknown",
       {"demo", "counter", "a3"},
       live,
       {std::nullopt, std::vector<host_leases::WaitingOperation>{}},
       ActorStatus::unknown,
       std::vector<host_leases::WaitingOperation>{}},
      {"lease expiring exactly now",
       {"demo", "counter", "a4"},
       kNow,
       {true, queue},
       ActorStatus::dormant,
       std::vector<host_leases::WaitingOperation>{}},
      {"released lease",
       {"demo", "alpha", "b1"},
       0,
       {std::nullopt, std::nullopt},
       ActorStatus::dormant,
       std::vector<host_leases::WaitingOperation>{}},
  };
  // Maps object names back to rows, so the listing order can be turned into expected actor ids.
  // The pointers stay valid because rows is const and outlives the map.
  std::map<std::string, const Row*> by_object;
  for (const Row& row : rows)
    by_object[put_owner(owner_of(row.actor, row.expires_at_ms, row.inventory))] = &row;

  // Under another backend a record is still listed.
  Ownership moved = owner_of({"demo", "chat", "c1"}, live, {true, std::nullopt});
  // The same kind of value makes get_owner and load_ownership fail with kMoved in a later test;
  // the inventory does not apply that refusal.
  moved.persistence.value = RapidPersistence{{{"rapid-a", "z-a"}, {"rapid-b", "z-b"}}, "archive", {}};
  put_owner(moved);
  // A record stored under this project's name that names another project.
  put_owner(owner_of({"stranger", "counter", "a9"}, live, {true, std::nullopt}),
            actor::ActorKey{"demo", "counter", "a9"});
  // Other projects, one of them sharing the name's first letters.
  const std::string other = put_owner(owner_of({"other", "counter", "a1"}, live, {true, std::nullopt}));
  const std::string longer = put_owner(owner_of({"demo2", "counter", "a1"}, live, {true, std::nullopt}));

  for (bool through_storage : {false, true}) {
    SCOPED_TRACE(through_storage ? "RuntimeStorage" : "RuntimeStorageReader");
    auto reader = make_reader(faults_);
    // Casting both arms to the shared interface gives the conditional one reference type, so
    // neither object is copied and the checks below run on either.
    placement::ActorInventoryReader& source = through_storage
                                                  ? static_cast<placement::ActorInventoryReader&>(*storage_)
                                                  : static_cast<placement::ActorInventoryReader&>(*reader);
    auto listed = inventory(source, "demo");
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->connections_complete);
    ASSERT_EQ(listed->actors.size(), 3u);
    EXPECT_EQ(listed->actors[0].actor_name, "alpha") << "classes in ascending name order";
    EXPECT_EQ(listed->actors[1].actor_name, "chat");
    EXPECT_EQ(listed->actors[2].actor_name, "counter");

    const placement::ActorClass& counter = listed->actors[2];
    // Of the counter records, a1 is live, a2 and a4 are dormant and a3 is unknown, which makes 1 +
    // 2 + 1 = 4 instances. The record stored as a9 names another project and adds to none of these
    // counts.
    EXPECT_EQ(counter.live, 1u);
    EXPECT_EQ(counter.dormant, 2u);
    EXPECT_EQ(counter.unknown, 1u);
    ASSERT_EQ(counter.instances.size(), 4u) << "the record naming another project is left out";
    const placement::ActorClass& chat = listed->actors[1];
    EXPECT_EQ(chat.live, 1u) << "a record of another backend is listed all the same";

    // Instances keep the listing's order.
    const std::vector<std::string> names = run(file_->list("ostrel/v3/owners/")).value();
    // The expected order is taken from the bucket's own listing rather than written down, so the
    // test does not depend on how ids map to object names. Names that are not in by_object, and
    // the alpha row, are passed over.
    std::vector<std::string> expected_ids;
    for (const std::string& name : names) {
      auto row = by_object.find(name);
      if (row != by_object.end() && row->second->actor.actor_name == "counter") {
        expected_ids.push_back(row->second->actor.actor_id);
      }
    }
    std::vector<std::string> ids;
    for (const auto& instance : counter.instances) ids.push_back(instance.actor_id);
    EXPECT_EQ(ids, expected_ids);

    for (const placement::ActorClass& actor_class : listed->actors) {
      for (const placement::ActorInstance& instance : actor_class.instances) {
        // The chat record has no entry in rows; its status was already checked through the class
        // count above.
        if (actor_class.actor_name == "chat") continue;
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
          return r.actor.actor_name == actor_class.actor_name && r.actor.actor_id == instance.actor_id;
        });
        // This must stop the test before row is dereferenced below, as find_if returns the end
        // iterator when nothing matches.
        ASSERT_NE(row, rows.end()) << instance.actor_id;
        SCOPED_TRACE(row->name);
        EXPECT_EQ(instance.status, row->status);
        EXPECT_EQ(instance.waiting, row->waiting);
        EXPECT_TRUE(instance.connections.empty());
      }
    }
  }
  // The log spans both passes of the loop, so zero means neither the reader nor the storage
  // fetched the object. Leaving such records out after reading them would not be enough.
  EXPECT_EQ(gets_under(other), 0u) << "another project's records are never read";
  EXPECT_EQ(gets_under(longer), 0u);

  // A project without records is a complete, empty inventory, not an error.
  auto empty = inventory(*storage_, "nobody");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->actors.empty());
  EXPECT_TRUE(empty->connections_complete);
}

TEST_F(ReadersTest, InventoryFailsWholeOrSkipsVanishedRecords) {
  put_owner(owner_of({"demo", "counter", "a1"}, kNow + 1, {true, std::nullopt}));

  // A record listed and then gone is skipped.
  const std::string ghost = ownership_key(actor::ActorKey{"demo", "counter", "gone"}.storage_key()).value();
  // The ghost wrapper sits outside faults_, so the attempt to read the missing object still
  // reaches the call log. The count of one below proves the name was tried and found absent, not
  // dropped beforehand.
  auto ghosts = make_reader(std::make_shared<GhostListing>(faults_, ghost));
  auto listed = inventory(*ghosts, "demo");
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->actors.size(), 1u);
  EXPECT_EQ(listed->actors[0].instances.size(), 1u);
  EXPECT_EQ(calls(BucketOp::get, ghost), 1u);

  // A clock that cannot be read fails the call.
  clock_->fail_with("clock unavailable");
  auto no_clock = inventory(*storage_, "demo");
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().to_string(), "clock unavailable");
  // The clock has to work again before the next case, or the clock error could hide the bucket
  // error expected there.
  clock_->heal();

  // A bucket error fails it.
  faults_->inject(
      {.kind = testing::FaultKind::fail_before, .op = BucketOp::get, .message = "bucket down", .times = 1});
  // One failed get is enough to fail the whole call instead of returning a shorter list. The fault
  // is limited to one use, so the next case meets a working bucket.
  auto down = inventory(*storage_, "demo");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().to_string(), "bucket down");

  // So does one record that is not valid JSON, with the reader's position.
  store(ownership_key(actor::ActorKey{"demo", "counter", "a2"}.storage_key()).value(), "{\"actor\":");
  // The valid record a1 is still in the bucket, but an unreadable neighbour fails the listing,
  // unlike one that has vanished. The check fixes the line and leaves the column open.
  auto broken = inventory(*storage_, "demo");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find(" at line 1 column "), std::string::npos)
      << broken.error().to_string();
}

// The cheap reads report the record as it stands; the activation's read
// (acquire) reports the snapshot acknowledged now.
TEST_F(ReadersTest, ActivationReportsTheSnapshotAcknowledgedNow) {
  // The record names version 1 as acknowledged; its owner has published 2
  // since, which the record does not say yet.
  Ownership r = owner_of(kActor, kNow + kLeaseMs);
  const storage::StateStream stream = r.stream().value();
  const storage::SnapshotRef v1 = put_snapshot(stream, 1);
  const storage::SnapshotRef v2 = put_snapshot(stream, 2, v1);
  r.base = v1;
  // The generation is kept because the hint returned by the cheap read must carry it together with
  // the full record.
  const std::int64_t generation = put_record(r);

  for (bool through_storage : {false, true}) {
    SCOPED_TRACE(through_storage ? "RuntimeStorage" : "RuntimeStorageReader");
    auto reader = make_reader(faults_);
    placement::ObjectPlacementStore& store = through_storage
                                                 ? static_cast<placement::ObjectPlacementStore&>(*storage_)
                                                 : static_cast<placement::ObjectPlacementStore&>(*reader);
    auto cheap = run(store.get_owner_with_hint(kActor));
    ASSERT_TRUE(cheap && cheap->has_value()) << (cheap ? "absent" : cheap.error().to_string());
    EXPECT_EQ((*cheap)->placement, r.placement());
    EXPECT_EQ((*cheap)->placement.acknowledged_object, v1.object) << "the record's own base";
    ASSERT_NE((*cheap)->hint, nullptr);
    EXPECT_EQ(*(*cheap)->hint, (OwnershipHint{generation, r}));

    auto owner = run(store.get_owner(kActor));
    ASSERT_TRUE(owner && owner->has_value());
    EXPECT_EQ(**owner, r.placement());
  }

  auto thorough = run(storage_->acquire(r));
  ASSERT_TRUE(thorough) << thorough.error().to_string();
  // Starting from the record's own placement means only the three acknowledged fields may differ:
  // acquire finds version 2 in the stream although the record it is given names version 1.
  ObjectPlacement expected = r.placement();
  expected.acknowledged_object = v2.object;
  expected.acknowledged_request_id = v2.request_id;
  expected.acknowledged_state_version = 2;
  EXPECT_EQ(thorough->placement, expected);

  // No record: absent everywhere.
  const actor::ActorKey stranger{"demo", "counter", "nobody"};
  // Absence is a successful result holding an empty optional; an error would make value() fail
  // instead.
  EXPECT_FALSE(run(storage_->get_owner_with_hint(stranger)).value().has_value());
  EXPECT_FALSE(run(storage_->get_owner(stranger)).value().has_value());
  EXPECT_FALSE(run(storage_->load_ownership(stranger)).value().has_value());
}

TEST_F(ReadersTest, ActivationWithoutSnapshotsAndARecordOfAnotherBackend) {
  Ownership r = owner_of(kActor, kNow + kLeaseMs);
  put_record(r);
  auto bare = run(storage_->acquire(r));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE(bare->placement.acknowledged_object.has_value());
  EXPECT_FALSE(bare->placement.acknowledged_request_id.has_value());
  // Without a base and with an empty stream, version 0 goes with the unset object and request id.
  EXPECT_EQ(bare->placement.acknowledged_state_version, 0u);

  r.persistence.value = RapidPersistence{{{"rapid-a", "z-a"}, {"rapid-b", "z-b"}}, "archive", {}};
  put_record(r);
  // The record is otherwise the one acquire accepted just above, so the changed persistence alone
  // causes the refusal, and all three reads must report it with the same text.
  auto with_hint = run(storage_->get_owner_with_hint(kActor));
  auto owner = run(storage_->get_owner(kActor));
  auto thorough = run(storage_->load_ownership(kActor));
  ASSERT_FALSE(with_hint);
  ASSERT_FALSE(owner);
  ASSERT_FALSE(thorough);
  EXPECT_EQ(with_hint.error().to_string(), kMoved);
  EXPECT_EQ(owner.error().to_string(), kMoved);
  EXPECT_EQ(thorough.error().to_string(), kMoved);
}

TEST_F(ReadersTest, ActivationRefusesAnAcknowledgedSnapshotItCannotVerify) {
  // The base comes from the previous owner's stream (epoch 3); the current
  // owner (epoch 4) has published nothing yet, so the base is read.
  Ownership previous_owner = owner_of(kActor, 0);
  // The epoch has to change before the stream is derived, so that the snapshot lands in the
  // earlier owner's stream and not in the one the current owner would publish to.
  previous_owner.epoch = 3;
  const storage::SnapshotRef stored = put_snapshot(previous_owner.stream().value(), 1);
  storage::SnapshotRef missing = stored;
  // Nothing is stored under this name, so the lookup fails before the digest copied from version 1
  // could matter.
  missing.object = previous_owner.stream().value().prefix + "2.json";
  missing.state_version = 2;
  storage::SnapshotRef damaged = stored;
  // The object exists and is intact; the reference is what changes. Replacing the first four
  // characters keeps the digest's length, so the mismatch comes from its content.
  damaged.digest = "AAAA" + stored.digest.substr(4);

  const struct {
    const char* name;
    storage::SnapshotRef base;
    std::string error;
  } cases[] = {
      {"missing object", missing, "acknowledged snapshot is unavailable"},
      {"other bytes than acknowledged", damaged, "snapshot checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ownership r = owner_of(kActor, kNow + kLeaseMs);
    r.base = c.base;
    put_record(r);
    auto thorough = run(storage_->acquire(r));
    ASSERT_FALSE(thorough);
    EXPECT_EQ(thorough.error().to_string(), c.error);
    // The same record that acquire just refused is still readable here, so a placement from the
    // cheap read may name a snapshot that is missing or does not match its digest.
    auto cheap = run(storage_->get_owner_with_hint(kActor));
    ASSERT_TRUE(cheap && cheap->has_value()) << "the cheap read does not look at the snapshot";
    EXPECT_EQ((*cheap)->placement.acknowledged_object, c.base.object);
  }
}

}  // namespace readers_test
}  // namespace
}  // namespace ostrel::bucket::runtime
