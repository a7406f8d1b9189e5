// The host run's serving loop and ordered shutdown, over controllable
// watches and tasks on simulated time.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "async/oneshot.hpp"
#include "async/time.hpp"
#include "host/serve.hpp"
#include "support/log_capture.hpp"
#include "support/settle.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The receiver is taken by value so that it lives in the coroutine frame. Destroying the sender
// without sending also ends the wait, with the error "released", which is how the fixtures get rid
// of tasks still pending at the end.
asio::awaitable<Status> held(async::OneshotReceiver<Status> rx) {
  std::optional<Status> value = co_await rx.recv();
  if (!value) co_return fail("released");
  co_return std::move(*value);
}

// The loop's sources, each under the test's control.
struct Controls {
  // The senders are optional so that a test can close a channel with reset() as well as send on
  // it; the loop has a separate outcome for several of the closed channels.
  std::optional<async::WatchSender<bool>> lifecycle, lease;
  std::optional<async::WatchSender<HostActivity>> activity;
  std::optional<async::OneshotSender<Status>> endpoints, executor, process;
  async::CancellationToken shutdown, session;
};

std::string text(const Status& s) { return s ? "clean" : s.error().to_string(); }

// SetUp splits each channel in two: the sending half goes to `c` and the receiving half to
// `sources`. A test acts on `c`, run() starts the loop over `sources`, and `outcome` stays empty
// for as long as the loop is serving. The members are public because free coroutines such as
// idle_rule use them.
class ServeLoop : public ::testing::Test {
 public:
  asio::io_context io;
  // Attached to `io`, so it has to be declared after it: members are initialised in declaration
  // order.
  async::ManualTime& time = async::ManualTime::attach(io);
  Controls c;
  std::optional<ServingSources> sources;
  std::optional<Status> outcome;

  void SetUp() override {
    auto [lifecycle_tx, lifecycle_rx] = async::watch(false);
    auto [lease_tx, lease_rx] = async::watch(false);
    // No operations are running and the activity time is the present, so the idle period starts
    // counting at setup.
    auto [activity_tx, activity_rx] = async::watch(HostActivity{0, async::now(io.get_executor())});
    auto [endpoints_tx, endpoints_rx] = async::oneshot<Status>();
    auto [executor_tx, executor_rx] = async::oneshot<Status>();
    auto [process_tx, process_rx] = async::oneshot<Status>();
    c.lifecycle.emplace(std::move(lifecycle_tx));
    c.lease.emplace(std::move(lease_tx));
    c.activity.emplace(std::move(activity_tx));
    c.endpoints.emplace(std::move(endpoints_tx));
    c.executor.emplace(std::move(executor_tx));
    c.process.emplace(std::move(process_tx));
    auto ex = io.get_executor();
    // The fields are filled by position. Both bool watches have the same type, and so do the
    // status tasks, so a swapped pair would compile and only show up as a wrong outcome. The last
    // value is the idle timeout that idle_rule counts against.
    sources.emplace(ServingSources{std::move(lifecycle_rx),
                             async::spawn(ex, held(std::move(endpoints_rx))),
                             async::spawn(ex, held(std::move(executor_rx))),
                             async::spawn(ex, held(std::move(process_rx))),
                             async::spawn(ex, wait_for_host_stop(c.shutdown, c.session)),
                             std::move(lease_rx),
                             std::move(activity_rx),
                             1000ms});
  }

  // Both references point into the fixture, which therefore has to outlive the coroutine. `out` is
  // written only when the loop has stopped.
  static asio::awaitable<void> loop(ServingSources& sources, std::optional<Status>& out) {
    out = co_await wait_for_stop_condition(sources);
  }

  // Starts the loop, runs `drive` beside it, and returns the outcome.
  std::string run(std::function<asio::awaitable<void>(ServeLoop&)> drive) {
    asio::co_spawn(io, loop(*sources, outcome), asio::detached);
    auto driven = asio::co_spawn(io, drive(*this), asio::use_future);
    // The turns end when `drive` ends, not when the loop stops, so a test can check that it is
    // still serving. Each turn waits at most 10 ms of real time for one handler; simulated time
    // moves only when `drive` advances it. The restart is needed because a context that runs out
    // of work stays stopped.
    for (int i = 0; i < 100000 && driven.wait_for(0s) != std::future_status::ready; ++i) {
      io.restart();
      io.run_one_for(10ms);
    }
    // An exception thrown inside `drive` is rethrown here and fails the test.
    driven.get();
    // The outcome is read before the controls are released, because releasing them closes the
    // watches and would itself stop a loop that is still serving.
    std::string result = outcome ? text(*outcome) : "still serving";
    c = Controls{};  // release whatever still waits
    // The released coroutines need a few rounds to resume and finish, since one that ends can make
    // another ready.
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.poll();
    }
    return result;
  }

  bool serving() const { return !outcome.has_value(); }
  SteadyClock::time_point now() { return async::now(io.get_executor()); }
};

// Used where the change was already made before run(): it only gives the loop time to react,
// without advancing the clock.
asio::awaitable<void> nothing(ServeLoop&) { co_await testing::settle(); }

TEST_F(ServeLoop, EachBranchGivesItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(Controls&)> act;
    std::string expected;
  } cases[] = {
      {"lifecycle stopped", [](Controls& c) { c.lifecycle->send(true); }, "actor activation stopped; host self-fenced"},
      {"lifecycle closed", [](Controls& c) { c.lifecycle.reset(); }, "actor lifecycle tracker stopped"},
      {"endpoints clean", [](Controls& c) { c.endpoints->send(Status{}); }, "clean"},
      {"endpoints failed", [](Controls& c) { c.endpoints->send(fail("accept failed")); },
       "serve actor host network endpoints: accept failed"},
      {"executor clean", [](Controls& c) { c.executor->send(Status{}); }, "clean"},
      {"executor failed", [](Controls& c) { c.executor->send(fail("task was aborted")); },
       "run JavaScript actor executor: task was aborted"},
      {"executor gone with its process",
       [](Controls& c) {
         // Both tasks end together, the executor cleanly and its process with an error. The
         // process error must win, or a killed executor would be reported as "clean".
         c.executor->send(Status{});
         c.process->send(fail("JavaScript actor executor exited with signal: 9 (SIGKILL)"));
       },
       "JavaScript actor executor exited with signal: 9 (SIGKILL)"},
      {"executor exited",
       [](Controls& c) { c.process->send(fail("JavaScript actor executor exited with exit status: 3")); },
       "JavaScript actor executor exited with exit status: 3"},
      {"shutdown", [](Controls& c) { c.shutdown.cancel(); }, "clean"},
      {"session fenced", [](Controls& c) { c.session.cancel(); }, "host session is permanently fenced"},
      {"lease expired", [](Controls& c) { c.lease->send(true); }, "host lease expired; host self-fenced"},
      {"lease watch closed", [](Controls& c) { c.lease.reset(); }, "host lease expired; host self-fenced"},
      {"activity closed", [](Controls& c) { c.activity.reset(); }, "actor activity tracker stopped"},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The test framework sets the fixture up once per test, so each case rebuilds it by hand.
    // Without the reset of `outcome`, a case whose loop never stopped would report the result of
    // the case before it.
    TearDown();
    io.restart();
    outcome.reset();
    SetUp();
    // An operation in progress keeps the idle branch out of the way.
    c.activity->send(HostActivity{1, now()});
    // This comes after the activity is sent, because the "activity closed" case empties that
    // sender. The change is in place before the loop starts, so the loop must also notice what
    // happened before its first wait.
    test.act(c);
    EXPECT_EQ(run(nothing), test.expected);
  }
}

// Each send wakes a watch without giving a reason to stop: the lease has not expired, the
// lifecycle has not stopped and one operation is running. The shutdown at the end proves that the
// loop still reacts afterwards; without it the result would be "still serving".
asio::awaitable<void> renew_then_stop(ServeLoop& t) {
  t.c.lease->send(false);
  t.c.lifecycle->send(false);
  t.c.activity->send(HostActivity{1, t.now()});
  co_await testing::settle();
  EXPECT_TRUE(t.serving());
  t.c.shutdown.cancel();
  co_await testing::settle();
}

TEST_F(ServeLoop, ARenewedLeaseAndOtherChangesKeepItServing) { EXPECT_EQ(run(renew_then_stop), "clean"); }

// With the 1000 ms timeout, the operation starts at 600 ms and ends at 5600, which puts the
// deadline at 6600. The check at 6500 still finds the loop serving. The completion sent then moves
// the deadline to 7500, so it serves at 7400 and has stopped at 7600.
asio::awaitable<void> idle_rule(ServeLoop& t) {
  co_await t.time.advance(600ms);
  EXPECT_TRUE(t.serving());
  // An operation runs far past the idle timeout: no idle stop.
  t.c.activity->send(HostActivity{1, t.now()});
  co_await t.time.advance(5000ms);
  EXPECT_TRUE(t.serving());
  // It ends: the deadline counts from its completion.
  t.c.activity->send(HostActivity{0, t.now()});
  co_await t.time.advance(900ms);
  EXPECT_TRUE(t.serving());
  // Another completion moves the deadline again.
  t.c.activity->send(HostActivity{0, t.now()});
  co_await t.time.advance(900ms);
  EXPECT_TRUE(t.serving());
  // 900 + 200 ms is 1100 ms since the last completion, just past the timeout.
  co_await t.time.advance(200ms);
  EXPECT_FALSE(t.serving());
}

TEST_F(ServeLoop, IdleStopsOnlyWithoutOperationsAndTheDeadlineMovesOnActivity) {
  // An idle stop is a normal end and not an error.
  EXPECT_EQ(run(idle_rule), "clean");
}

TEST_F(ServeLoop, AFencedSessionIsAnErrorEvenWhenTheShutdownCameToo) {
  // The session is fenced for good and the shutdown signal arrives at the
  // same moment: every run ends with the error (exit status 1).
  for (int i = 0; i < 20; ++i) {
    TearDown();
    io.restart();
    outcome.reset();
    SetUp();
    // The shutdown is cancelled first, so a rule that took whichever came first would give
    // "clean". The repeated runs would also expose a choice between the two that varied from run
    // to run.
    c.shutdown.cancel();
    c.session.cancel();
    EXPECT_EQ(run(nothing), "host session is permanently fenced");
  }
}

// ---- Shutdown ------------------------------------------------------------------

struct Recorder {
  // Filled by the fakes in the order they are called, which is what the order check compares.
  std::vector<std::string> steps;
  // What each fake returns. A default Status is a success, so a test sets only the step that
  // should fail.
  Status drain, storage, renewal;
  SteadyClock::duration drain_takes{0};
  SteadyClock::time_point finish_deadline, finish_called_at;
};

// The limit becomes part of the recorded text, as in "drain 5000", so the order check covers its
// value too. The fake does not obey the limit: it sleeps for `drain_takes` whatever it was given.
// The recorder is passed by value to keep it alive while the coroutine is suspended.
asio::awaitable<Status> fake_drain(std::shared_ptr<Recorder> r, SteadyClock::duration limit) {
  r->steps.push_back("drain " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  if (r->drain_takes.count() > 0) co_await async::sleep_for(r->drain_takes);
  co_return r->drain;
}

// The deadline and the time of the call are kept apart: the first shows where the storage limit is
// counted from, the second how much time the earlier steps used.
asio::awaitable<Status> fake_finish(std::shared_ptr<Recorder> r, SteadyClock::time_point deadline) {
  r->steps.push_back("finish storage");
  r->finish_deadline = deadline;
  r->finish_called_at = async::now(co_await asio::this_coro::executor);
  co_return r->storage;
}

asio::awaitable<Status> fake_renewal(std::shared_ptr<Recorder> r) {
  r->steps.push_back("stop renewal");
  co_return r->renewal;
}

// A task that ends when the task token is cancelled.
asio::awaitable<Status> until_cancelled(async::CancellationToken token) {
  co_await token.cancelled();
  co_return Status{};
}

// Runs shut_down_host with fake steps that write to `recorder`, while a second coroutine moves the
// simulated clock. The tests then compare the returned status, the recorded order and times, and
// the captured log lines.
class HostShutdown : public ::testing::Test {
 protected:
  asio::io_context io;
  async::ManualTime& time = async::ManualTime::attach(io);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Copies share one cancelled state: the steps and the tasks get their own, and a test can ask
  // this one whether the shutdown cancelled it.
  async::CancellationToken task_token;
  std::optional<async::OneshotSender<Status>> stuck;  // an endpoint task that ignores the token
  SteadyClock::time_point stopped;

  // The stop and the steps are moved into the coroutine, but `sources` and `out` are locals of
  // run(), which must not return while this is still running.
  static asio::awaitable<void> shut_down(Status stop, ShutdownSteps steps, ServingSources& sources,
                                         std::optional<Status>& out) {
    out = co_await shut_down_host(std::move(stop), std::move(steps), sources);
  }
  // Moves time in 100 ms steps, up to 100 s in all, and stops once the shutdown has a result. A 5
  // s drain followed by a 2 s wait takes about 70 steps.
  static asio::awaitable<void> advance_until(async::ManualTime& time, const std::optional<Status>& out) {
    for (int i = 0; i < 1000 && !out; ++i) co_await time.advance(100ms);
  }

  // Runs the shutdown after `stop`; the endpoint task ignores the token
  // when `endpoint_stuck`.
  Status run(Status stop, bool endpoint_stuck = false) {
    auto ex = io.get_executor();
    auto [stuck_tx, stuck_rx] = async::oneshot<Status>();
    // The sender must be kept in the fixture. If it were destroyed at the end of run()'s setup,
    // the waiting task would end with "released" and would no longer be stuck.
    stuck.emplace(std::move(stuck_tx));
    auto [flag_tx, flag_rx] = async::watch(false);
    auto [activity_tx, activity_rx] = async::watch(HostActivity{});
    // One flag serves as both the lifecycle and the lease watch, and the process and stop tasks
    // are left empty. Even with a stuck endpoint, the executor task still ends at the token.
    ServingSources sources{flag_rx,
                           endpoint_stuck ? async::spawn(ex, held(std::move(stuck_rx)))
                                          : async::spawn(ex, until_cancelled(task_token)),
                           async::spawn(ex, until_cancelled(task_token)),
                           {},
                           {},
                           flag_rx,
                           activity_rx,
                           1000ms};
    // The lambdas hold this shared pointer rather than the fixture, so they keep writing to the
    // same recorder even if the member is replaced.
    auto r = recorder;
    ShutdownSteps steps{"host.v3.cfg.test.h1", [r](SteadyClock::duration limit) { return fake_drain(r, limit); },
                        task_token, [r](SteadyClock::time_point deadline) { return fake_finish(r, deadline); },
                        [r] { return fake_renewal(r); }};
    // Read before the shutdown is started. The clock stands still until advance_until runs, so
    // this is the exact moment of the stop.
    stopped = async::now(ex);
    std::optional<Status> out;
    asio::co_spawn(io, shut_down(std::move(stop), std::move(steps), sources, out), asio::detached);
    asio::co_spawn(io, advance_until(time, out), asio::detached);
    for (int i = 0; i < 100000 && !out; ++i) {
      io.restart();
      io.run_one_for(10ms);
    }
    // Dropping the sender lets a stuck task finish, and the poll then runs what is ready while
    // `sources` and `out` still exist.
    stuck.reset();
    io.restart();
    io.poll();
    return out ? *out : fail("shutdown did not finish");
  }
};

TEST_F(HostShutdown, RunsItsStepsInOrderAndReportsTheReleasedStorage) {
  testing::LogCapture logs;
  Status ended = run(Status{});
  EXPECT_EQ(text(ended), "clean");
  EXPECT_EQ(recorder->steps, (std::vector<std::string>{"drain 5000", "finish storage", "stop renewal"}));
  EXPECT_TRUE(task_token.is_cancelled());
  // The storage deadline is a fixed 28 s from the stop and not from the moment the storage step
  // begins.
  EXPECT_EQ(recorder->finish_deadline, stopped + 28s);
  EXPECT_EQ(recorder->finish_called_at, stopped);  // the tasks ended at the token
  auto done = logs.events("host_shutdown");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["storage_released"], true);
  EXPECT_FALSE(done[0].contains("error"));
  EXPECT_TRUE(done[0]["duration_ms"].is_number());
  auto stopped_line = logs.messages("ostrel host stopped");
  ASSERT_EQ(stopped_line.size(), 1u);
  EXPECT_EQ(stopped_line[0]["host_id"], "host.v3.cfg.test.h1");
}

TEST_F(HostShutdown, ASlowDrainAndAStuckEndpointDoNotStopIt) {
  testing::LogCapture logs;
  recorder->drain_takes = 5s;
  recorder->drain = fail("actor invocations did not drain before shutdown");
  // The failed drain is logged but does not change the result, so a clean stop still ends clean.
  Status ended = run(Status{}, /*endpoint_stuck=*/true);
  EXPECT_EQ(text(ended), "clean");
  auto drain = logs.messages("actor invocations did not drain cleanly");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_EQ(drain[0]["error"], "actor invocations did not drain before shutdown");
  EXPECT_EQ(drain[0]["level"], "ERROR");
  // The stuck endpoint task cost the 2 s limit; the storage deadline still
  // counts from the stop.
  EXPECT_EQ(recorder->finish_called_at, stopped + 5s + 2s);
  // The storage step starts 7 s after the stop, so 21 s of the 28 remain for it.
  EXPECT_EQ(recorder->finish_deadline, stopped + 28s);
  EXPECT_EQ(recorder->steps.back(), "stop renewal");
}

// The first error in the order stop, renewal, storage is returned, although renewal is the last
// step to run. The second case has all three errors and gives the one from the stop; the third has
// no stop error and gives the one from the renewal.
TEST_F(HostShutdown, TheStopErrorComesFirstThenRenewalThenStorage) {
  struct Case {
    Status stop, storage, renewal;
    std::string expected;
    bool released;
  } cases[] = {
      {Status{}, Status{}, Status{}, "clean", true},
      {fail("host lease expired; host self-fenced"), fail("snapshot drain timed out"),
       fail("host lease renewal did not stop within 2000ms"), "host lease expired; host self-fenced", false},
      {Status{}, fail("ownership release timed out"), fail("host lease renewal did not stop within 2000ms"),
       "host lease renewal did not stop within 2000ms", false},
      {Status{}, fail("ownership release timed out"), Status{}, "ownership release timed out", false},
      {fail("actor activity tracker stopped"), Status{}, Status{}, "actor activity tracker stopped", true},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.expected);
    // A new capture for each case, so that exactly one shutdown event can be expected.
    testing::LogCapture logs;
    recorder = std::make_shared<Recorder>();
    recorder->storage = test.storage;
    recorder->renewal = test.renewal;
    // The previous case cancelled the token. Reusing it would end the tasks before the shutdown
    // reached the step that cancels them.
    task_token = async::CancellationToken();
    io.restart();
    EXPECT_EQ(text(run(test.stop)), test.expected);
    auto done = logs.events("host_shutdown");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["storage_released"], test.released);
    // The event's error follows the storage step alone. In the last case the stop error is
    // returned, yet the storage was released and the event carries no error.
    EXPECT_EQ(done[0].contains("error"), !test.released);
  }
}

}  // namespace
}  // namespace ostrel::host::process
