/*
 * Tests how an actor's ownership record passes from one host session to the next and how its
 * holder renews the lease. Registration takes the current record from a read, a usable hint or the
 * new-actor flag, fetches the base snapshot by recovery or by a plain load, swaps in a record with
 * the next epoch and opens the new stream last. Renewal reads the record, checks that the caller
 * still holds it, swaps in the new lease and then updates the local activation. The tests write
 * records straight to the bucket behind the storage, set the clock by hand and count bucket calls
 * to tell which path ran.
 */
#include <gtest/gtest.h>

#include <limits>

#include "bucket/runtime/activation_fixture.hpp"
#include "support/forwarding_bucket.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace activation_test {

using testing::BucketOp;
using testing::StoreOp;

// Serves both as the last expiry that fits, in the lease rules, and as the epoch that has no
// successor, in the takeover rules.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class ActivationTest : public ActivationFixture {};

TEST_F(ActivationTest, NewLeaseRules) {
  // The two overflow cases sit on either side of the edge: at kMax - 10 a lease of 10 ms ends
  // exactly at kMax and is granted, while one of 11 ms cannot be represented and is refused.
  const struct {
    const char* what;
    host_leases::HostLeaseRequest request;
    std::uint64_t now_ms;
    std::optional<std::uint64_t> expires;  // none: fails with `message`
    std::string message;
  } cases[] = {
      {"the longest lease", request("h", "s", "r", 60000), kNow, kNow + 60000, ""},
      {"an empty route", request("h", "s", "", 1), kNow, kNow + 1, ""},
      {"one past the limit", request("h", "s", "r", 60001), kNow, {}, "host lease duration must not exceed 60000ms"},
      {"no duration", request("h", "s", "r", 0), kNow, {}, "host lease duration must be positive"},
      {"no host", request("", "s"), kNow, {}, "activation identity missing"},
      {"no session", request("h", ""), kNow, {}, "activation identity missing"},
      {"the last millisecond", request("h", "s", "r", 10), kMax - 10, kMax, ""},
      {"past 64 bits", request("h", "s", "r", 11), kMax - 10, {}, "lease expiration overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->set(c.now_ms);
    auto lease = storage_->new_lease(c.request);
    if (c.expires) {
      ASSERT_TRUE(lease) << lease.error().to_string();
      EXPECT_EQ(*lease, (host_leases::HostLease{c.request.id, c.request.session_id, c.request.route, *c.expires}));
    } else {
      ASSERT_FALSE(lease);
      EXPECT_EQ(lease.error().to_string(), c.message);
    }
  }
  // The request itself is valid, so the failure can come from the clock alone, and its message
  // must arrive unchanged.
  clock_->fail_with("clock unreadable");
  auto no_clock = storage_->new_lease(request());
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().to_string(), "clock unreadable");
}

// With no earlier owner there is nothing to recover or load, so registration comes down to one
// create of the record and the opening of the stream.
TEST_F(ActivationTest, AFirstRegistrationCreatesEpochOne) {
  LogCapture log;
  auto activation = activate(request(), std::nullopt, true);
  ASSERT_TRUE(activation) << activation.error().to_string();
  const Ownership record = stored();
  EXPECT_EQ(record.epoch, 1u);
  EXPECT_FALSE(record.sealed);
  EXPECT_EQ(record.base, std::nullopt);
  EXPECT_EQ(record.inventory, host_leases::ActivationInventory{});
  EXPECT_EQ(record.lease, (host_leases::HostLease{"h-2", "s-2", "http://h-2:7101", kNow + kLeaseMs}));
  EXPECT_EQ(record.region, kRegion);
  // 36 characters is the length of a UUID in text form, which each write of the record sets anew.
  EXPECT_EQ(record.mutation.size(), 36u);
  EXPECT_EQ(owner_object()->generation, 1) << "written expecting no object";
  // stored() and owner_object() read through file_, behind the counting wrapper, so the test's own
  // reads do not add to this count.
  EXPECT_EQ(calls(BucketOp::get, owner_key_), 0u) << "a new actor is not read";
  EXPECT_EQ(activation->placement, record.placement());
  EXPECT_FALSE(activation->snapshot);
  EXPECT_EQ(store_->calls(), std::vector<std::string>{"start s-2"}) << "the new stream is opened";
  EXPECT_TRUE(storage_->authorize_write(RuntimeStorage::write_plan(record, 1).value())) << "remembered locally";

  const auto events = log.events("actor_activation_storage");
  ASSERT_EQ(events.size(), 1u);
  // The names are compared in order, so a field that is added, dropped or moved fails here.
  // Timings appear for the steps that ran and are left out for the others.
  std::vector<std::string> names;
  for (const auto& [name, value] : events[0].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "level", "message", "event", "project_id", "actor_name",
                                             "actor_id", "host_id", "session_id", "new_actor", "ownership_cas_ms",
                                             "stream_open_ms", "ownership_write_ms", "duration_ms", "target"}))
      << "no read, no recovery and no load ran";
  EXPECT_EQ(events[0]["target"], "ostrel::bucket::runtime::activation");
  EXPECT_EQ(events[0]["actor_id"], "a1");
  EXPECT_EQ(events[0]["host_id"], "h-2");
  EXPECT_EQ(events[0]["new_actor"], true);
  EXPECT_TRUE(events[0]["duration_ms"].is_number_float());
  // The write is one part of the whole, so the total cannot be smaller.
  EXPECT_GE(events[0]["duration_ms"].get<double>(), events[0]["ownership_write_ms"].get<double>());
}

// The new-actor flag is off and there is no hint, so a registration that got past these checks
// would have to read the owner object; the empty call list at the end shows that none did.
TEST_F(ActivationTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  const struct {
    const char* what;
    actor::ActorKey actor;
    std::string region;
    std::uint64_t duration_ms;
    std::string message;
  } cases[] = {
      {"an invalid actor", {"demo", "", "a1"}, kRegion, kLeaseMs, actor::ActorKey{"demo", "", "a1"}.validate().error().to_string()},
      {"an upper-case region", kActor, "Europe", kLeaseMs, "sandbox region is invalid"},
      {"an empty region", kActor, "", kLeaseMs, "sandbox region is invalid"},
      {"no duration", kActor, kRegion, 0, "host lease duration must be positive"},
      {"too long a lease", kActor, kRegion, 60001, "host lease duration must not exceed 60000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = run(storage_->register_activation(c.actor, c.region, std::nullopt, false,
                                                     request("h-2", "s-2", "r", c.duration_ms)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
  EXPECT_TRUE(faults_->calls().empty());
}

// A lease that expires at exactly the clock's now has expired: a takeover
// goes ahead and a renewal is refused.
TEST_F(ActivationTest, TheExpiryMillisecondDecidesTakeoverAndRenewal) {
  // The clock stands at kNow, so the three leases have one millisecond left, end right now, and
  // ended one millisecond ago.
  const struct {
    std::uint64_t expires_at_ms;
    bool takeover;
  } takeovers[] = {{kNow + 1, false}, {kNow, true}, {kNow - 1, true}};
  for (const auto& c : takeovers) {
    SCOPED_TRACE(c.expires_at_ms);
    Ownership held = previous(c.expires_at_ms, false);
    // put_record sets a fresh mutation in `held` itself, which is what lets the later comparison
    // with the stored record hold. It also overwrites the record of the round before, so each
    // round starts again from epoch 3.
    put_record(held);
    auto activation = activate();
    if (c.takeover) {
      ASSERT_TRUE(activation) << activation.error().to_string();
      EXPECT_EQ(stored().epoch, 4u);
      EXPECT_EQ(stored().lease.session_id, "s-2");
    } else {
      ASSERT_FALSE(activation);
      EXPECT_EQ(activation.error().to_string(), "previous owner lease is still active");
      EXPECT_EQ(stored(), held) << "nothing written";
    }
  }

  // The takeovers left an activation of epoch 4 in the old storage, while the records below are of
  // epoch 3. Renewing them there would fail on the local epoch and hide the expiry rule.
  storage_ = make_storage(faults_);  // no local activation of the takeovers
  const struct {
    std::uint64_t now_ms;
    std::string outcome;  // "" for a renewal
  } renewals[] = {{kNow + kLeaseMs - 1, ""}, {kNow + kLeaseMs, "expired activation cannot renew"}};
  // At kNow + 29,999 one millisecond of the lease is left and it is renewed; at kNow + 30,000 it
  // has expired.
  for (const auto& c : renewals) {
    SCOPED_TRACE(c.now_ms);
    Ownership mine = previous(kNow + kLeaseMs, false);
    // previous() names h-1 and s-1, so the lease is replaced by one that matches the identity and
    // route in request().
    mine.lease = {"h-2", "s-2", "http://h-2:7101", kNow + kLeaseMs};
    put_record(mine);
    clock_->set(c.now_ms);
    auto renewed = run(storage_->renew_activation(kActor, {}, request()));
    if (c.outcome.empty()) {
      ASSERT_TRUE(renewed) << renewed.error().to_string();
      // The new expiry counts from the clock's now, not from the old expiry, so time left on the
      // lease is not added.
      EXPECT_EQ(renewed->expires_at_ms, c.now_ms + kLeaseMs);
    } else {
      ASSERT_FALSE(renewed);
      EXPECT_EQ(renewed.error().to_string(), c.outcome);
    }
    clock_->set(kNow);
  }
}

TEST_F(ActivationTest, TheNewActorFlagNeverOverwritesARecord) {
  // This record is sealed and its lease has run out, so an ordinary registration could take it
  // over. The refusal is due to the flag, which makes the write expect that no object exists.
  Ownership existing = previous(kNow - 1, true);
  put_record(existing);
  auto refused = activate(request(), std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "actor activation changed concurrently") << "at once, with no retry";
  EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 1u);
  EXPECT_EQ(stored(), existing);
  // The stream is opened after a successful swap, so losing the swap leaves the store untouched.
  EXPECT_TRUE(store_->calls().empty());
}

TEST_F(ActivationTest, AUsableHintStandsInForTheRead) {
  // Sealed and with its lease at 0, the record can be taken over, and the hint carries its true
  // generation. The swap compares that generation, which is why no read is needed first.
  Ownership released = previous(0, true);
  const std::int64_t generation = put_record(released);
  auto activation = activate(request(), OwnershipHint{generation, released});
  ASSERT_TRUE(activation) << activation.error().to_string();
  EXPECT_EQ(calls(BucketOp::get, owner_key_), 0u);
  EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 1u);
  EXPECT_EQ(stored().epoch, 4u);
}

TEST_F(ActivationTest, AStaleHintCostsOneRetry) {
  Ownership released = previous(0, true);
  const std::int64_t generation = put_record(released);
  const OwnershipHint hint{generation, released};
  Ownership later = released;
  // The hint still says epoch 3 at the old generation. Deciding from it alone would write epoch 4;
  // the retry reads epoch 5 and writes 6.
  later.epoch = 5;  // another takeover and release since the hint was made
  put_record(later);

  LogCapture log;
  // The flag is set as well, yet the usable hint takes its place: losing the swap leads to a read
  // and a retry here, not to the immediate refusal that the flag alone brings.
  auto activation = activate(request(), hint, true);
  ASSERT_TRUE(activation) << activation.error().to_string();
  EXPECT_EQ(stored().epoch, 6u) << "the second attempt decided with the real record";
  EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 2u);
  // The lost swap's own check of the object, then the read of the retry.
  EXPECT_EQ(calls(BucketOp::get, owner_key_), 2u);
  const auto events = log.events("actor_activation_storage");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].contains("ownership_read_ms"));

  // A write error is returned as it is, not taken for a lost race.
  clock_->set(stored().lease.expires_at_ms);
  // The clock now stands at the expiry of the s-2 lease, so that lease no longer blocks h-3 and
  // the attempt gets as far as the swap. The fault strikes once, so a retry would have succeeded.
  faults_->inject({.kind = testing::FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = owner_key_,
                   .message = "bucket down", .times = 1});
  auto failed = activate(request("h-3", "s-3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down");
  // Two swaps from the stale hint and one from the failed write; a retry would make it four.
  EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 3u);
}

TEST_F(ActivationTest, UnusableHintsAreIgnored) {
  const struct {
    const char* what;
    // Plain function pointers are enough, since none of these lambdas captures anything. Each
    // spoils one property of a hint that would otherwise be used.
    void (*spoil)(OwnershipHint&);
  } cases[] = {
      {"not sealed", [](OwnershipHint& h) { h.record.sealed = false; }},
      {"generation 0", [](OwnershipHint& h) { h.generation = 0; }},
      {"another region", [](OwnershipHint& h) { h.record.region = "us-east1"; }},
      {"another actor", [](OwnershipHint& h) { h.record.actor.actor_id = "a2"; }},
      {"a live lease", [](OwnershipHint& h) { h.record.lease.expires_at_ms = kNow + 1; }},
      {"this very session", [](OwnershipHint& h) { h.record.lease = {"h-2", "s-2", "", 0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ownership released = previous(0, true);
    const std::int64_t generation = put_record(released);
    OwnershipHint hint{generation, released};
    c.spoil(hint);
    // A new wrapper and a new storage give each case call counts that start at zero and no
    // activation remembered from the last one. store_ still works through the first wrapper, so
    // its traffic is not counted here.
    faults_ = std::make_shared<testing::FaultBucket>(file_);
    storage_ = make_storage(faults_);

    // With the flag set the record is taken as absent, and the create loses.
    auto as_new = activate(request(), hint, true);
    ASSERT_FALSE(as_new);
    EXPECT_EQ(as_new.error().to_string(), "actor activation changed concurrently");
    EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 1u);

    // Without it the record is read and decides.
    auto read = activate(request(), hint, false);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(stored().epoch, released.epoch + 1);
    EXPECT_EQ(calls(BucketOp::compare_and_swap, owner_key_), 2u) << "no retry";
  }
}

TEST_F(ActivationTest, TheCurrentRecordMustBeTakeable) {
  // A hint that is usable in every other way but names a different persistence than the default
  // configuration of the storage. The stored record is fine, so the refusal shows that the hint's
  // own content decides.
  Ownership rapid_hint = previous(0, true);
  rapid_hint.persistence.value = RapidPersistence{{{"rapid-a", "z-a"}, {"rapid-b", "z-b"}}, "archive", {}};
  const struct {
    const char* what;
    Ownership stored;
    std::optional<Ownership> hint;
    std::string message;
  } cases[] = {
      {"this session's own lease", [] {
         Ownership r = previous(0, true);
         r.lease = {"h-2", "s-2", "", 0};
         return r;
       }(), std::nullopt, "activation session cannot be reused"},
      {"another actor under this key", [] {
         Ownership r = previous(0, true);
         r.actor.actor_id = "a2";
         return r;
       }(), std::nullopt, "ownership scope cannot change"},
      {"another region", [] {
         Ownership r = previous(0, true);
         r.region = "us-east1";
         return r;
       }(), std::nullopt, "ownership scope cannot change"},
      {"a hint of another backend", previous(0, true), rapid_hint,
       "actor persistence configuration changed; an explicit state migration is required"},
      {"the last owner epoch", [] {
         Ownership r = previous(0, true);
         r.epoch = kMax;
         return r;
       }(), std::nullopt, "owner epoch overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const and put_record changes the mutation, so each case works on a copy that
    // then equals what was stored.
    Ownership held = c.stored;
    const std::int64_t generation = put_record(held);
    std::optional<OwnershipHint> hint;
    // The generation is the real one, so the swap would not lose; the refusal has to come from
    // checking the hinted record.
    if (c.hint) hint = OwnershipHint{generation, *c.hint};
    auto refused = activate(request(), hint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(stored(), held) << "nothing written";
  }
}

// A record left unsealed (its owner crashed) is taken over through recovery
// of the previous session's stream, which keeps a snapshot that was
// acknowledged after `base`.
TEST_F(ActivationTest, AnUnsealedTakeoverRecoversThePreviousStream) {
  // The lease ended one millisecond ago, so it does not block the takeover, and the missing seal
  // means that `base` may lag behind the stream.
  Ownership crashed = previous(kNow - 1, false);
  const storage::StateStream stream = crashed.stream().value();
  const storage::SnapshotRef one = put_snapshot(stream, 1);
  crashed.base = one;
  // The record goes on naming version 1 while the stream already holds version 2, as after a crash
  // between acknowledging a snapshot and sealing.
  const storage::SnapshotRef two = put_snapshot(stream, 2, one);
  put_record(crashed);

  LogCapture log;
  auto activation = activate();
  ASSERT_TRUE(activation) << activation.error().to_string();
  EXPECT_EQ(stored().base, two) << "the acknowledged but unsealed snapshot is kept";
  EXPECT_EQ(stored().epoch, 4u);
  ASSERT_TRUE(activation->snapshot);
  EXPECT_EQ(activation->snapshot->view(), testing::snapshot_bytes(stream, 2, one).view());
  EXPECT_EQ(activation->placement.acknowledged_state_version, 2u);
  // The old stream is recovered, under the previous session and its prefix, before the new
  // session's stream is started.
  EXPECT_EQ(store_->calls(), (std::vector<std::string>{"recover s-1 " + stream.prefix, "start s-2"}));
  const auto events = log.events("actor_activation_storage");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].contains("session_recovery_ms"));
  // Recovery hands back the snapshot along with its reference, so no separate load is timed.
  EXPECT_FALSE(events[0].contains("snapshot_load_ms"));
  EXPECT_TRUE(events[0].contains("ownership_read_ms"));

  // The new owner writes its stream from the recovered head.
  const StateWriteTicket plan = RuntimeStorage::write_plan(stored(), 3).value();
  EXPECT_EQ(plan.stream.base_version, 2u);
  EXPECT_TRUE(storage_->authorize_write(plan));
}

TEST_F(ActivationTest, ASealedTakeoverLoadsTheBase) {
  // The seal makes `base` final. The takeover trusts it and loads that snapshot, even though a
  // later one lies in the same stream.
  Ownership sealed = previous(0, true);
  const storage::StateStream stream = sealed.stream().value();
  const storage::SnapshotRef one = put_snapshot(stream, 1);
  sealed.base = one;
  put_snapshot(stream, 2, one);  // never acknowledged: the seal says so
  put_record(sealed);

  LogCapture log;
  auto activation = activate();
  ASSERT_TRUE(activation) << activation.error().to_string();
  EXPECT_EQ(stored().base, one);
  EXPECT_EQ(activation->snapshot->view(), testing::snapshot_bytes(stream, 1).view());
  EXPECT_EQ(store_->calls(), std::vector<std::string>{"start s-2"}) << "no recovery";
  const auto events = log.events("actor_activation_storage");
  ASSERT_EQ(events.size(), 1u);
  // The mirror image of the unsealed takeover: a load is timed and a recovery is not.
  EXPECT_TRUE(events[0].contains("snapshot_load_ms"));
  EXPECT_FALSE(events[0].contains("session_recovery_ms"));
}

TEST_F(ActivationTest, FailuresOfTheStoreAndAfterTheWrite) {
  // Left unsealed so that the takeover has to go through recovery, where the scripted error waits.
  Ownership crashed = previous(0, false);
  put_record(crashed);
  store_->script(StoreOp::recover, {.error = Error("recovery unavailable")});
  auto no_recovery = activate();
  ASSERT_FALSE(no_recovery);
  EXPECT_EQ(no_recovery.error().to_string(), "recovery unavailable");
  // Recovery and loading both come before the swap, so when either fails the old record stays and
  // another attempt can still take it over.
  EXPECT_EQ(stored(), crashed);

  Ownership sealed = previous(0, true, put_snapshot(crashed.stream().value(), 1));
  // The fault is tied to the key of the base snapshot and strikes once. It hits the load below and
  // is used up by the time the third activation loads the same snapshot.
  faults_->inject({.kind = testing::FaultKind::fail_before, .op = BucketOp::get, .prefix = sealed.base->object,
                   .message = "snapshot unreadable", .times = 1});
  put_record(sealed);
  auto no_load = activate();
  ASSERT_FALSE(no_load);
  EXPECT_EQ(no_load.error().to_string(), "snapshot unreadable");
  EXPECT_EQ(stored(), sealed);

  // The stream cannot be opened: the record stays written with this session.
  store_->script(StoreOp::start, {.error = Error("stream refused")});
  auto no_stream = activate();
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().to_string(), "stream refused");
  EXPECT_EQ(stored().lease.session_id, "s-2");
  EXPECT_EQ(stored().epoch, 4u);
  // The session's own lease is also still live here, so the message shows that the session is
  // compared before the expiry. Trying again takes a new session ID.
  auto reused = activate();
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().to_string(), "activation session cannot be reused");
}

// ---- Renewal ------------------------------------------------------------------

class RenewalTest : public ActivationTest {};

// Changes the record behind the storage after activation, then checks which fields a renewal
// replaces (lease, inventory and mutation) and which it has to copy from the record it read.
TEST_F(RenewalTest, RenewalStoresTheInventoryAndKeepsTheRest) {
  Ownership before = activated();
  before.sealed = true;  // renewal must carry these through as they are
  before.base = put_snapshot(before.stream().value(), 1);
  put_record(before);
  // Read back so that the later comparisons use the record exactly as it was stored.
  before = stored();
  const host_leases::ActivationInventory inventory{true, std::vector<host_leases::WaitingOperation>{{"w-1", "run"}}};
  clock_->advance(10000);
  auto renewed = run(storage_->renew_activation(kActor, inventory, request()));
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  // Ten seconds into the old lease the new one runs a full 30,000 ms from there, so it ends at
  // kNow + 40,000.
  EXPECT_EQ(renewed->expires_at_ms, kNow + 10000 + kLeaseMs);
  const Ownership after = stored();
  EXPECT_EQ(after.lease, *renewed);
  EXPECT_EQ(after.inventory, inventory);
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ(after.base, before.base);
  EXPECT_EQ(after.sealed, before.sealed);
  EXPECT_NE(after.mutation, before.mutation);

  // The local activation carries the new lease: writes go on past the old one.
  clock_->set(before.lease.expires_at_ms);
  // The storage remembered the activation before the test added a base and a seal, so the plan is
  // made from a record without them. The clock stands at kNow + 30,000, where the old lease would
  // refuse the write and the new one, good until kNow + 40,000, allows it.
  Ownership local = before;
  local.base.reset();
  local.sealed = false;
  EXPECT_TRUE(storage_->authorize_write(RuntimeStorage::write_plan(local, 1).value()));
}

TEST_F(RenewalTest, RenewalRefusals) {
  const Ownership mine = activated();
  // Two cases pin the order of the checks: a changed route is named while the lease is live, but
  // after expiry the same request is told of the expiry instead.
  const struct {
    const char* what;
    host_leases::HostLeaseRequest request;
    std::uint64_t now_ms;
    std::string message;
  } cases[] = {
      {"another session", request("h-2", "s-9"), kNow, "actor ownership changed"},
      {"another host", request("h-9", "s-2"), kNow, "actor ownership changed"},
      {"another route", request("h-2", "s-2", "http://elsewhere:7101"), kNow, "activation route cannot change"},
      {"after expiry", request(), kNow + kLeaseMs, "expired activation cannot renew"},
      {"another route after expiry", request("h-2", "s-2", "http://elsewhere:7101"), kNow + kLeaseMs,
       "expired activation cannot renew"},
      {"too long a lease", request("h-2", "s-2", "http://h-2:7101", 60001), kNow,
       "host lease duration must not exceed 60000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->set(c.now_ms);
    // The inventory differs from the empty one in the record, so a write that slipped through
    // would show in the comparison below.
    auto refused = run(storage_->renew_activation(kActor, {true, {}}, c.request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(stored(), mine) << "nothing written";
  }

  // No owner object was written for a2, and renewal does not create one.
  auto missing = run(storage_->renew_activation({"demo", "counter", "a2"}, {}, request()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "actor ownership missing");
}

TEST_F(RenewalTest, ALostSwapIsNotRetried) {
  activated();
  // The fault strikes once, so a second try would have gone through; getting its message back
  // means that there was none.
  faults_->inject({.kind = testing::FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = owner_key_,
                   .message = "bucket down", .times = 1});
  auto failed = run(storage_->renew_activation(kActor, {}, request()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down");

  // Another writer gets in between the read and the write.
  class Interloper final : public testing::ForwardingBucket {
   public:
    using ForwardingBucket::ForwardingBucket;
    // Reads the object and writes it back with its own mutation first, then forwards the caller's
    // swap, whose expected generation is by now out of date. The swap therefore returns false, a
    // lost race and not an error. The object must exist already, or value() has nothing to give.
    boost::asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                          Bytes bytes) const override {
      auto current = (co_await inner()->get(key)).value().value();
      Ownership other = decode_ownership(current.bytes).value();
      other.mutation = "another writer";
      (void)co_await inner()->compare_and_swap(key, current.generation, encode_ownership(other).value());
      co_return co_await inner()->compare_and_swap(std::move(key), expected, std::move(bytes));
    }
  };
  // Built on file_ directly, since the call counts play no part here. It has no activation of its
  // own, so the refusal can come from the lost swap alone.
  RuntimeStorage contended(std::make_shared<Interloper>(file_), clock_);
  ASSERT_TRUE(contended.with_persistence(PersistenceConfig{}, store_));
  auto lost = run(contended.renew_activation(kActor, {}, request()));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "actor activation changed concurrently");
  // The other writer's record stands, which also shows that the renewal did not read again and
  // write over it.
  EXPECT_EQ(stored().mutation, "another writer");
}

TEST_F(RenewalTest, ALocalActivationOfAnotherEpochFailsAfterTheWrite) {
  Ownership record = activated();
  Ownership older = record;
  older.epoch = record.epoch - 1;
  // Replaces the activation of epoch 1 that activated() left in the storage by one of epoch 0, so
  // the local state and the stored record disagree.
  storage_->remember(older, std::nullopt);
  clock_->advance(1000);
  auto refused = run(storage_->renew_activation(kActor, {}, request()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "local ownership epoch changed");
  // The swap comes first and the local update second, so a failure in the second step does not
  // take back the new lease.
  EXPECT_EQ(stored().lease.expires_at_ms, kNow + 1000 + kLeaseMs) << "the record stays written";

  // Without a local activation there is nothing to update.
  RuntimeStorage elsewhere(file_, clock_);
  // This storage did not register the actor, so there is no local epoch to compare and the stored
  // record alone decides the renewal.
  ASSERT_TRUE(elsewhere.with_persistence(PersistenceConfig{}, store_));
  EXPECT_TRUE(run(elsewhere.renew_activation(kActor, {}, request())));
}

}  // namespace activation_test
}  // namespace
}  // namespace ostrel::bucket::runtime
