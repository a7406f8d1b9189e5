/*
 * Checks the store that keeps snapshots as bucket objects with the version number in their names.
 * A lookup lists a prefix, picks the highest version and then gets that object, so the bucket can
 * change between the two steps. A write to an existing key succeeds if the bytes are the same and
 * is a conflict otherwise. Faults are injected in the bucket wrapper that the store uses, while
 * the fixture lays down its objects underneath that wrapper.
 */
#include "bucket/snapshots/snapshot_store.hpp"
#include "store_fixture.hpp"

namespace ostrel::bucket {
namespace {

using testing::BucketFault;
using testing::BucketOp;
using testing::FaultKind;

// The part after the last slash must be a decimal number followed by exactly .json. A leading plus
// and leading zeros are allowed, so 018446744073709551615 is still the 64-bit maximum, while
// 18446744073709551616 is one too many and gives no version. In 12.json/p the number sits in a
// directory and does not count.
TEST(SnapshotVersion, ReadsTheLastComponent) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* key;
    std::optional<std::uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{{"p/12.json", 12},
                                         {"p/+12.json", 12},
                                         {"p/0012.json", 12},
                                         {"12.json", 12},
                                         {"a/b/0.json", 0},
                                         {"p/18446744073709551615.json", max},
                                         {"p/018446744073709551615.json", max},
                                         {"p/18446744073709551616.json", std::nullopt},
                                         {"p/.json", std::nullopt},
                                         {"p/+.json", std::nullopt},
                                         {"p/-1.json", std::nullopt},
                                         {"p/ 1.json", std::nullopt},
                                         {"p/1.5.json", std::nullopt},
                                         {"p/12.json.checkpoint", std::nullopt},
                                         {"p/12.JSON", std::nullopt},
                                         {"p/", std::nullopt},
                                         {"12.json/p", std::nullopt}}) {
    EXPECT_EQ(version(c.key), c.want) << c.key;
  }
}

// Hides chosen keys from get while list still shows them, as when an object
// vanishes between the two.
class VanishingBucket final : public Bucket {
 public:
  VanishingBucket(std::shared_ptr<const Bucket> inner, std::string hidden)
      : inner_(std::move(inner)), hidden_(std::move(hidden)) {}
  // Answers for the hidden key with a success that holds no object, so the store sees a missing
  // object and not a bucket error.
  asio::awaitable<Result<std::optional<BucketObject>>> get(std::string key) const override {
    if (key == hidden_) co_return std::optional<BucketObject>();
    co_return co_await inner_->get(std::move(key));
  }
  asio::awaitable<Result<std::optional<BucketObject>>> range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) const override {
    co_return co_await inner_->range(std::move(key), offset, length);
  }
  asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                 Bytes bytes) const override {
    co_return co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
  }
  // Leaves the hidden key in the listing, which is what makes the store choose it before finding
  // it gone.
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    co_return co_await inner_->list(std::move(prefix));
  }

 private:
  std::shared_ptr<const Bucket> inner_;
  std::string hidden_;
};

class BucketSnapshotsTest : public StoreFixture {
 protected:
  // The store works through the fault wrapper, so its bucket calls can be counted and made to
  // fail.
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = std::make_shared<BucketSnapshots>(faults_);
  }
  // Gives nullopt both for an empty result and for an error, but reports the error as a test
  // failure first.
  std::optional<std::string> latest_key(const std::string& prefix) {
    auto found = run(store_->latest(prefix));
    EXPECT_TRUE(found) << found.error().to_string();
    if (!found || !*found) return std::nullopt;
    return (*found)->key;
  }
  std::shared_ptr<BucketSnapshots> store_;
};

TEST_F(BucketSnapshotsTest, LatestComparesVersionsAsNumbers) {
  // As text, 10 sorts before 2, so comparing names would choose p/2.json. The checkpoint and the
  // notes have no version and are passed over, and q/99.json lies outside the prefix. Each object
  // holds its own key, so the bytes tell which one was read.
  for (const char* key : {"p/1.json", "p/2.json", "p/10.json", "p/10.json.checkpoint", "p/notes.txt", "q/99.json"}) {
    store(key, key);
  }
  EXPECT_EQ(latest_key("p/"), "p/10.json");
  auto found = run(store_->latest("p/"));
  EXPECT_EQ((*found)->bytes.view(), "p/10.json");
  store("t/05.json", "five");
  store("t/5.json", "also five");
  EXPECT_EQ(latest_key("t/"), "t/5.json") << "of equal versions the one listed later wins";
  store("n/readme", "x");
  EXPECT_EQ(latest_key("n/"), std::nullopt);
  EXPECT_EQ(latest_key("nothing/"), std::nullopt);
}

TEST_F(BucketSnapshotsTest, LatestWhoseObjectVanishedIsNone) {
  store("v/1.json", "one");
  store("v/2.json", "two");
  // The listing still offers version 2 as the highest, so latest settles on it and gets nothing
  // back. Version 1 is readable, but handing it out would present an older state as the latest.
  BucketSnapshots vanishing(std::make_shared<VanishingBucket>(file_, "v/2.json"));
  auto found = run(vanishing.latest("v/"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value()) << "no second choice is tried";
}

TEST_F(BucketSnapshotsTest, PutIsImmutable) {
  EXPECT_TRUE(run(store_->put("s/1.json", Bytes::copy_of("state one"))));
  EXPECT_TRUE(run(store_->put("s/1.json", Bytes::copy_of("state one")))) << "identical bytes count as written";
  auto conflict = run(store_->put("s/1.json", Bytes::copy_of("state two")));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "conflicting immutable snapshot");
  EXPECT_EQ(run(store_->get("s/1.json")).value()->view(), "state one");
  // A key without an object is a success with no value, which callers must tell apart from an
  // error.
  EXPECT_EQ(run(store_->get("s/2.json")).value(), std::nullopt);

  // This key has no earlier bytes that could match, so after the failed write nothing allows the
  // put to count as done.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "bucket down", .times = 1});
  auto failed = run(store_->put("s/3.json", Bytes::copy_of("three")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down") << "bucket errors pass through unchanged";
}

TEST_F(BucketSnapshotsTest, RecoverRewritesTheLatestSnapshot) {
  const StateStream previous{"previous-session", "r/", 3, 2};
  auto none = run(store_->recover(previous));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u) << "nothing written without a versioned key";

  store("r/3.json", "three");
  store("r/4.json", "four");
  auto found = run(store_->recover(previous));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->key, "r/4.json");
  EXPECT_EQ((*found)->bytes.view(), "four");
  // The fixture wrote both objects past the counter, so this one swap is the recovery writing
  // version 4 again. Version 3 is not rewritten.
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 1u);

  // A failed re-put whose read-back finds the bytes still matches.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "write down"});
  EXPECT_TRUE(run(store_->recover(previous)));
  // With the read-back failing too (the first get, latest's own, passes) the
  // error reaches the caller.
  faults_->inject({.kind = FaultKind::delay, .op = BucketOp::get, .times = 1});
  // The delay takes up the first get, so this failure meets the second one, the read-back after
  // the failed write. The caller then sees the error of the read and not that of the write.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::get, .message = "read down"});
  auto failed = run(store_->recover(previous));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "read down");
}

TEST_F(BucketSnapshotsTest, DefaultsOfStartFinishAndRestore) {
  EXPECT_TRUE(run(store_->start(StateStream{"session", "p/", 1, 0})));
  EXPECT_TRUE(run(store_->finish(StateStream{}, std::chrono::steady_clock::now())));
  Chain chain;
  // A first snapshot without a parent, holding one file made by txf(1, 4). Restoring it ends at
  // transaction 4, the file's upper number, with version 1 as the checkpoint.
  std::string first = Chain::encode(Chain::snapshot(1, {Chain::txf(1, 4)}, std::nullopt));
  store(chain.key(1), first);
  auto restored = run(store_->restore(chain.key(1), Bytes::copy_of(first)));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->sqlite.txid, 4u);
  EXPECT_EQ(restored->checkpoint_version, 1u);
}

}  // namespace
}  // namespace ostrel::bucket
