// The trace sender on manual time, against a scripted control plane whose
// calls can be held at a gate.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "request_traces/sender/sender.hpp"

namespace ostrel::request_traces {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Batch {
  std::vector<RequestTrace> traces;
  std::uint64_t dropped = 0;
};

// Records each batch; a call waits at the gate while it is closed, then
// answers with `answer`.
class ScriptedTraces final : public control_plane::client::ControlPlaneClient {
 public:
  Result<std::uint64_t> token_expiry() const override { return fail("not used"); }
  asio::awaitable<Result<std::optional<bucket::StorageToken>>> refresh_storage_access() override {
    co_return fail("not used");
  }
  Status replace_token(Secret) override { return fail("not used"); }
  asio::awaitable<Status> inventory_changed() override { co_return fail("not used"); }

  asio::awaitable<Status> request_traces(std::vector<RequestTrace> traces, std::uint64_t dropped) override {
    async::CancellationToken gate;
    bool ok;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back({std::move(traces), dropped});
      gate = gate_;
      ok = succeed_;
    }
    changed_.notify_all();
    co_await gate.cancelled();
    if (!ok) co_return fail("control plane refused the batch");
    co_return Status{};
  }

  // Calls from now on wait until open_gate (or their time-out).
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_ = async::CancellationToken();
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_.cancel();
  }
  void fail_calls() {
    std::lock_guard lock(mutex_);
    succeed_ = false;
  }

  // Waits (for the send task, not for time) until `n` batches arrived.
  std::vector<Batch> wait_batches(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.size() >= n; });
    return batches_;
  }
  std::size_t batch_count() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  async::CancellationToken gate_ = [] {
    async::CancellationToken open;
    open.cancel();
    return open;
  }();
  bool succeed_ = true;
};

RequestTrace trace_numbered(int n) {
  RequestTrace trace;
  trace.project_id = "proj";
  trace.request_id = "r" + std::to_string(n);
  trace.actor_name = "counter";
  trace.actor_id = "a1";
  trace.operation = "increment";
  return trace;
}

class TraceSending : public ::testing::Test {
 protected:
  void TearDown() override { cancel_.cancel(); }

  // Starts the sender and lets its first, immediate tick pass on an empty
  // queue: once it waits for the next tick, a timer is armed.
  TraceSender start() {
    auto sender = TraceSender::start(rt_.executor(), client_, cancel_, dropped_);
    rt_.block_on(time_.wait_armed(1));
    return sender;
  }
  void advance(std::chrono::steady_clock::duration d) { rt_.block_on(time_.advance(d)); }
  // Holds the send task in a call of one trace, so the queue fills.
  void stall(const TraceSender& sender) {
    client_->close_gate();
    sender.submit(trace_numbered(0));
    advance(200ms);
    client_->wait_batches(1);
  }

  async::Runtime rt_{{.io_threads = 2}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<ScriptedTraces> client_ = std::make_shared<ScriptedTraces>();
  async::CancellationToken cancel_;
  // The sender's counter, where the tests count traces lost elsewhere.
  DroppedCounter dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  void add_dropped(std::uint64_t n) { saturating_add(*dropped_, n); }
};

TEST_F(TraceSending, AFullQueueCountsTheTraceAsDropped) {
  auto sender = start();
  stall(sender);
  for (int i = 1; i <= 1024; ++i) sender.submit(trace_numbered(i));
  EXPECT_EQ(sender.dropped(), 0u);
  sender.submit(trace_numbered(1025));
  EXPECT_EQ(sender.dropped(), 1u);
}

TEST_F(TraceSending, BatchesOfAtMostSixtyFourInQueueOrder) {
  auto sender = start();
  stall(sender);
  for (int i = 1; i <= 130; ++i) sender.submit(trace_numbered(i));
  client_->open_gate();
  // Ticks missed while the first call was held fire back to back.
  advance(600ms);
  auto batches = client_->wait_batches(4);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[1].traces.size(), 64u);
  EXPECT_EQ(batches[2].traces.size(), 64u);
  EXPECT_EQ(batches[3].traces.size(), 2u);
  EXPECT_EQ(batches[1].traces.front().request_id, "r1");
  EXPECT_EQ(batches[3].traces.back().request_id, "r130");
}

TEST_F(TraceSending, DroppedCountsTravelAlone) {
  auto sender = start();
  add_dropped(5);
  advance(200ms);
  auto batches = client_->wait_batches(1);
  EXPECT_TRUE(batches[0].traces.empty());
  EXPECT_EQ(batches[0].dropped, 5u);
  // A tick that finds nothing sends nothing: the next batch is this trace.
  advance(200ms);
  sender.submit(trace_numbered(1));
  advance(200ms);
  batches = client_->wait_batches(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].traces.size(), 1u);
  EXPECT_EQ(batches[1].dropped, 0u);
}

TEST_F(TraceSending, ATimedOutBatchIsCountedAndReportedNext) {
  auto sender = start();
  client_->close_gate();
  for (int i = 1; i <= 64; ++i) sender.submit(trace_numbered(i));
  add_dropped(10);
  advance(200ms);
  client_->wait_batches(1);
  sender.submit(trace_numbered(65));  // queued meanwhile, sent with the next batch
  advance(3s);
  auto batches = client_->wait_batches(2);
  EXPECT_EQ(batches[0].dropped, 10u);
  EXPECT_EQ(batches[1].dropped, 74u);
  EXPECT_EQ(batches[1].traces.size(), 1u);
}

TEST_F(TraceSending, AFailedBatchSaturatesTheCounter) {
  auto sender = start();
  client_->close_gate();
  client_->fail_calls();
  sender.submit(trace_numbered(1));
  add_dropped(kMax - 10);
  advance(200ms);
  client_->wait_batches(1);
  add_dropped(kMax - 10);  // lost meanwhile
  client_->open_gate();
  advance(3s);
  // The failed batch (1 trace + kMax - 10) lands on kMax - 10: saturated.
  auto batches = client_->wait_batches(2);
  EXPECT_EQ(batches[1].dropped, kMax);
}

TEST_F(TraceSending, CancellationSendsNothing) {
  auto sender = start();
  stall(sender);
  for (int i = 1; i <= 10; ++i) sender.submit(trace_numbered(i));
  cancel_.cancel();
  client_->open_gate();
  advance(10s);
  EXPECT_EQ(client_->batch_count(), 1u);
}

TEST_F(TraceSending, RecordersCompleteTheirTrace) {
  auto sender = start();
  actor::ActorInvocation invocation;
  invocation.request_id = "req-1";
  invocation.actor = {"proj", "chat", "room-1"};
  invocation.method = "onConnect";
  // A JSON string of n bytes in compact form: two quotes around n - 2 letters.
  auto metadata_of = [](std::size_t n) { return nlohmann::json(std::string(n - 2, 'm')); };
  TraceRecorder kept(sender, invocation, RequestKind::websocket, "c1", metadata_of(4096));
  TraceRecorder left_out(sender, invocation, RequestKind::websocket, "c1", metadata_of(4097));
  EXPECT_EQ(kept.trace().metadata, metadata_of(4096));
  EXPECT_FALSE(left_out.trace().metadata);

  request_tracking::RequestObservation observation;
  observation.state_version = 9;
  observation.queue_admitted_at_ms = 0.5;
  observation.started_at_ms = 1700000000000;
  observation.routing_ms = 2;
  observation.duration_ms = 3;
  observation.host_state = request_tracking::HostState::cold;
  observation.outcome = request_tracking::RequestOutcome::failed;
  left_out.record(observation);
  left_out.record(observation);  // a second report adds nothing
  advance(200ms);
  auto batches = client_->wait_batches(1);
  ASSERT_EQ(batches[0].traces.size(), 1u);
  RequestTrace expected;
  expected.state_version = 9;
  expected.project_id = "proj";
  expected.request_id = "req-1";
  expected.actor_name = "chat";
  expected.actor_id = "room-1";
  expected.kind = RequestKind::websocket;
  expected.operation = "onConnect";
  expected.connection_id = "c1";
  expected.started_at_ms = 1700000000000;
  expected.routing_ms = 2;
  expected.duration_ms = 3;
  expected.queue_wait_ms = 0.5;
  expected.host_state = request_tracking::HostState::cold;
  expected.outcome = request_tracking::RequestOutcome::failed;
  EXPECT_EQ(batches[0].traces[0], expected);
  EXPECT_EQ(batches[0].dropped, 0u);
}

}  // namespace
}  // namespace ostrel::request_traces
