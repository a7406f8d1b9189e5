// A runtime storage over a directory bucket (behind a fault-injecting
// wrapper), a scripted snapshot store over the same bucket and a wall clock
// the test sets, with builders of ownership records and lease requests, for
// the tests of activation, publication and session finish.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bucket/runtime/runtime.hpp"
#include "bucket/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_snapshot_store.hpp"
#include "support/snapshot_chain.hpp"
#include "support/test_clock.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::runtime {

class ActivationFixture : public StoreFixture {
 protected:
  static constexpr std::uint64_t kNow = 1'000'000;
  static constexpr std::uint64_t kLeaseMs = 30'000;
  inline static const actor::ActorKey kActor{"demo", "counter", "a1"};
  inline static const std::string kRegion = "europe-west1";

  void SetUp() override {
    StoreFixture::SetUp();
    clock_ = std::make_shared<testing::FaultClock>(kNow);
    store_ = std::make_shared<testing::ScriptedSnapshotStore>(std::make_shared<BucketSnapshots>(faults_));
    storage_ = make_storage(faults_);
    owner_key_ = ownership_key(kActor.storage_key()).value();
  }

  std::unique_ptr<RuntimeStorage> make_storage(std::shared_ptr<const Bucket> bucket) {
    auto runtime = std::make_unique<RuntimeStorage>(std::move(bucket), clock_);
    EXPECT_TRUE(runtime->with_persistence(PersistenceConfig{}, store_));
    return runtime;
  }

  // The new host's request: host h-2, session s-2.
  static host_leases::HostLeaseRequest request(std::string host = "h-2", std::string session = "s-2",
                                               std::string route = "http://h-2:7101",
                                               std::uint64_t duration_ms = kLeaseMs) {
    return {std::move(host), std::move(session), std::move(route), duration_ms};
  }

  Result<Activation> activate(host_leases::HostLeaseRequest r = request(),
                              std::optional<OwnershipHint> hint = std::nullopt, bool new_actor = false) {
    return run(storage_->register_activation(kActor, kRegion, std::move(hint), new_actor, std::move(r)));
  }

  // Activates the actor for a new host session (h-2, s-2, epoch 1); the
  // record it wrote.
  Ownership activated() {
    auto activation = activate(request(), std::nullopt, true);
    EXPECT_TRUE(activation) << activation.error().to_string();
    return stored();
  }

  // A previous owner's record: host h-1, session s-1, epoch 3.
  static Ownership previous(std::uint64_t expires_at_ms, bool sealed,
                            std::optional<storage::SnapshotRef> base = std::nullopt) {
    Ownership r;
    r.sealed = sealed;
    r.lease = {"h-1", "s-1", "http://h-1:7101", expires_at_ms};
    r.actor = kActor;
    r.epoch = 3;
    r.region = kRegion;
    r.base = std::move(base);
    return r;
  }

  // Writes `r` (with a fresh mutation) over whatever the actor's owner
  // object holds, whatever actor `r` names; the new generation.
  std::int64_t put_record(Ownership& r) {
    auto current = run(file_->get(owner_key_)).value();
    std::optional<std::int64_t> expected;
    if (current) expected = current->generation;
    r.mutation = sys::random_uuid_text();
    EXPECT_EQ(run(file_->compare_and_swap(owner_key_, expected, encode_ownership(r).value())), true);
    return run(file_->get(owner_key_)).value().value().generation;
  }
  std::optional<BucketObject> owner_object() { return run(file_->get(owner_key_)).value(); }
  Ownership stored() { return decode_ownership(owner_object().value().bytes).value(); }
  std::size_t calls(testing::BucketOp op, const std::string& key) const {
    std::size_t n = 0;
    for (const auto& call : faults_->calls()) n += call.op == op && call.key == key;
    return n;
  }

  // Stores the smallest valid snapshot of `stream` at `version`; its reference.
  storage::SnapshotRef put_snapshot(const storage::StateStream& stream, std::uint64_t version,
                                    std::optional<storage::SnapshotRef> parent = std::nullopt) {
    const payload::Bytes bytes = testing::snapshot_bytes(stream, version, std::move(parent));
    storage::SnapshotRef ref = state_log::accept(stream, bytes).value();
    store(ref.object, bytes.view());
    return ref;
  }

  std::shared_ptr<testing::FaultClock> clock_;
  std::shared_ptr<testing::ScriptedSnapshotStore> store_;
  std::unique_ptr<RuntimeStorage> storage_;
  std::string owner_key_;
};

using testing::LogCapture;

}  // namespace ostrel::bucket::runtime
