#include "sandbox/pool/maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace maintenance_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How one call of a job behaves.
struct Behaviour {
  Clock::duration delay{};          // simulated time the job takes
  std::shared_ptr<testing::Gate> gate;  // then held until opened (or abandoned)
  std::optional<Error> error;
  bool throws = false;              // ends abnormally
  std::vector<PlannedSpare> plan;   // replenish: the planned spares
};

// Jobs that follow a script per job ("replenish", "create", "cleanup",
// "retire"; immediate success once a script is used up) and record each
// call's start as "<job>" ("create:<name>") with its instant.
class ScriptedJobs final : public MaintenanceJobs {
 public:
  explicit ScriptedJobs(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void script(const std::string& job, Behaviour b) {
    std::lock_guard lock(mu_);
    scripts_[job].push_back(std::move(b));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, at] : calls_) out.push_back(name);
    return out;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.first == name;
    return n;
  }
  std::vector<Clock::duration> starts(const std::string& name, Clock::time_point origin) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::duration> out;
    for (const auto& [n, at] : calls_) {
      if (n == name) out.push_back(at - origin);
    }
    return out;
  }
  std::size_t finished(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = finished_.find(name);
    return it == finished_.end() ? 0 : it->second;
  }
  // Waits until `name` has been called `n` times.
  asio::awaitable<void> called(std::string name, std::size_t n) const {
    auto rx = changes_.second;
    for (;;) {
      (void)rx.borrow_and_update();
      if (count(name) >= n) co_return;
      if (!co_await rx.changed()) co_return;
    }
  }

  asio::awaitable<Result<std::vector<PlannedSpare>>> replenish() override {
    Behaviour b = begin("replenish", "replenish");
    co_await behave(b);
    end("replenish");
    if (b.error) co_return fail(*b.error);
    co_return b.plan;
  }
  asio::awaitable<Status> create_spare(PlannedSpare planned) override {
    return run("create", "create:" + planned.name);
  }
  asio::awaitable<Status> remove_stopped() override { return run("cleanup", "cleanup"); }
  asio::awaitable<Status> retire_spares() override { return run("retire", "retire"); }

 private:
  asio::awaitable<Status> run(std::string job, std::string call) {
    Behaviour b = begin(job, call);
    co_await behave(b);
    end(job);
    if (b.throws) throw std::runtime_error(job + " blew up");
    if (b.error) co_return fail(*b.error);
    co_return Status{};
  }
  Behaviour begin(const std::string& job, std::string call) {
    Behaviour b;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(std::move(call), async::now(executor_));
      auto& queue = scripts_[job];
      if (!queue.empty()) {
        b = std::move(queue.front());
        queue.pop_front();
      }
    }
    changes_.first.send_modify([](int& v) { ++v; });
    return b;
  }
  void end(const std::string& job) {
    std::lock_guard lock(mu_);
    ++finished_[job];
  }
  static asio::awaitable<void> behave(const Behaviour& b) {
    if (b.delay > Clock::duration::zero()) co_await async::sleep_for(b.delay);
    if (b.gate) co_await b.gate->wait();
  }

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Behaviour>> scripts_;            // GUARDED_BY(mu_)
  std::vector<std::pair<std::string, Clock::time_point>> calls_;    // GUARDED_BY(mu_)
  std::map<std::string, std::size_t> finished_;                     // GUARDED_BY(mu_)
  std::pair<async::WatchSender<int>, async::WatchReceiver<int>> changes_ = async::watch<int>(0);
};

class MaintenanceLoopTest : public ::testing::Test {
 protected:
  void start() {
    origin_ = now();
    loop_ = async::spawn(rt_.executor(), run_maintenance(jobs_, token_));
  }
  void stop() {
    token_.cancel();
    auto ended = rt_.block_on(loop_.join());
    EXPECT_TRUE(ended) << ended.error().to_string();
  }
  void called(const std::string& name, std::size_t n) { rt_.block_on(jobs_->called(name, n)); }
  Clock::time_point now() { return async::now(rt_.executor()); }
  // Moves time to `origin + at` once the loop is parked: by default on its
  // next replenishment tick (the next whole second), else at `parked`.
  void advance_to(Clock::duration at, std::optional<Clock::duration> parked = std::nullopt) {
    if (!parked) parked = std::chrono::floor<std::chrono::seconds>(now() - origin_) + 1s;
    rt_.block_on(time_.wait_armed_at(origin_ + *parked));
    rt_.block_on(time_.advance(origin_ + at - now()));
  }

  testing::LogCapture logs_;
  async::Runtime rt_{{.io_threads = 1}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<ScriptedJobs> jobs_ = std::make_shared<ScriptedJobs>(rt_.executor());
  async::CancellationToken token_;
  async::TaskHandle<void> loop_;
  Clock::time_point origin_;
};

TEST_F(MaintenanceLoopTest, CancellationWinsOverReadyTimers) {
  token_.cancel();  // both timers are due at once on the first look
  start();
  auto ended = rt_.block_on(loop_.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(jobs_->calls().empty());
}

TEST_F(MaintenanceLoopTest, APassStartsItsCreationsInOrderThenOneRetirement) {
  auto held = std::make_shared<testing::Gate>();
  jobs_->script("replenish", {.plan = {{"k", "img", "z1", "qo-spare-a"}, {"k", "img", "z1", "qo-spare-b"}}});
  jobs_->script("replenish", {.error = Error("database unreachable").context("replenish spare pools")});
  jobs_->script("retire", {.gate = held});
  start();
  called("retire", 1);
  EXPECT_EQ(jobs_->calls(),
            (std::vector<std::string>{"cleanup", "replenish", "create:qo-spare-a", "create:qo-spare-b", "retire"}));

  // The second pass fails and is reported; the first retirement still runs,
  // so no second one starts until it has finished.
  advance_to(1s);
  called("replenish", 2);
  advance_to(2s);
  called("replenish", 3);
  EXPECT_EQ(jobs_->count("retire"), 1u);
  auto reports = logs_.messages("generic spare reconciliation failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "WARN");
  EXPECT_EQ(reports[0]["error"], "replenish spare pools: database unreachable");

  held->open();
  advance_to(3s);
  called("retire", 2);
  EXPECT_EQ(jobs_->count("replenish"), 4u);
  stop();
}

TEST_F(MaintenanceLoopTest, CancellingDuringAPassAbandonsItWithoutStartingItsCreations) {
  auto never = std::make_shared<testing::Gate>();
  jobs_->script("replenish", {.gate = never, .plan = {{"k", "img", "z1", "qo-spare-a"}}});
  start();
  called("replenish", 1);
  stop();
  EXPECT_EQ(jobs_->finished("replenish"), 0u);
  EXPECT_EQ(jobs_->count("create:qo-spare-a"), 0u);
  EXPECT_EQ(jobs_->count("retire"), 0u);
}

// The loop's end comes after every task it started has ended, so nothing a
// task sets going as it unwinds (a pod's deletion) starts after it.
TEST_F(MaintenanceLoopTest, StoppingAbortsTheUnfinishedTasksAndWaitsForThem) {
  auto never = std::make_shared<testing::Gate>();
  jobs_->script("replenish", {.plan = {{"k", "img", "z1", "qo-spare-a"}, {"k", "img", "z1", "qo-spare-b"}}});
  jobs_->script("cleanup", {.gate = never});
  jobs_->script("create", {.gate = never});
  jobs_->script("create", {.gate = never});
  jobs_->script("retire", {.gate = never});
  start();
  called("retire", 1);
  EXPECT_EQ(never.use_count(), 5) << "the four tasks hold the gate";
  stop();
  EXPECT_EQ(never.use_count(), 1) << "a task was still running when the loop ended";
  EXPECT_EQ(jobs_->finished("create") + jobs_->finished("cleanup") + jobs_->finished("retire"), 0u);
}

TEST_F(MaintenanceLoopTest, ACleanupStillRunningAtItsTickIsFollowedAsSoonAsItEnds) {
  auto held = std::make_shared<testing::Gate>();
  jobs_->script("cleanup", {.gate = held, .error = Error("inspect spares")});
  start();
  called("cleanup", 1);
  advance_to(45s);  // the cleanup tick fell due at 30 s, while the first cleanup runs
  rt_.block_on(time_.wait_armed_at(origin_ + 46s));  // the loop is through 45 s
  EXPECT_EQ(jobs_->count("cleanup"), 1u);

  held->open();  // its end is reaped (and reported) first, then the missed tick starts the next
  called("cleanup", 2);
  EXPECT_EQ(jobs_->starts("cleanup", origin_), (std::vector<Clock::duration>{0s, 45s}));
  EXPECT_EQ(logs_.messages("generic spare reconciliation failed").size(), 1u);

  advance_to(60s);  // and the grid is kept
  called("cleanup", 3);
  stop();
}

TEST_F(MaintenanceLoopTest, AbnormallyEndedTasksAreLoggedAndTheirJobsRunAgain) {
  jobs_->script("cleanup", {.throws = true});
  jobs_->script("retire", {.throws = true});
  start();
  called("retire", 1);
  advance_to(1s);
  called("retire", 2);  // the retirement mark was cleared
  advance_to(30s);
  called("cleanup", 2);  // and so was the cleanup mark
  auto stopped = logs_.messages("spare maintenance task stopped");
  ASSERT_EQ(stopped.size(), 2u);
  std::vector<std::string> errors{stopped[0]["error"], stopped[1]["error"]};
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"task failed: cleanup blew up", "task failed: retire blew up"}));
  EXPECT_EQ(stopped[0]["level"], "WARN");
  EXPECT_TRUE(logs_.messages("generic spare reconciliation failed").empty());
  stop();
}

TEST_F(MaintenanceLoopTest, TicksMissedDuringALongPassAreSkipped) {
  jobs_->script("replenish", {.delay = 3500ms});
  start();
  called("replenish", 1);
  advance_to(3500ms, 3500ms);  // the pass ends; one overdue tick is delivered at once
  called("replenish", 2);
  advance_to(4s);
  called("replenish", 3);
  advance_to(5s);
  called("replenish", 4);
  EXPECT_EQ(jobs_->starts("replenish", origin_), (std::vector<Clock::duration>{0s, 3500ms, 4s, 5s}));
  stop();
}

}  // namespace maintenance_test
}  // namespace
}  // namespace ostrel::sandbox::pool
