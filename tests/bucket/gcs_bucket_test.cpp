/*
 * Exercises the GCS bucket client over HTTP against a fake server, first through the shared bucket
 * contract and then through tests of its own. Those tests set up faults, tokens or page sizes on
 * the fake, run a client call to its end, and then inspect both the result and the requests the
 * server recorded. They cover conditional writes, retries, paging, resumable uploads, transfer
 * permits, warm-up before credentials exist, TLS and bucket metadata. Tests that involve time
 * limits attach simulated time to the runtime before creating the client.
 */
#include "bucket/gcs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "async/runtime.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket_contract.hpp"
#include "json/text.hpp"
#include "support/fake_gcs.hpp"

namespace ostrel::bucket {
namespace {

using contract::BucketContract;
using contract::BucketFactory;

// Backoff is cut to between 1 and 5 ms so that tests which exhaust the retries stay quick.
GcsClientOptions fast_options(const test::FakeGcs& fake) {
  GcsClientOptions options;
  options.endpoint = fake.origin();
  options.initial_backoff = std::chrono::milliseconds(1);
  options.max_backoff = std::chrono::milliseconds(5);
  options.request_timeout = std::chrono::seconds(20);
  return options;
}

// Built on first use and then kept for the whole process, so state on it, such as the page size,
// carries over between the tests that share it.
test::FakeGcs& shared_fake() {
  static test::FakeGcs fake;
  return fake;
}

// The runtime here lives just for the connect, so the returned bucket has to work on whichever
// runtime later awaits its calls. A failed connect records a test failure and returns null.
std::shared_ptr<GcsBucket> connect_sync(const std::string& bucket, google::CredentialsHandle credentials,
                                        GcsClientOptions options) {
  async::Runtime rt({.io_threads = 1});
  auto made = rt.block_on(GcsBucket::connect(bucket, std::move(credentials), std::move(options)));
  EXPECT_TRUE(made) << made.error().to_string();
  return made ? *made : nullptr;
}

// Every test of the suite gets a bucket of its own on one fake server,
// listing two objects per page so paging runs everywhere.
INSTANTIATE_TEST_SUITE_P(Gcs, BucketContract,
                         ::testing::Values(BucketFactory{"gcs",
                                                         [](const std::filesystem::path& scratch) {
                                                           auto& fake = shared_fake();
                                                           fake.set_page_size(2);
                                                           // The last component of the scratch path becomes the
                                                           // bucket name, which keeps tests apart on the shared
                                                           // server.
                                                           return std::shared_ptr<Bucket>(connect_sync(
                                                               scratch.filename().string(),
                                                               google::anonymous_credentials(), fast_options(fake)));
                                                         }}),
                         [](const auto& info) { return info.param.name; });

class GcsBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = connect_sync("bkt", google::static_token_credentials(Secret("tok-1")), fast_options(fake_));
    // A fatal failure here makes the test body be skipped, so the tests may dereference bucket_
    // without checking it.
    ASSERT_NE(bucket_, nullptr);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread until the work ends, so calls made through it cannot overlap; a
    // test that needs two at once has to spawn one.
    return rt_.block_on(std::move(work));
  }
  // An expected value of nullopt means the object must not exist yet; a number means its current
  // generation must be that one.
  Result<bool> cas(const std::string& key, std::optional<std::int64_t> expected, std::string_view bytes) {
    return run(bucket_->compare_and_swap(key, expected, Bytes::copy_of(bytes)));
  }

  // Members are destroyed in reverse order: the bucket first, then the runtime, and the server
  // last.
  test::FakeGcs fake_;
  async::Runtime rt_{{.io_threads = 2}};
  std::shared_ptr<GcsBucket> bucket_;
};

TEST_F(GcsBucketTest, RequestsUseTheDocumentedShapes) {
  // Comparing the Result itself with a bool fails on an error as well as on the opposite answer.
  ASSERT_EQ(cas("a/b c", std::nullopt, "v1"), true);
  ASSERT_EQ(cas("a/b c", std::nullopt, "v2"), false);
  auto g = fake_.generation("bkt", "a/b c");
  ASSERT_TRUE(g);
  ASSERT_EQ(cas("a/b c", *g, "v2"), true);
  ASSERT_TRUE(run(bucket_->get("a/b c")));
  // The four requests are the create, the refused second create, the overwrite and the read.
  // Looking up the generation on the fake adds none.
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  // "Must not exist" is sent as generation 0, and the slash in the object name is escaped so that
  // it cannot split the path.
  EXPECT_EQ(seen[0].target, "/upload/storage/v1/b/bkt/o?uploadType=media&name=a%2Fb%20c&ifGenerationMatch=0");
  EXPECT_EQ(seen[2].target, "/upload/storage/v1/b/bkt/o?uploadType=media&name=a%2Fb%20c&ifGenerationMatch=" +
                                std::to_string(*g));
  EXPECT_EQ(seen[3].target, "/storage/v1/b/bkt/o/a%2Fb%20c?alt=media");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer tok-1");
  EXPECT_EQ(bucket_->name(), "projects/_/buckets/bkt");
}

TEST_F(GcsBucketTest, AbsentObjectsKeepTheConnection) {
  for (int i = 0; i < 4; ++i) {
    auto missing = run(bucket_->get("absent-" + std::to_string(i)));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
  // Expecting a generation of an object that does not exist is a lost swap, so it answers false
  // rather than an error.
  auto failed = run(bucket_->compare_and_swap("absent-0", 12345, Bytes::copy_of("x")));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // Four reads and one write shared a single connection, so a negative answer must leave it fit
  // for reuse.
  EXPECT_EQ(fake_.server().connections_accepted(), 1u);
}

TEST_F(GcsBucketTest, TransientFailuresAreRetriedAndALostReplySettlesByContent) {
  // The first two attempts get a 503 and the third succeeds, which the caller sees as one plain
  // success.
  fake_.fail_next(2, 503);
  ASSERT_EQ(cas("k", std::nullopt, "first"), true);
  const auto g = *fake_.generation("bkt", "k");
  // The write lands but its answer is lost: the retry meets its own write
  // as a failed precondition, and the read-back settles it.
  fake_.drop_after_next_write();
  auto settled = run(compare_and_swap_or_match(bucket_, "k", g, Bytes::copy_of("second")));
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_TRUE(*settled);
  EXPECT_EQ(fake_.object("bkt", "k"), "second");
  // One write for "first" and one for "second": the retry after the lost reply was refused and did
  // not write again.
  EXPECT_EQ(fake_.writes_applied(), 2u);
}

TEST_F(GcsBucketTest, FinalErrorsAreReportedWithTheirStatusAndNoSecrets) {
  fake_.require_token("bkt", "other-token");
  auto read = run(bucket_->get("x"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().upstream_status(), 401);
  // The message carries method, URL and status; the next check makes sure the bearer token is not
  // in it.
  EXPECT_EQ(read.error().to_string(), "GET " + fake_.origin() + "/storage/v1/b/bkt/o/x answered HTTP 401");
  EXPECT_EQ(read.error().to_string().find("tok-1"), std::string::npos);
  // The right token is restored first, so that the next failure comes from the 503 answers and not
  // from another 401.
  fake_.require_token("bkt", "tok-1");
  // Ten failures outlast the client's attempts, so the last status reaches the caller.
  fake_.fail_next(10, 503);
  auto exhausted = run(bucket_->list(""));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().upstream_status(), 503);
}

TEST_F(GcsBucketTest, ListingFollowsPagesAndKeepsFullNames) {
  // Five matching keys at two per page need three pages (2, 2 and 1); "other" must not show up.
  fake_.set_page_size(2);
  for (const char* key : {"dir/a", "dir/b", "dir/c", "dir/d", "dir/e", "other"}) fake_.put("bkt", key, key);
  auto keys = run(bucket_->list("dir/"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"dir/a", "dir/b", "dir/c", "dir/d", "dir/e"}));
  fake_.fail_next(1, 500);  // a failing page is retried, never half-returned
  auto again = run(bucket_->list("dir/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
}

TEST_F(GcsBucketTest, LargeUploadsAreResumable) {
  GcsClientOptions options = fast_options(fake_);
  // 700001 bytes exceed the threshold. Split at 262144 bytes, that is two full chunks and a last
  // one of 175713, so both full and partial chunks are covered.
  options.resumable_threshold = 300000;
  options.resumable_chunk = 262144;
  auto bucket = connect_sync("bkt", google::anonymous_credentials(), options);
  std::string big(700001, 'z');
  // Changing every 97th byte makes the chunks differ, so one that is lost, repeated or out of
  // place alters the content.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(run(bucket->compare_and_swap("big", std::nullopt, Bytes::copy_of(big))), true);
  EXPECT_EQ(fake_.object("bkt", "big"), big);
  // The precondition fails at initiation.
  EXPECT_EQ(run(bucket->compare_and_swap("big", std::nullopt, Bytes::copy_of(big))), false);
  auto got = run(bucket->get("big"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->bytes.view() == big);
  EXPECT_NE((*got)->bytes.file_path(), nullptr);  // spilled out of memory
}

TEST_F(GcsBucketTest, LargeTransfersShareTwoPermitsAcrossBuckets) {
  // The copied clients share one permit pool, so permits taken here also count against a bucket
  // built from them.
  auto clients = bucket_->clients();
  auto second = GcsBucket::with_clients("bkt2", clients);
  ASSERT_TRUE(second);
  EXPECT_FALSE(GcsBucket::with_clients("a/b", clients));
  // Hold both permits, as two large transfers would.
  auto p1 = run(clients.permits->acquire());
  auto p2 = run(clients.permits->acquire());
  // 65536 bytes take no permit; a small read passes.
  ASSERT_EQ(run((*second)->compare_and_swap("edge", std::nullopt, Bytes::copy_of(std::string(65536, 'e')))), true);
  // Spawned rather than run, because this write is one byte over the limit and blocks until a
  // permit is free.
  auto waiting = asio::co_spawn(rt_.executor(),
                                (*second)->compare_and_swap("large", std::nullopt,
                                                            Bytes::copy_of(std::string(65537, 'l'))),
                                asio::use_future);
  while (clients.permits->waiting() == 0) std::this_thread::yield();
  // The large write is now queued; a ten-byte read must still finish, and the object must not
  // exist yet.
  auto small = run((*second)->range("edge", 0, 10));
  ASSERT_TRUE(small && small->has_value());
  EXPECT_FALSE(fake_.object("bkt2", "large"));
  // One freed permit is enough for the queued write. It gives the permit back when done while p2
  // stays held, hence one available at the end.
  p1.release();
  auto written = waiting.get();
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(clients.permits->available(), 1u);
}

TEST(GcsNames, BucketNameRules) {
  EXPECT_EQ(bucket_name("Bucket With Spaces"), "projects/_/buckets/Bucket With Spaces");
  // A slash would end the bucket segment of the resource name, so it is refused even as the last
  // character.
  for (std::string bad : {std::string(), std::string("a/b"), std::string(39, 'x') + "/"}) {
    auto name = bucket_name(bad);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error().message(), "invalid storage bucket");
  }
}

TEST(WarmGcsTest, PendingThenBoundCredentials) {
  test::FakeGcs fake;
  async::Runtime rt({.io_threads = 1});
  // On simulated time the warm-up's limit never cuts the read short, however
  // slowly a loaded machine serves it.
  async::ManualTime::attach(rt.context());
  auto warm = rt.block_on(WarmGcs::create(fast_options(fake)));
  ASSERT_TRUE(warm) << warm.error().to_string();
  // The warm-up read went out without credentials.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  // This object was never stored on the fake, so creation succeeds without the read finding
  // anything.
  EXPECT_EQ(seen[0].target, "/storage/v1/b/ostrel-warmup/o/connection?alt=media");
  EXPECT_EQ(seen[0].authorization, "");
  auto pending = warm->clients().storage->credentials();
  EXPECT_EQ(pending->debug_text(), "PendingCredentials");
  auto h1 = rt.block_on(pending->headers());
  auto h2 = rt.block_on(pending->headers());
  ASSERT_TRUE(h1 && h2);
  EXPECT_TRUE(h1->headers.empty());
  // Differing tags keep a caller that compares them from taking the second answer for an unchanged
  // one.
  EXPECT_NE(h1->entity_tag, h2->entity_tag);

  auto invalid = WarmGcs::bind(*warm, "", google::static_token_credentials(Secret("x")));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid storage bucket");
  // The refused bind above did not use up the single assignment, so this one still succeeds; the
  // next is refused even for the same bucket.
  auto bound = WarmGcs::bind(*warm, "bkt", google::static_token_credentials(Secret("host-token")));
  ASSERT_TRUE(bound);
  fake.require_token("bkt", "host-token");
  ASSERT_EQ(rt.block_on((*bound)->compare_and_swap("k", std::nullopt, Bytes::copy_of("v"))), true);
  auto again = WarmGcs::bind(*warm, "bkt", google::static_token_credentials(Secret("y")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "storage already assigned");
  EXPECT_EQ(fake.requests().back().authorization, "Bearer host-token");
  EXPECT_EQ(rt.block_on(pending->universe_domain()), "googleapis.com");
}

TEST(WarmGcsTest, WarmUpGivesUpAfterItsLimit) {
  test::FakeGcs fake;
  async::Runtime rt({.io_threads = 1});
  // The limit runs on simulated time; the slow answer would take 3 s of real time.
  async::ManualTime& time = async::ManualTime::attach(rt.context());
  auto warm = rt.block_on(WarmGcs::create(fast_options(fake)));
  ASSERT_TRUE(warm);
  // Set after create has done its own warm-up read, so the delay falls on the request made by
  // warm().
  fake.delay_next(std::chrono::milliseconds(3000));
  auto warming = async::spawn(rt.executor(), warm->warm());
  rt.block_on(time.advance(WarmGcs::kWarmLimit));
  EXPECT_TRUE(rt.block_on(warming.join()).has_value()) << "the warm-up read is abandoned at its limit";
}

TEST(GcsTls, BucketOverVerifiedHttps) {
  const auto& ca = test::TestCa::shared();
  test::FakeGcs fake(ca.server);
  async::Runtime rt({.io_threads = 1});  // outlives the clients' connections
  ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
  // SSL_CERT_FILE is set just around the connect, so the requests below depend on the trust loaded
  // at that point.
  auto bucket = connect_sync("secure", google::anonymous_credentials(), fast_options(fake));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(rt.block_on(bucket->compare_and_swap("k", std::nullopt, Bytes::copy_of("v"))), true);
  auto got = rt.block_on(bucket->get("k"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->bytes.view(), "v");
}

TEST_F(GcsBucketTest, BucketMetadataReadsClassPlacementAndLifecycle) {
  // Without metadata of its own, the fake answers a Standard multi-region
  // bucket: no custom placement, no lifecycle.
  auto plain = run(bucket_->metadata());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, (BucketMetadata{"STANDARD", std::nullopt, std::nullopt}));
  EXPECT_EQ(fake_.requests().back().target, "/storage/v1/b/bkt");
  EXPECT_EQ(fake_.requests().back().authorization, "Bearer tok-1");

  fake_.set_bucket_metadata("bkt", json::parse_value(R"({"storageClass":"RAPID","location":"US-CENTRAL1",
        "customPlacementConfig":{"dataLocations":["US-CENTRAL1-A"]},
        "lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":3,"matchesPrefix":["tmp/"]}},
                             {"action":{"type":"SetStorageClass","storageClass":"NEARLINE"}}]}})"));
  auto rapid = run(bucket_->metadata());
  ASSERT_TRUE(rapid) << rapid.error().to_string();
  EXPECT_EQ(rapid->storage_class, "RAPID");
  EXPECT_EQ(rapid->data_locations, (std::vector<std::string>{"US-CENTRAL1-A"}));
  ASSERT_TRUE(rapid->lifecycle_rules);
  // Of a rule's condition only the prefixes are kept here, not the age; a rule without a condition
  // has nullopt instead of an empty one.
  EXPECT_EQ(*rapid->lifecycle_rules,
            (std::vector<LifecycleRule>{{"Delete", LifecycleCondition{std::vector<std::string>{"tmp/"}}},
                                        {"SetStorageClass", std::nullopt}}));

  // Null metadata makes the fake answer 404, unlike a bucket whose metadata was never set, which
  // gets the Standard default.
  fake_.set_bucket_metadata("bkt", nullptr);
  auto missing = run(bucket_->metadata());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().upstream_status(), 404);
}

TEST(GcsBucketMetadata, AnswersOfAnotherShapeAreRefused) {
  // A section that is present but empty gives an empty list, whereas an absent one gives nullopt,
  // as in the plain bucket above.
  EXPECT_EQ(parse_bucket_metadata(R"({"lifecycle":{}})")->lifecycle_rules, std::vector<LifecycleRule>{});
  EXPECT_EQ(parse_bucket_metadata(R"({"customPlacementConfig":{}})")->data_locations, std::vector<std::string>{});
  // Each message names the full path of the offending member, and one bad member refuses the whole
  // answer.
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "bucket metadata is not a JSON object"},
      {R"({"storageClass":7})", "bucket metadata member storageClass is not a string"},
      {R"({"customPlacementConfig":{"dataLocations":"US"}})",
       "bucket metadata member customPlacementConfig.dataLocations is not a list"},
      {R"({"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"matchesPrefix":[1]}}]}})",
       "bucket metadata member lifecycle.rule.condition.matchesPrefix holds a non-string"},
      {R"({"lifecycle":{"rule":{}}})", "bucket metadata member lifecycle.rule is not a list"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_bucket_metadata(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(), message);
  }
}

}  // namespace
}  // namespace ostrel::bucket
