/*
 * Drives a request tracker through its life on a hand-moved clock and checks what comes out of it
 * on two sides: an observation handed to an observer and a timing sent through a one-shot channel.
 * The fixture owns the clock and the recording, and its open() wires both into a new tracker.
 * Tests then advance the clock, record events and close the tracker by finishing or destroying it.
 * The closing tests rest on one rule: the first close fixes the result, and later events leave it
 * unchanged. The last test covers the text and JSON names of the host states and outcomes.
 */
#include "request_tracking/tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/record.hpp"

namespace ostrel::request_tracking {
namespace {

using namespace std::chrono;

// Observations recorded by every observer of one test.
struct Recorded {
  std::vector<RequestObservation> observations;
};

class RecordingObserver final : public RequestObserver {
 public:
  // The pointer is not owned. The Recorded it names must outlive the observer, which the fixture
  // ensures by holding it as a member while trackers are locals of the test body.
  explicit RecordingObserver(Recorded* out) : out_(out) {}
  void record(RequestObservation observation) override { out_->observations.push_back(std::move(observation)); }

 private:
  Recorded* out_;
};

// A monotonic clock that tests move by hand.
struct FakeMonotonic {
  steady_clock::time_point now = steady_clock::time_point(seconds(1000));
  RequestTracker::MonotonicNow source() {
    // The lambda captures this, so a tracker sees later changes to `now`. The clock must therefore
    // stay at its address for as long as the tracker may read it.
    return [this] { return now; };
  }
};

class TrackerTest : public ::testing::Test {
 protected:
  // The 2.5 is the routing time in milliseconds and reappears unchanged as routing_ms in the
  // timing sent. Without an observer the tracker gets a null pointer.
  std::pair<RequestTracker, async::OneshotReceiver<RequestTiming>> open(bool with_observer = true) {
    return RequestTracker::create(clock.now, HostState::cold,
                                  with_observer ? std::make_unique<RecordingObserver>(&recorded) : nullptr, 2.5,
                                  clock.source());
  }
  FakeMonotonic clock;
  Recorded recorded;
};

TEST_F(TrackerTest, DroppedWithoutFinishReportsInterrupted) {
  auto [tracker, timing] = open();
  {
    // Moving into the inner scope makes the destructor run at the closing brace, while `timing`
    // stays alive to be read afterwards.
    RequestTracker owned = std::move(tracker);
    // 12,345 microseconds must come out as 12.345 ms, so a duration cut to whole milliseconds
    // would fail.
    clock.now += microseconds(12'345);
  }
  ASSERT_EQ(recorded.observations.size(), 1u);
  EXPECT_EQ(recorded.observations[0].outcome, RequestOutcome::interrupted);
  EXPECT_DOUBLE_EQ(recorded.observations[0].duration_ms, 12.345);
  auto sent = timing.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_DOUBLE_EQ(sent->duration_ms, 12.345);
  EXPECT_DOUBLE_EQ(sent->routing_ms, 2.5);
  EXPECT_EQ(sent->host_state, HostState::cold);
  // No admission was recorded, so the wait is absent rather than zero.
  EXPECT_FALSE(sent->queue_wait_ms);
}

TEST_F(TrackerTest, ClosesExactlyOnce) {
  auto [tracker, timing] = open();
  clock.now += milliseconds(3);
  tracker.record_queue_admission();
  clock.now += milliseconds(4);
  tracker.record_queue_admission();  // the first admission counts
  tracker.record_phase(Phase::state_decoded);
  clock.now += milliseconds(1);
  tracker.record_phase(Phase::state_decoded);  // a later value replaces
  tracker.set_state_version(9);
  tracker.finish(RequestOutcome::completed);
  // This time passes after the close and must not count: the duration stays 3 + 4 + 1 = 8 ms, not
  // 108.
  clock.now += milliseconds(100);
  tracker.finish(RequestOutcome::failed);
  tracker.record_phase(Phase::state_publication_completed);
  tracker.record_queue_admission();

  ASSERT_EQ(recorded.observations.size(), 1u);
  const auto& seen = tracker.observation();
  EXPECT_EQ(seen.outcome, RequestOutcome::completed);
  EXPECT_DOUBLE_EQ(*seen.queue_admitted_at_ms, 3.0);
  // The first record of this phase came at 7 ms and the second at 8 ms, and the second is kept.
  // Admission works the other way round and keeps 3 ms over 7.
  EXPECT_DOUBLE_EQ(*seen.phases.state_decoded_at_ms, 8.0);
  EXPECT_FALSE(seen.phases.state_publication_completed_at_ms);
  EXPECT_EQ(seen.state_version, 9u);
  EXPECT_DOUBLE_EQ(seen.duration_ms, 8.0);
  EXPECT_EQ(recorded.observations[0].outcome, RequestOutcome::completed);
  auto sent = timing.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_DOUBLE_EQ(*sent->queue_wait_ms, 3.0);
  // The tracker is still in scope here, so the channel is closed by finishing and not by
  // destruction.
  EXPECT_TRUE(timing.is_closed());
}

// Stages add up (a request may pass one twice), survive a move of the
// tracker and stop changing once it closed.
TEST_F(TrackerTest, StagesAddUpUntilTheTrackerCloses) {
  auto [tracker, timing] = open();
  tracker.record_stage(Stage::txf_publication, 1.25);
  tracker.record_stage(Stage::txf_publication, 0.5);
  tracker.record_stage(Stage::snapshot_publication, 2.0);
  RequestTracker moved = std::move(tracker);
  moved.record_stage(Stage::commit_report, 3.0);
  moved.finish(RequestOutcome::completed);
  moved.record_stage(Stage::wal_capture, 9.0);
  ASSERT_EQ(recorded.observations.size(), 1u);
  const StageTimes& stages = recorded.observations[0].stages;
  // 1.25 + 0.5 is exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(stages.txf_publication_ms, 1.75);
  EXPECT_EQ(stages.snapshot_publication_ms, 2.0);
  EXPECT_EQ(stages.commit_report_ms, 3.0);
  EXPECT_FALSE(stages.wal_capture_ms);
  EXPECT_EQ(moved.observation().stages, stages);
}

TEST_F(TrackerTest, ObserverAndTimingAreIndependent) {
  {
    auto [tracker, timing] = open(false);
    tracker.set_state_version(0);  // 0 is no version
    tracker.finish(RequestOutcome::rerouted);
    EXPECT_FALSE(tracker.observation().state_version);
    EXPECT_TRUE(timing.try_recv());
  }
  {
    // The receiver is destroyed before the finish, so the timing has nowhere to go. The observer
    // must still get its record.
    auto [tracker, timing] = open();
    { auto gone = std::move(timing); }
    tracker.finish(RequestOutcome::rejected);
  }
  ASSERT_EQ(recorded.observations.size(), 1u);
  EXPECT_EQ(recorded.observations[0].outcome, RequestOutcome::rejected);
}

TEST_F(TrackerTest, StartedAtIsTheWallClockOfTheStartInstant) {
  // Two wall-clock readings bracket the creation, because the real system clock cannot be fixed by
  // the test.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  clock.now += seconds(2);  // the request arrived two seconds ago
  auto [tracker, timing] = RequestTracker::create(clock.now - seconds(2), HostState::warm, nullptr, 0, clock.source());
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The start lies 2000 ms before the creation, with 1 ms of slack for rounding. With `before` at
  // 10,000 the lowest accepted value is 7,999.
  EXPECT_GE(static_cast<std::int64_t>(tracker.started_at_ms()), before - 2000 - 1);
  EXPECT_LE(static_cast<std::int64_t>(tracker.started_at_ms()), after - 2000 + 1);
}

TEST(HostStateTest, NamesAreCaseSensitive) {
  EXPECT_EQ(parse_host_state("cold").value(), HostState::cold);
  EXPECT_EQ(parse_host_state("warm").value(), HostState::warm);
  EXPECT_EQ(parse_host_state("Cold").error().to_string(), "unknown variant `Cold`, expected `cold` or `warm`");
  // Five variants are listed after "one of", while the two host states are joined by "or". The
  // rejected text is quoted as it was given.
  EXPECT_EQ(parse_request_outcome("lost").error().to_string(),
            "unknown variant `lost`, expected one of `completed`, `failed`, `rejected`, `rerouted`, `interrupted`");
  for (auto outcome : {RequestOutcome::completed, RequestOutcome::failed, RequestOutcome::rejected,
                       RequestOutcome::rerouted, RequestOutcome::interrupted})
    EXPECT_EQ(parse_request_outcome(to_string(outcome)).value(), outcome);
  EXPECT_EQ(to_string(HostState::warm), "warm");

  EXPECT_EQ(json::read<HostState>(R"("warm")").value(), HostState::warm);
  // Reading through JSON must give the same message as parsing the bare name.
  auto cold = json::decode<HostState>(R"("Cold")", json::DefaultReader<HostState>{});
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().message, "unknown variant `Cold`, expected `cold` or `warm`");
  EXPECT_EQ(json::to_json(RequestOutcome::rerouted), R"("rerouted")");
}

}  // namespace
}  // namespace ostrel::request_tracking
