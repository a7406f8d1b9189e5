// The behaviour every Bucket implementation must show, as a parameterised
// suite. An implementation's test instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(File, BucketContract,
//       ::testing::Values(BucketFactory{"file", [](const std::filesystem::path& scratch) {
//         return std::shared_ptr<bucket::Bucket>(bucket::FileBucket::create(scratch).value());
//       }}),
//       [](const auto& info) { return info.param.name; });
//
// The factory gets a fresh empty scratch directory per test (removed after
// it) and must return an empty bucket. Include this header in exactly one
// source file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "async/runtime.hpp"
#include "bucket/bucket.hpp"

namespace ostrel::bucket::contract {

// One implementation under test. The name ends up in the printed parameter and, through the lambda
// given at instantiation, in the test's own name, so it must be usable there. make runs once per
// test, from SetUp, and a null result fails the test before its body starts.
struct BucketFactory {
  std::string name;
  std::function<std::shared_ptr<Bucket>(const std::filesystem::path& scratch)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it the
// parameter would be shown as a dump of its raw bytes.
inline void PrintTo(const BucketFactory& factory, std::ostream* out) { *out << factory.name; }

inline Bytes text(std::string_view s) { return Bytes::copy_of(s); }

// Drives coroutines on a runtime of its own; the scratch directory lives as
// long as the test.
class BucketContract : public ::testing::TestWithParam<BucketFactory> {
 protected:
  // The process id and a random number keep tests that run at the same time out of each other's
  // directories. A fatal failure here makes GoogleTest skip the test body, so the tests use
  // bucket_ without checking it.
  void SetUp() override {
    std::random_device device;
    scratch_ = std::filesystem::temp_directory_path() /
               ("ostrel-bucket-contract-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(scratch_);
    bucket_ = GetParam().make(scratch_);
    ASSERT_NE(bucket_, nullptr);
  }
  // The fixture gives up its bucket before the directory beneath it goes away. The error_code
  // overload keeps a failed cleanup from throwing out of the teardown.
  void TearDown() override {
    bucket_.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  // Blocks the test thread until the coroutine has finished on runtime_. This is why references to
  // a test's locals may be captured by work passed in here.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  Result<std::optional<BucketObject>> get(const std::string& key) { return run(bucket_->get(key)); }
  Result<std::optional<BucketObject>> range(const std::string& key, std::uint64_t offset, std::uint64_t length) {
    return run(bucket_->range(key, offset, length));
  }
  // There are three outcomes: true when written, false when the expected generation does not hold,
  // and an error when the operation failed. An expected value of nullopt means the object must not
  // exist yet.
  Result<bool> cas(const std::string& key, std::optional<std::int64_t> expected, std::string_view bytes) {
    return run(bucket_->compare_and_swap(key, expected, text(bytes)));
  }
  // Differs from cas in one outcome: a refused write still gives true if the stored bytes equal
  // the offered ones.
  Result<bool> cas_or_match(const std::string& key, std::optional<std::int64_t> expected, std::string_view bytes) {
    return run(compare_and_swap_or_match(bucket_, key, expected, text(bytes)));
  }
  Result<std::vector<std::string>> list(const std::string& prefix) { return run(bucket_->list(prefix)); }
  // The failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller then goes on with 0.
  std::int64_t generation(const std::string& key) {
    auto object = get(key);
    EXPECT_TRUE(object && object->has_value()) << key;
    return object && object->has_value() ? (*object)->generation : 0;
  }

  // Declared before bucket_, so it is destroyed after it: members go in reverse order, and the
  // bucket never outlives the threads that run its work.
  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2, .blocking_threads = 8}};
  std::filesystem::path scratch_;
  std::shared_ptr<Bucket> bucket_;
};

TEST_P(BucketContract, MissingObjectsReadAsNone) {
  auto got = get("ostrel/v3/missing");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(got->has_value());
  // Absence comes before the range check: one byte of a missing object is an empty optional, not
  // the "incomplete object range" error.
  auto ranged = range("ostrel/v3/missing", 0, 1);
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  EXPECT_FALSE(ranged->has_value());
  auto keys = list("");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_P(BucketContract, GenerationGuardsEveryWrite) {
  const std::string key = "ostrel/v3/a/b";
  // Compared with false on purpose. The truth value of a Result only tells success from error, so
  // EXPECT_FALSE would demand an error here rather than a refused write.
  EXPECT_EQ(cas(key, std::int64_t{5}, "x"), false) << "expecting a generation of a missing object";
  ASSERT_EQ(cas(key, std::nullopt, "first"), true);
  auto first = get(key);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->bytes.view(), "first");
  const std::int64_t g1 = (*first)->generation;

  EXPECT_EQ(cas(key, std::nullopt, "again"), false) << "create-only onto an existing object";
  // A generation above the current one must be refused just like an older one, so a check for "not
  // newer than" would fail here.
  EXPECT_EQ(cas(key, g1 + 1000, "stale"), false);
  ASSERT_EQ(cas(key, g1, "second"), true);
  const std::int64_t g2 = generation(key);
  // Only a difference is required, not g1 + 1. Callers of the general interface must treat
  // generations as opaque values.
  EXPECT_NE(g2, g1);
  EXPECT_EQ(cas(key, g1, "third"), false) << "the old generation no longer holds";
  auto now = get(key);
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->bytes.view(), "second");
  EXPECT_EQ((*now)->generation, g2);
}

// A plain create of an existing object is refused even with identical bytes, whereas the matching
// variant reads the object back and decides by its content.
TEST_P(BucketContract, CompareAndSwapOrMatchSettlesByContent) {
  ASSERT_EQ(cas("k/same", std::nullopt, "payload"), true);
  EXPECT_EQ(cas("k/same", std::nullopt, "payload"), false);
  EXPECT_EQ(cas_or_match("k/same", std::nullopt, "payload"), true) << "identical bytes count as written";
  const std::int64_t g = generation("k/same");
  EXPECT_EQ(cas_or_match("k/same", g + 7, "payload"), true) << "the generation found is not examined";
  EXPECT_EQ(generation("k/same"), g) << "a match writes nothing";
  // The stored payload has 7 bytes; these two offers have 8 and 6. Comparing only the shorter
  // length would accept both.
  EXPECT_EQ(cas_or_match("k/same", std::nullopt, "payload!"), false) << "one trailing byte more is no match";
  EXPECT_EQ(cas_or_match("k/same", std::nullopt, "payloa"), false);

  // An empty object exists and matches empty bytes; it must not be confused with a missing one.
  ASSERT_EQ(cas("k/empty", std::nullopt, ""), true);
  EXPECT_EQ(cas_or_match("k/empty", std::nullopt, ""), true);

  EXPECT_EQ(cas_or_match("k/new", std::nullopt, "fresh"), true);
  // With the current generation this is an ordinary replacement, so different bytes are written
  // instead of being compared.
  EXPECT_EQ(cas_or_match("k/new", generation("k/new"), "newer"), true);
  auto got = get("k/new");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->bytes.view(), "newer");
}

// A write after a read of the object it depends on: the judge sees what
// the read found, and a refused judge writes nothing.
TEST_P(BucketContract, AWriteAfterAReadHappensOnlyOnceTheJudgeAgrees) {
  ASSERT_EQ(cas("dep/parent", std::nullopt, "parent bytes"), true);
  ASSERT_EQ(cas("dep/taken", std::nullopt, "child"), true);
  ASSERT_EQ(cas("dep/other", std::nullopt, "other"), true);
  // Each row's result holds either the expected answer or the expected error, and the loop picks
  // its checks by which one it is.
  const struct {
    const char* what;
    std::string read;
    bool refuse;
    std::string key;
    Result<bool> result;
    std::string seen;  // what the judge saw
  } cases[] = {
      {"a present dependency", "dep/parent", false, "dep/child", true, "parent bytes"},
      {"an absent dependency", "dep/absent", false, "dep/child2", true, ""},
      {"a refusal", "dep/parent", true, "dep/refused", fail("refused by the judge"), "parent bytes"},
      {"the same bytes already there", "dep/parent", false, "dep/taken", true, "parent bytes"},
      {"other bytes already there", "dep/parent", false, "dep/other", false, "parent bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string seen;
    // Writing to seen by reference is fine because run returns only after the judge's work is
    // done. A missing dependency is recorded as an empty string.
    Bucket::Judge judge = [&seen, refuse = c.refuse](const std::optional<BucketObject>& found) -> Status {
      seen = found ? std::string(found->bytes.view()) : std::string();
      if (refuse) return fail("refused by the judge");
      return {};
    };
    // Each case is a create-only write of "child". On dep/taken the refused create finds the same
    // bytes and gives true; on dep/other it finds "other" and gives false.
    Result<bool> written = run(compare_and_swap_or_match_after(bucket_, c.read, std::move(judge), c.key,
                                                               std::nullopt, text("child")));
    if (c.result) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*written, *c.result);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), c.result.error().message());
    }
    EXPECT_EQ(seen, c.seen);
    auto stored = get(c.key);
    ASSERT_TRUE(stored);
    // dep/taken and dep/other exist from the start. The remaining keys may exist only if their
    // write succeeded, so dep/refused must still be missing.
    const bool there = c.key == "dep/taken" || c.key == "dep/other" || (c.result && *c.result);
    EXPECT_EQ(stored->has_value(), there);
  }
  auto child = get("dep/child");
  ASSERT_TRUE(child && child->has_value());
  EXPECT_EQ((*child)->bytes.view(), "child");
  EXPECT_EQ(get("dep/other").value()->bytes.view(), "other");
}

TEST_P(BucketContract, RangeReturnsExactBytesOrFails) {
  ASSERT_EQ(cas("r/obj", std::nullopt, "0123456789"), true);
  const std::int64_t g = generation("r/obj");
  struct Case {
    std::uint64_t offset, length;
    const char* want;  // nullptr: "incomplete object range"
  };
  // The object has 10 bytes. 10+0 ends exactly at its end and gives an empty result, 5+6 needs 11
  // bytes and fails, and so do 10+1 and 11+1. A range is never shortened to what is there.
  for (const Case& c : std::vector<Case>{{0, 10, "0123456789"}, {3, 4, "3456"}, {9, 1, "9"}, {10, 0, ""},
                                         {0, 0, ""}, {5, 6, nullptr}, {10, 1, nullptr}, {11, 1, nullptr}}) {
    auto got = range("r/obj", c.offset, c.length);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.offset << "+" << c.length;
      EXPECT_EQ(got.error().message(), "incomplete object range");
    } else {
      ASSERT_TRUE(got && got->has_value()) << c.offset << "+" << c.length;
      EXPECT_EQ((*got)->bytes.view(), c.want);
      // A partial read carries the generation of the whole object, so it can serve as the expected
      // value of a later write.
      EXPECT_EQ((*got)->generation, g);
    }
  }
}

TEST_P(BucketContract, ListFiltersByBytePrefixInOrder) {
  // Stored out of order, so the sorted result cannot come from insertion order.
  for (const char* key : {"p/b", "p/a/c", "p/ab", "q/x", "pa"}) ASSERT_EQ(cas(key, std::nullopt, key), true);
  auto all = list("");
  ASSERT_TRUE(all);
  // The order is that of the bytes of the whole key: '/' is 0x2F and sorts before letters, which
  // puts "p/a/c" before "p/ab" and "p/b" before "pa". Sorting directory by directory can give
  // another order.
  EXPECT_EQ(*all, (std::vector<std::string>{"p/a/c", "p/ab", "p/b", "pa", "q/x"}));
  auto under = list("p/");
  ASSERT_TRUE(under);
  EXPECT_EQ(*under, (std::vector<std::string>{"p/a/c", "p/ab", "p/b"}));
  // The prefix may end inside a path component: "p/a" selects both the object below "p/a/" and its
  // neighbour "p/ab".
  auto partial = list("p/a");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (std::vector<std::string>{"p/a/c", "p/ab"}));
  auto none = list("zzz");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(BucketContract, LargeObjectsRoundTrip) {
  std::string big(300000, '\0');
  // The fixed seed gives the same bytes on each run. They cover the whole byte range, so text
  // handling or stopping at a zero byte would show.
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  ASSERT_EQ(cas("big/obj", std::nullopt, big), true);
  auto got = get("big/obj");
  ASSERT_TRUE(got && got->has_value());
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes twice.
  EXPECT_TRUE((*got)->bytes.view() == big);
  auto part = range("big/obj", 70000, 100000);
  ASSERT_TRUE(part && part->has_value());
  EXPECT_TRUE((*part)->bytes.view() == std::string_view(big).substr(70000, 100000));
}

// Runs `writers` writes of one key at once, each from its own thread.
inline std::vector<Result<bool>> contract_race(async::Runtime& runtime, const std::shared_ptr<Bucket>& bucket,
                                               const std::string& key, std::optional<std::int64_t> expected,
                                               int writers) {
  // Sized before any thread starts, so each thread fills its own element without a lock and
  // nothing is reallocated. The results are read only after the joins.
  std::vector<Result<bool>> results(static_cast<std::size_t>(writers), false);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    // The index is captured by value because the loop changes it. The other captures are
    // references, which stay valid since the function joins the threads before it returns.
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          runtime.block_on(bucket->compare_and_swap(key, expected, text("writer " + std::to_string(i))));
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

TEST_P(BucketContract, ConcurrentWritersOfOneGenerationHaveOneWinner) {
  ASSERT_EQ(cas("race/obj", std::nullopt, "base"), true);
  for (int round = 0; round < 3; ++round) {
    // Read again each round, because the winner of the last round has moved the generation on.
    const std::int64_t g = generation("race/obj");
    std::vector<Result<bool>> results = contract_race(runtime_, bucket_, "race/obj", g, 12);
    int winners = 0;
    for (const auto& r : results) {
      // Losing is an ordinary answer: the other 11 writers must get false, not an error.
      ASSERT_TRUE(r) << r.error().to_string();
      winners += *r ? 1 : 0;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    auto got = get("race/obj");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE((*got)->bytes.view().starts_with("writer "));
  }
  // The same race on absence instead of a generation: of 12 creates only one may report true.
  std::vector<Result<bool>> creators = contract_race(runtime_, bucket_, "race/new", std::nullopt, 12);
  EXPECT_EQ(std::count_if(creators.begin(), creators.end(), [](const auto& r) { return r && *r; }), 1);
}

}  // namespace ostrel::bucket::contract
