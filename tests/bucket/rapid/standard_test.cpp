// The standard snapshot store: flat names under hierarchical keys, on the
// directory bucket behind the fault injector, and on the fake JSON storage
// server through the Cloud Storage bucket.
#include "bucket/rapid/standard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "bucket/gcs.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/store_fixture.hpp"
#include "google/credentials.hpp"
#include "support/fake_gcs.hpp"
#include "support/forwarding_bucket.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::bucket::rapid::standard {
namespace {
namespace standard_test {

using testing::BucketOp;

// Lists the names a test gives instead of the inner bucket's.
class ScriptedListing final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  // Names are given in the bucket's flat form and stay in force until the next call.
  void set(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    names_ = std::move(names);
  }
  // The prefix argument is ignored, so a test can return names that lie outside it. The lock is
  // never held across a suspension, because the body has no `co_await`, and the caller gets a copy
  // of the names.
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string) const override {
    std::lock_guard lock(mu_);
    co_return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Runs the store over `faults_`, which counts requests and injects errors, with `file_`
// underneath. Tests write and read through `store_` by hierarchical key, and look into `file_`
// when the flat object name itself matters.
class StandardStoreTest : public StoreFixture {
 protected:
  // The base setup runs first because the store is built on the base's `faults_`.
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = std::make_shared<GcsSnapshots>(faults_);
  }
  Status put(const std::string& key, std::string_view bytes) {
    return run(store_->put(key, payload::Bytes::copy_of(bytes)));
  }
  // A missing object and a failed read both return nullopt, but a failed read also fails the test,
  // so the two can't be confused.
  std::optional<std::string> get(const std::string& key) {
    auto got = run(store_->get(key));
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }
  std::string flat(const std::string& key) { return object_name(key).value(); }

  testing::SnapshotChain chain;
  std::shared_ptr<GcsSnapshots> store_;
};

TEST_F(StandardStoreTest, ImmutableObjectsUnderFlatNames) {
  const std::string key = chain.key(3);
  EXPECT_EQ(get(key), std::nullopt) << "never written";

  ASSERT_TRUE(put(key, "first"));
  ASSERT_TRUE(put(key, "first")) << "the same bytes again";
  // Repeating a write is harmless, but different bytes under the same key are a conflict and leave
  // the first ones in place.
  Status other = put(key, "second");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "conflicting immutable checkpoint");
  EXPECT_TRUE(other.error().is(ErrorKind::conflict));
  EXPECT_EQ(get(key), "first");

  auto stored = run(file_->get(flat(key)));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->bytes.view(), "first") << "stored under the key's flat name";
  // Listing the whole bucket shows that the three writes left exactly one object.
  EXPECT_EQ(run(file_->list("")).value(), std::vector<std::string>{flat(key)});
}

TEST_F(StandardStoreTest, ListingTurnsNamesBackIntoKeys) {
  const std::string prefix = chain.prefix();
  const std::string id = "3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
  ASSERT_TRUE(put(chain.key(1), "one"));
  ASSERT_TRUE(put(chain.key(2), "two"));
  // A tilde stands for a slash in flat names, so this key doesn't survive the round trip:
  // `a~b.json` is listed below as `a/b.json`.
  ASSERT_TRUE(put(prefix + "a~b.json", "tilde"));
  // A manifest and a marker of the stream, written as the log writes them.
  const std::string stream_name = flat(prefix);
  store(stream_name + "log~" + id + ".manifest", "{}");
  store(stream_name + "log~" + id + ".closed", "{}");
  // Another stream of the same actor, and another actor.
  testing::SnapshotChain later;
  // Changing the owner epoch alone gives another stream of the same actor, which must stay out of
  // this stream's listing.
  later.owner_epoch = 8;
  ASSERT_TRUE(put(later.key(1), "other stream"));
  testing::SnapshotChain stranger;
  stranger.actor.actor_id = "a2";
  ASSERT_TRUE(put(stranger.key(1), "other actor"));

  auto keys = run(store_->list(prefix));
  ASSERT_TRUE(keys) << keys.error().to_string();
  std::vector<std::string> sorted = *keys;
  // Sorting keeps the test independent of the order in which the bucket lists names.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{prefix + "1.json", prefix + "2.json", prefix + "a/b.json",
                                              prefix + "log/" + id + ".closed", prefix + "log/" + id + ".manifest"}));

  auto latest = run(store_->latest(prefix));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->key, chain.key(2)) << "manifests and markers carry no version";
  EXPECT_EQ((*latest)->bytes.view(), "two");

  auto actor_wide = run(store_->list(storage_paths::snapshots(chain.actor).value()));
  ASSERT_TRUE(actor_wide);
  // Five keys from the first stream plus one from the later epoch make 6.
  EXPECT_EQ(actor_wide->size(), 6u) << "both streams of the actor, no other actor";

  // A prefix with no objects is a success with an empty list, and `latest` answers it with an
  // empty optional, not an error.
  auto empty = run(store_->list(prefix + "nothing/"));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
  auto none = run(store_->latest(prefix + "nothing/"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StandardStoreTest, LatestChoosesTheHighestVersionListedLast) {
  // Only the listing is scripted. Reads are forwarded to `faults_`, so the chosen object is really
  // fetched.
  auto listing = std::make_shared<ScriptedListing>(faults_);
  GcsSnapshots scripted(listing);
  const std::string prefix = chain.prefix();
  const std::string base = flat(prefix);
  // Each object holds its own tail as content, so the bytes returned show which one was read.
  // `99.json` is left out on purpose for the last case.
  for (const char* name : {"3.json", "10.json", "notes.json", "7.json", "+7.json", "0007.json"})
    store(base + name, name);

  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::optional<std::string> chosen;  // the tail of the key, none for no snapshot
  };
  // Versions compare as numbers: 10 beats 3, although "3" sorts after "10" as text. Both `+7` and
  // `0007` parse as 7, and on a tie the later entry wins, hence the swapped pair of cases. When 99
  // is chosen but can't be found, the answer is none, with no fall back to version 3.
  const Case cases[] = {
      {"numeric order, not text order", {"3.json", "10.json", "notes.json"}, "10.json"},
      {"nothing with a version", {"notes.json"}, std::nullopt},
      {"nothing listed", {}, std::nullopt},
      {"equal versions: the one listed last", {"7.json", "+7.json"}, "+7.json"},
      {"equal versions the other way round", {"+7.json", "7.json"}, "7.json"},
      {"leading zeros", {"7.json", "0007.json", "3.json"}, "0007.json"},
      {"the chosen object is gone after the listing", {"3.json", "99.json"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const std::string& tail : c.listed) names.push_back(base + tail);
    listing->set(names);
    auto latest = run(scripted.latest(prefix));
    ASSERT_TRUE(latest) << latest.error().to_string();
    // This stops the test before the optional is dereferenced below if only one side has a value.
    ASSERT_EQ(latest->has_value(), c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ((*latest)->key, prefix + *c.chosen);
      EXPECT_EQ((*latest)->bytes.view(), *c.chosen);
    }
  }

  // One name outside the prefix fails the whole call, even though the other name is valid.
  // `latest` fails the same way, so it doesn't pick from the names that remain.
  listing->set({base + "1.json", "ostrel-v3-snapshots-elsewhere~2.json"});
  auto escaped = run(scripted.list(prefix));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().to_string(), "snapshot list escaped its prefix");
  auto escaped_latest = run(scripted.latest(prefix));
  ASSERT_FALSE(escaped_latest);
  EXPECT_EQ(escaped_latest.error().to_string(), "snapshot list escaped its prefix");
}

TEST_F(StandardStoreTest, InvalidKeysFailBeforeAnyRequest) {
  const std::string actor_prefix = storage_paths::snapshots(chain.actor).value();
  struct Case {
    std::string key;
    std::string error;
  };
  // The first key has the wrong root, the second has an empty part where the actor prefix needs a
  // value, and the third lacks the last character of a valid prefix.
  const Case cases[] = {
      {"ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE/1.json", "invalid snapshot root"},
      {"ostrel/v3/snapshots/ec//Y291bnRlcg/YTE/1.json", "invalid snapshot actor prefix"},
      {actor_prefix.substr(0, actor_prefix.size() - 1), "invalid snapshot actor prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // All four operations check the key in the same way, so each must report the same error.
    const std::vector<std::string> errors = {
        run(store_->get(c.key)).error().to_string(),
        run(store_->put(c.key, payload::Bytes::copy_of("x"))).error().to_string(),
        run(store_->list(c.key)).error().to_string(),
        run(store_->latest(c.key)).error().to_string(),
    };
    for (const std::string& error : errors) EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(faults_->calls().empty()) << "no request reached the bucket";
}

TEST_F(StandardStoreTest, BucketErrorsPassThrough) {
  // No `times` is set, and the fault stays active for both the `list` and the `latest` call below.
  // With no message given, the default text is reported.
  faults_->inject({.kind = testing::FaultKind::fail_before, .op = BucketOp::list});
  faults_->inject({.kind = testing::FaultKind::fail_before, .op = BucketOp::get, .message = "read refused"});
  EXPECT_EQ(run(store_->list(chain.prefix())).error().to_string(), "injected bucket fault");
  // The text is that of the listing fault, not "read refused", so `latest` stops at the failed
  // listing and never gets to a read.
  EXPECT_EQ(run(store_->latest(chain.prefix())).error().to_string(), "injected bucket fault");
  EXPECT_EQ(run(store_->get(chain.key(1))).error().to_string(), "read refused");
}

TEST_F(StandardStoreTest, InterfaceDefaultsWorkThroughThisStore) {
  const storage::StateStream stream = chain.stream();
  const payload::Bytes one = testing::snapshot_bytes(stream, 1);
  // The reference ties snapshot 2 to the key, version and bytes of snapshot 1, which is what lets
  // `restore` find the parent in the store.
  const auto parent = storage::SnapshotRef::make(chain.key(1), 1, "req-1", one.view());
  const payload::Bytes two = testing::snapshot_bytes(stream, 2, parent);
  ASSERT_TRUE(run(store_->put(chain.key(1), one)));
  ASSERT_TRUE(run(store_->put(chain.key(2), two)));

  auto restored = run(store_->restore(chain.key(2), two));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->parents, 1u) << "the parent was read through this store";

  // Counted before the recovery, so that the two writes above don't hide the one that `recover`
  // makes. That write passes because identical bytes are no conflict.
  const std::size_t writes = faults_->count(BucketOp::compare_and_swap);
  auto recovered = run(store_->recover(stream));
  ASSERT_TRUE(recovered && *recovered) << (recovered ? "none" : recovered.error().to_string());
  EXPECT_EQ((*recovered)->key, chain.key(2));
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), writes + 1) << "written again, identical bytes";

  EXPECT_TRUE(run(store_->start(stream)));
  EXPECT_TRUE(run(store_->finish(stream, std::chrono::steady_clock::now())));
}

TEST(StandardStoreOnCloudStorage, SameBehaviourOverTheJsonApi) {
  ostrel::test::FakeGcs fake;
  GcsClientOptions options;
  options.endpoint = fake.origin();
  options.initial_backoff = std::chrono::milliseconds(1);
  options.max_backoff = std::chrono::milliseconds(5);
  // Locals are destroyed in reverse order, so the bucket and the runtime are gone before the fake
  // server is.
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  auto bucket = runtime.block_on(GcsBucket::connect("archive", google::anonymous_credentials(), options));
  ASSERT_TRUE(bucket) << bucket.error().to_string();
  // With one name per page, the three objects below take several requests to list, so a store that
  // stopped after the first page would return too few keys.
  fake.set_page_size(1);
  GcsSnapshots store(*bucket);
  testing::SnapshotChain chain;

  // Version 10 is written neither first nor last, and as text it sorts before 2 and 9, so only a
  // numeric comparison picks it.
  for (std::uint64_t v : {2, 10, 9}) ASSERT_TRUE(runtime.block_on(store.put(chain.key(v), Bytes::copy_of("v" + std::to_string(v)))));
  // The same rule as on the directory bucket: identical bytes are accepted, other bytes conflict,
  // and the server still holds `v10` afterwards.
  ASSERT_TRUE(runtime.block_on(store.put(chain.key(10), Bytes::copy_of("v10"))));
  Status conflict = runtime.block_on(store.put(chain.key(10), Bytes::copy_of("other")));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "conflicting immutable checkpoint");
  EXPECT_EQ(fake.object("archive", object_name(chain.key(10)).value()), "v10");

  auto keys = runtime.block_on(store.list(chain.prefix()));
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(keys->size(), 3u) << "every page followed";
  auto latest = runtime.block_on(store.latest(chain.prefix()));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->key, chain.key(10));
  EXPECT_EQ((*latest)->bytes.view(), "v10");
  // An object that the server doesn't have is a success with an empty optional, not an error.
  auto missing = runtime.block_on(store.get(chain.key(3)));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace standard_test
}  // namespace
}  // namespace ostrel::bucket::rapid::standard
