// Storage safety with Rapid persistence: harness sessions over the fake
// JSON storage server (owner records, archive bucket) and the fake storage
// gRPC service (two zonal buckets), each fake a process of its own, every
// process started here and stopped by its pid. Each scenario ends with
// I1-I4 and R1-R4 (support/storage_safety.hpp).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bucket/rapid/manifest.hpp"
#include "rapid_scenario.hpp"

namespace ostrel::testing::rapid_scenarios_test {

// Long leases nobody waits out; a successor stands in for the wait with a
// wall clock a lease ahead (as in the directory-bucket scenarios).
const std::vector<std::string> kLease{"--lease", "20000", "--renewal", "200"};
constexpr std::int64_t kLeaseAhead = 21000;
// Small archive batches, so that batches are cut while a scenario runs.
const std::vector<std::string> kBatches{"--batch-bytes", "2048", "--batch-interval", "50"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string ahead(int n) { return std::to_string(n * kLeaseAhead); }


// The epoch and version a session printed on registering.
std::pair<std::uint64_t, std::uint64_t> registration(Subprocess& host) {
  const std::string& out = host.out();
  const std::size_t at = out.starts_with("registered ") ? 0 : out.find("\nregistered ");
  if (at == std::string::npos) return {0, 0};
  std::uint64_t epoch = 0, version = 0;
  std::sscanf(out.c_str() + at, " registered %lu %lu", &epoch, &version);
  return {epoch, version};
}


// The version of the latest acknowledgement a session printed (with
// --print-acks), 0 for none.
std::uint64_t last_acked(Subprocess& host) {
  const std::string& out = host.out();
  const std::size_t at = out.rfind("\nacked ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 7, nullptr, 10);
}

// The happy path: segments rotate while versions are committed, archive
// batches are cut by size and by interval, SIGTERM seals the stream; after
// one sweep no zonal object remains and every segment is closed, replicated
// and cleaned. The next activation loads the sealed head without reading a
// zonal object. The writer runs on simulated time that moves 10 ms a
// version, so a segment's 100 ms rotation age and the batch interval go by
// versions, the same on any machine.
TEST_F(RapidScenario, ACleanFinishSealsTheStreamAndTheNextActivationReadsNoZone) {
  auto host = start("happy", with(kLease, {"--print-acks", "--time-step", "10", "--rotation-age", "100",
                                           "--batch-bytes", "1500", "--batch-interval", "40"}));
  // 120 versions are twelve rotation ages; a swap waits for the next
  // segment's opening and each rotation for the retired worker, so fewer
  // segments than twelve (about ten), but surely three. (Waiting reads the
  // writer's output, which would otherwise fill its pipe and stop it.)
  ASSERT_TRUE(host->wait_for_output("\nacked 120\n", std::chrono::seconds(120))) << host->out() << host->err();
  const auto manifests_now = [this] {
    std::size_t n = 0;
    for (const auto& [name, bytes] : state().archive) n += name.ends_with(".manifest");
    return n;
  };
  ASSERT_GE(manifests_now(), 3u) << "the stream never rotated";
  // While it runs: every acknowledged record so far lies in both zones at
  // one offset (or, for a segment already replicated, in the archive). The
  // log is read before the fakes, the zones before the archive.
  {
    auto logs = read_session_logs(logs_, killed_);
    ASSERT_TRUE(logs) << logs.error().to_string();
    const RapidState running = state();
    const FetchSnapshot unread = [](const std::string&) -> Result<std::optional<std::string>> {
      return fail("not read back");
    };
    for (const Violation& v : check_rapid(*logs, running, {}, unread, {.actor = kActor})) {
      if (v.invariant != "R1") ADD_FAILURE() << v.to_string();
    }
  }
  host->signal(SIGTERM);
  ASSERT_EQ(host->wait(std::chrono::seconds(60)), 0) << host->out() << host->err();
  keep("happy", *host);
  EXPECT_NE(host->out().find("finished ok"), std::string::npos) << host->out();
  EXPECT_NE(host->out().find("\"ack_zones\":2"), std::string::npos);
  EXPECT_NE(host->out().find("Rapid archive batch written"), std::string::npos);
  const std::uint64_t head = last_acked(*host);

  auto before = grpc_->command("counters " + resource(kZones[0]));
  ASSERT_TRUE(before) << before.error().to_string();
  auto next = start("next", with(kLease, {"--versions", "1"}));
  ASSERT_EQ(next->wait(std::chrono::seconds(60)), 0) << next->out() << next->err();
  keep("next", *next);
  EXPECT_GE(registration(*next).second, head);
  // Reads of zone B are not counted in A's counters; A alone shows it.
  auto after = grpc_->command("counters " + resource(kZones[0]));
  ASSERT_TRUE(after) << after.error().to_string();
  const auto reads = [](const std::string& counters) {
    const std::size_t at = counters.find("read_streams=");
    return std::strtoull(counters.c_str() + at + 13, nullptr, 10);
  };
  EXPECT_EQ(reads(*after), reads(*before)) << *before << " then " << *after;
  expect_invariants({.clean_end = true});
}

// One zone refuses to create the first segment's object: the session runs
// in Standard mode, and its successor recovers every acknowledged version.
TEST_F(RapidScenario, AZoneRefusingCreationGivesStandardModeAndLosesNothing) {
  ASSERT_TRUE(grpc_->command("fail " + resource(kZones[1]) + " create 14 1000"));
  auto first = start("standard", with(with(kLease, kBatches), {"--versions", "5"}));
  ASSERT_EQ(first->wait(std::chrono::seconds(60)), 0) << first->out() << first->err();
  keep("standard", *first);
  EXPECT_NE(first->out().find("finished ok"), std::string::npos) << first->out();
  EXPECT_NE(first->out().find("\"ack_zones\":0"), std::string::npos) << first->out();
  EXPECT_EQ(first->out().find("\"ack_zones\":2"), std::string::npos) << first->out();

  auto next = start("next", with(with(kLease, kBatches), {"--versions", "2"}));
  ASSERT_EQ(next->wait(std::chrono::seconds(60)), 0) << next->out() << next->err();
  keep("next", *next);
  EXPECT_EQ(registration(*next), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  expect_invariants();
}

// The WARNs of zone reads that failed during recovery.
std::size_t warnings(const std::string& out) {
  std::size_t n = 0;
  const std::string needle = "Rapid log replica unavailable during read";
  for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

// One zone fails mid-stream (an error, an append applied whose answer is
// lost, a flush that persisted less): that put fails, the host fences, and
// the successor recovers with the zone's reads still failing, losing
// nothing acknowledged (the applied version may come back).
TEST_F(RapidScenario, AZoneFailingMidStreamFencesAndTheSuccessorRecovers) {
  const std::string zone = resource(kZones[1]);
  const std::vector<std::pair<std::string, std::string>> faults{
      {"error", "fail " + zone + " append 14 1"},
      {"answer dropped", "drop-answer " + zone + " 1"},
      {"short persist", "persist-short " + zone + " 7"},
  };
  std::uint64_t head = 0;
  int round = 0;
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    const std::string session = "z" + std::to_string(round);
    auto host = start(session, with(with(kLease, kBatches), {"--wall-offset", ahead(round), "--print-acks"}));
    ASSERT_TRUE(host->wait_for_output("registered ", std::chrono::seconds(60))) << host->err();
    // A successor's one failing read of that zone is one WARN.
    if (round > 0) {
      EXPECT_EQ(warnings(host->out()), 1u) << host->out();
    }
    ASSERT_TRUE(host->wait_for_output("acked " + std::to_string(head + 3) + "\n", std::chrono::seconds(60)))
        << host->out() << host->err();
    ASSERT_TRUE(grpc_->command(fault));
    ASSERT_EQ(host->wait(std::chrono::seconds(60)), 3) << host->out() << host->err();
    keep(session, *host);
    EXPECT_NE(host->out().find("fenced "), std::string::npos) << host->out();
    head = last_acked(*host);
    // The successor's reads of that zone fail once more (one WARN each).
    ASSERT_TRUE(grpc_->command("fail " + zone + " read 14 1"));
    ++round;
  }
  auto last = start("z-last", with(with(kLease, kBatches), {"--wall-offset", ahead(round), "--versions", "1"}));
  ASSERT_EQ(last->wait(std::chrono::seconds(60)), 0) << last->out() << last->err();
  keep("z-last", *last);
  EXPECT_EQ(warnings(last->out()), 1u) << last->out();
  const auto [epoch, version] = registration(*last);
  EXPECT_EQ(epoch, static_cast<std::uint64_t>(round + 1));
  EXPECT_GE(version, head);
  EXPECT_LE(version, head + 1) << "at most the failed put comes back";
  expect_invariants();
}

// A zone lagging: appends held well inside the 10 s bound are acknowledged
// late and the session goes on; an append that stalls past the bound times
// that put out, the host fences, and the successor recovers everything
// acknowledged.
TEST_F(RapidScenario, AZoneLaggingIsWaitedForAndOneStallingPastTheBoundFencesTheHost) {
  const std::string zone = resource(kZones[0]);
  auto host = start("stalled", with(with(kLease, kBatches), {"--print-acks"}));
  ASSERT_TRUE(host->wait_for_output("\nacked 3\n", std::chrono::seconds(60))) << host->out() << host->err();
  ASSERT_TRUE(grpc_->command("delay " + zone + " append 1500 2"));
  ASSERT_TRUE(host->wait_for_output("\nacked " + std::to_string(last_acked(*host) + 4) + "\n",
                                    std::chrono::seconds(60)))
      << host->out() << host->err();
  EXPECT_EQ(host->out().find("fenced "), std::string::npos) << host->out();
  ASSERT_TRUE(grpc_->command("hang " + zone + " append 1"));
  ASSERT_EQ(host->wait(std::chrono::seconds(90)), 3) << host->out() << host->err();
  keep("stalled", *host);
  EXPECT_NE(host->out().find("log operation timed out"), std::string::npos) << host->out();
  const std::uint64_t head = last_acked(*host);
  auto next = start("after-stall", with(with(kLease, kBatches), {"--wall-offset", ahead(1), "--versions", "2"}));
  ASSERT_EQ(next->wait(std::chrono::seconds(60)), 0) << next->out() << next->err();
  keep("after-stall", *next);
  const std::uint64_t recovered = registration(*next).second;
  EXPECT_TRUE(recovered == head || recovered == head + 1) << recovered << " after " << head;
  expect_invariants();
}

// An owner stopped past its lease: the successor recovers, its fenced reads
// taking both zones over; the old host, continued, fails its next put at the
// takeover or at its lease fence and fences itself.
TEST_F(RapidScenario, AStoppedOwnerIsFencedByTheSuccessorsTakeover) {
  auto old_owner = start("stopped", with(with(kLease, kBatches), {"--print-acks"}));
  ASSERT_TRUE(old_owner->wait_for_output("acked 3\n", std::chrono::seconds(60))) << old_owner->err();
  old_owner->signal(SIGSTOP);
  auto successor = start("successor", with(with(kLease, kBatches), {"--wall-offset", ahead(1), "--versions", "3"}));
  ASSERT_EQ(successor->wait(std::chrono::seconds(60)), 0) << successor->out() << successor->err();
  keep("successor", *successor);
  EXPECT_EQ(registration(*successor).first, 2u);
  old_owner->signal(SIGCONT);
  ASSERT_EQ(old_owner->wait(std::chrono::seconds(60)), 3) << old_owner->out() << old_owner->err();
  keep("stopped", *old_owner);
  EXPECT_NE(old_owner->out().find("fenced "), std::string::npos) << old_owner->out();
  expect_invariants();
}

// A crash right after an append reached one zone only: the successor takes
// the longest consistent replica. Then one zone's copy damaged by the fake's
// control: the activation refuses with "divergent log replicas".
TEST_F(RapidScenario, RestoreReconcilesTwoZonesAndRefusesADamagedReplica) {
  const std::string zone = resource(kZones[1]);
  auto host = start("torn", with(with(kLease, kBatches), {"--print-acks"}));
  ASSERT_TRUE(host->wait_for_output("acked 3\n", std::chrono::seconds(60))) << host->err();
  // The next append reaches zone A whole and zone B not at all.
  ASSERT_TRUE(grpc_->command("cut-writes " + zone + " 1"));
  ASSERT_EQ(host->wait(std::chrono::seconds(60)), 3) << host->out() << host->err();
  keep("torn", *host);
  const std::uint64_t head = last_acked(*host);
  auto next = start("longest", with(with(kLease, kBatches), {"--wall-offset", ahead(1), "--versions", "2", "--print-acks"}));
  ASSERT_EQ(next->wait(std::chrono::seconds(60)), 0) << next->out() << next->err();
  keep("longest", *next);
  const std::uint64_t recovered = registration(*next).second;
  EXPECT_TRUE(recovered == head || recovered == head + 1) << recovered << " after " << head;
  expect_invariants();
  ASSERT_FALSE(HasFailure());

  // A writer killed mid-stream leaves live segments; damage one copy.
  auto victim = start("victim", with(with(kLease, kBatches), {"--wall-offset", ahead(2), "--print-acks"}));
  ASSERT_TRUE(victim->wait_for_output("acked " + std::to_string(last_acked(*next) + 3) + "\n",
                                      std::chrono::seconds(60)))
      << victim->err();
  kill("victim", *victim);
  ASSERT_FALSE(HasFailure());
  keep("victim", *victim);
  // The victim's segment (its stream's manifest) in that zone, holding
  // records; earlier sessions' copies may still be there too.
  const std::uint64_t victim_epoch = registration(*victim).first;
  std::string damaged;
  const RapidState before = state();
  for (const auto& [name, bytes] : before.archive) {
    if (!name.ends_with(".manifest")) continue;
    auto manifest = bucket::rapid::decode_manifest(bytes);
    ASSERT_TRUE(manifest) << name;
    if (manifest->stream.owner_epoch != victim_epoch) continue;
    for (const auto& replica : manifest->replicas) {
      auto copy = before.zonal.at(zone).find(replica.object);
      if (replica.bucket == zone && copy != before.zonal.at(zone).end() && copy->second.size() > 100) {
        damaged = replica.object;
      }
    }
  }
  ASSERT_FALSE(damaged.empty());
  ASSERT_TRUE(grpc_->command("damage " + zone + " " + damaged + " 60"));
  auto refused = start("refused", with(kLease, {"--wall-offset", ahead(3), "--versions", "1"}));
  const std::optional<int> status = refused->wait(std::chrono::seconds(60));
  keep("refused", *refused);
  EXPECT_NE(status, 0) << refused->out() << refused->err();
  // The byte lies inside a frame, whose digest then fails: the activation
  // refuses the damaged copy instead of choosing the other one.
  const std::string said = refused->out() + refused->err();
  EXPECT_TRUE(said.find("divergent log replicas") != std::string::npos ||
              said.find("corrupt log record") != std::string::npos)
      << said;
  // The damaged copy is excused from R2 and its refusal is what R3 asks
  // for. R1 held before the damage; after it nobody may choose a copy, so
  // the victim's acknowledgements are not read back here.
  RapidCheckOptions options{.actor = kActor, .damaged = {zone + "/" + damaged}};
  auto logs = read_session_logs(logs_, killed_);
  ASSERT_TRUE(logs) << logs.error().to_string();
  const FetchSnapshot unread = [](const std::string&) -> Result<std::optional<std::string>> {
    return fail("not read back");
  };
  for (const Violation& v : check_rapid(*logs, state(), process_logs_, unread, options)) {
    if (v.invariant != "R1") ADD_FAILURE() << v.to_string();
  }
}


// Writers killed at random points while segments rotate every few hundred
// milliseconds and archive batches are cut by size and interval: during a
// segment's preparation, right after a swap, before a retired worker shut
// down, mid-batch, after "closed" and before "cleaned". Some rounds also
// have the archive bucket answer 503 for a while. Each round's successor
// recovers the killed stream and its sweep finishes what the killed writer
// left; nothing acknowledged is lost. Four shards run side by side.
class KilledRapidWriter : public RapidScenario, public ::testing::WithParamInterface<int> {};

TEST_P(KilledRapidWriter, AKilledWriterLosesNoAcknowledgedSnapshot) {
  std::mt19937_64 random(scenario_seed() + static_cast<std::uint64_t>(GetParam()));
  const int rounds = scenario_rounds(25);
  std::uint64_t head = 0;
  int unavailable_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string rotation = std::to_string(150 + random() % 400);
    const std::string batch_bytes = std::to_string(512 + random() % 4096);
    const std::string session = "k" + std::to_string(round);
    auto host = start(session, with(kLease, {"--wall-offset", ahead(round), "--print-acks", "--rotation-age",
                                             rotation, "--batch-bytes", batch_bytes, "--batch-interval", "30"}));
    // The first acknowledgement follows the registration's whole line.
    ASSERT_TRUE(host->wait_for_output("\nacked ", std::chrono::seconds(60))) << host->out() << host->err();
    const auto [epoch, base] = registration(*host);
    ASSERT_EQ(epoch, static_cast<std::uint64_t>(round + 1));
    ASSERT_GE(base, head) << "round " << round << " recovered below an acknowledged version";
    const std::uint64_t until = base + 1 + random() % 12;
    ASSERT_TRUE(host->wait_for_output("acked " + std::to_string(until) + "\n", std::chrono::seconds(60)))
        << "round " << round << "\n" << host->out() << host->err();
    if (random() % 4 == 0) {
      ++unavailable_rounds;
      ASSERT_TRUE(gcs_->command("fail " + std::to_string(1 + random() % 5) + " 503"));
    }
    // A random instant after that acknowledgement: the writer is somewhere
    // in its next append, a rotation or an archive step.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    kill(session, *host);
    ASSERT_FALSE(HasFailure());
    keep(session, *host);
    head = std::max(head, last_acked(*host));
  }
  auto last = start("k-last", with(with(kLease, kBatches), {"--wall-offset", ahead(rounds), "--versions", "1"}));
  ASSERT_EQ(last->wait(std::chrono::seconds(60)), 0) << last->out() << last->err();
  keep("k-last", *last);
  EXPECT_GE(registration(*last).second, head);
  expect_invariants();
  std::cout << "kill points " << rounds << " (archive unavailable in " << unavailable_rounds
            << "); versions acknowledged " << acknowledged_ << "; acknowledged versions lost "
            << (HasFailure() ? "see failures" : "0") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, KilledRapidWriter, ::testing::Range(0, 4));


}  // namespace ostrel::testing::rapid_scenarios_test
