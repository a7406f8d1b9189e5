// Hosts racing to register one actor on one directory bucket: in each round
// exactly one wins, with the next owner epoch, whoever it is. The winner's
// lease is left to expire (the shared wall clock moves to its expiry)
// before the next round starts.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "bucket/runtime/activation_fixture.hpp"
#include "support/subprocess.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace race_test {

constexpr int kRounds = 50;
constexpr int kHosts = 4;
constexpr std::uint64_t kRaceLeaseMs = 1000;

const std::set<std::string> kLosses = {"actor activation changed concurrently", "previous owner lease is still active"};

struct Outcomes {
  int wins = 0;
  std::uint64_t winning_epoch = 0;
  std::vector<std::string> losses;
};

// Checks one round: one winner with `epoch`, the rest lost in an expected way.
void expect_round(const Outcomes& round, std::uint64_t epoch, const std::set<std::string>& losses) {
  EXPECT_EQ(round.wins, 1);
  EXPECT_EQ(round.winning_epoch, epoch);
  EXPECT_EQ(round.losses.size(), static_cast<std::size_t>(kHosts - 1));
  for (const std::string& loss : round.losses) EXPECT_TRUE(losses.contains(loss)) << loss;
}

class RaceTest : public ActivationFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool fail_after() const { return GetParam(); }
  // Losers see the reply of their own swap lost too: that error comes back
  // as it is, since their bytes are not the object's.
  std::set<std::string> losses() const {
    std::set<std::string> allowed = kLosses;
    if (fail_after()) allowed.insert("owner write reply lost");
    return allowed;
  }
};

TEST_P(RaceTest, ThreadsRacingForOneActorHaveOneWinnerARound) {
  // Each host has its own bucket handle, runtime storage and threads.
  struct Host {
    std::unique_ptr<async::Runtime> runtime;
    std::unique_ptr<RuntimeStorage> storage;
  };
  std::vector<Host> hosts;
  for (int i = 0; i < kHosts; ++i) {
    std::shared_ptr<const Bucket> bucket = FileBucket::create(dir_).value();
    if (fail_after()) {
      auto faults = std::make_shared<testing::FaultBucket>(bucket);
      faults->inject({.kind = testing::FaultKind::fail_after, .op = testing::BucketOp::compare_and_swap,
                      .prefix = "ostrel/v3/owners/", .message = "owner write reply lost"});
      bucket = faults;
    }
    hosts.push_back({std::make_unique<async::Runtime>(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}),
                     make_storage(bucket)});
  }

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Result<Activation>> results(kHosts, fail("not run"));
    std::latch start(kHosts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHosts; ++i) {
      threads.emplace_back([&, i] {
        const std::string host = "h-" + std::to_string(i);
        const std::string session = "s-" + std::to_string(round) + "-" + std::to_string(i);
        start.arrive_and_wait();
        results[static_cast<std::size_t>(i)] = hosts[static_cast<std::size_t>(i)].runtime->block_on(
            hosts[static_cast<std::size_t>(i)].storage->register_activation(kActor, kRegion, std::nullopt, false,
                                                                            request(host, session, "r", kRaceLeaseMs)));
      });
    }
    for (std::thread& t : threads) t.join();

    Outcomes outcomes;
    for (const auto& result : results) {
      if (result) {
        ++outcomes.wins;
        outcomes.winning_epoch = result->placement.owner_epoch;
      } else {
        outcomes.losses.push_back(result.error().to_string());
      }
    }
    expect_round(outcomes, static_cast<std::uint64_t>(round) + 1, losses());
    EXPECT_EQ(stored().epoch, static_cast<std::uint64_t>(round) + 1);
    if (::testing::Test::HasFailure()) break;
    clock_->advance(kRaceLeaseMs);
  }
}

TEST_P(RaceTest, ProcessesRacingForOneActorHaveOneWinnerARound) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t now_ms = kNow + static_cast<std::uint64_t>(round) * kRaceLeaseMs;
    std::vector<std::unique_ptr<testing::Subprocess>> children;
    for (int i = 0; i < kHosts; ++i) {
      testing::SubprocessOptions options;
      options.argv = {RUNTIME_HELPER, "register", dir_.string(), std::to_string(now_ms), "h-" + std::to_string(i),
                      "s-" + std::to_string(round) + "-" + std::to_string(i)};
      if (fail_after()) options.argv.push_back("fail-after");
      options.env["ASAN_OPTIONS"] = "detect_leaks=0";
      options.stdin_pipe = true;
      children.push_back(std::make_unique<testing::Subprocess>(options));
    }
    // All are set up before any of them reads the record.
    for (auto& child : children) ASSERT_TRUE(child->wait_for_output("ready\n")) << child->err();
    for (auto& child : children) child->write_stdin("go\n");

    Outcomes outcomes;
    for (auto& child : children) {
      ASSERT_EQ(child->wait(), 0) << child->err();
      std::istringstream lines(child->out());
      std::string ready, word, rest;
      lines >> ready >> word;
      std::getline(lines, rest);
      if (word == "won") {
        ++outcomes.wins;
        outcomes.winning_epoch = std::stoull(rest);
      } else {
        ASSERT_EQ(word, "lost") << child->out();
        outcomes.losses.push_back(rest.substr(1));
      }
    }
    expect_round(outcomes, static_cast<std::uint64_t>(round) + 1, losses());
    EXPECT_EQ(stored().epoch, static_cast<std::uint64_t>(round) + 1);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(OwnerWrites, RaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("RepliesLost") : std::string("Plain");
                         });

}  // namespace race_test
}  // namespace
}  // namespace ostrel::bucket::runtime
