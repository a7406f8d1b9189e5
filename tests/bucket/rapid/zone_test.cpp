// The append log's bound on network steps, and the owning task handle its
// background work runs under.
#include "bucket/rapid/zone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "support/gate.hpp"
#include "support/memory_zone.hpp"
#include "rapid_test.hpp"
#include "support/settle.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace zone_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::on_manual_time;

// Spills a spool to a temporary file, reports its path, then waits an hour.
asio::awaitable<Result<int>> hold_spool_and_hang(std::shared_ptr<std::string> path) {
  payload::Spool spool;
  // 100 KiB is enough to make the spool spill, which the next check confirms; without a file there
  // would be no path to follow.
  EXPECT_TRUE(spool.write(std::string(100 * 1024, 's')));
  EXPECT_TRUE(spool.spilled());
  *path = spool.temp_path();
  // The spool lives in this coroutine's frame, so its file stays until the coroutine ends or is
  // cancelled and the frame is destroyed.
  co_await async::sleep_for(1h);
  co_return 1;
}

// Runs two operations under the same bound, a zone read that hangs while holding a permit and the
// spool holder above, and looks at them just before the limit and at the limit.
asio::awaitable<void> hanging_operations_time_out(async::ManualTime* time) {
  // The empty optional selects the with_timeout call without a duration, whose limit must turn out
  // to be kLogOperationBound.
  for (const std::optional<async::SteadyClock::duration> bound :
       {std::optional<async::SteadyClock::duration>(250ms), std::optional<async::SteadyClock::duration>()}) {
    const auto limit = bound.value_or(kLogOperationBound);
    SCOPED_TRACE(bound ? "a short bound" : "the default bound");
    // Two permits make the hanging read's share visible: one is left while it hangs, and two again
    // after the timeout.
    async::Semaphore permits(2);
    auto zone = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a", permits);
    auto opened = co_await zone->open("seg");
    RAPID_TEST_REQUIRE(opened)
    zone->inject(testing::ZoneFault{.kind = testing::ZoneFaultKind::hang, .op = testing::ZoneOp::read});

    auto ex = co_await asio::this_coro::executor;
    auto path = std::make_shared<std::string>();
    auto read = async::spawn(ex, bound ? with_timeout(zone->read(opened->replica, true), *bound)
                                       : with_timeout(zone->read(opened->replica, true)));
    auto spooled = async::spawn(ex, bound ? with_timeout(hold_spool_and_hang(path), *bound)
                                          : with_timeout(hold_spool_and_hang(path)));
    // The clock must not move until the fault has caught the read and the spool has reported its
    // path, or the checks below would look at work that has not begun.
    co_await zone->wait_hanging(1);
    co_await testing::settle();
    EXPECT_EQ(zone->permit_holders(), 1u);
    EXPECT_EQ(permits.available(), 1u);
    // An empty path would let the later check that the file is gone pass without proving anything.
    RAPID_TEST_REQUIRE(!(path->empty()))
    EXPECT_TRUE(std::filesystem::exists(*path));

    // With the short bound this moves 249 ms and the next advance the last one, so the cut must
    // fall at 250 ms.
    co_await time->advance(limit - 1ms);
    EXPECT_FALSE(read.is_finished()) << "not before the bound";
    co_await time->advance(1ms);
    // The outer Result tells how the task ended and the inner one is the operation's outcome. A
    // timeout belongs to the inner one, since the task itself ran to its end.
    Result<Result<payload::Bytes>> out = co_await read.join();
    RAPID_TEST_REQUIRE(out)
    RAPID_TEST_REQUIRE(!(*out))
    EXPECT_EQ(out->error().to_string(), "log operation timed out");
    EXPECT_TRUE(out->error().is(ErrorKind::timed_out));
    Result<Result<int>> held = co_await spooled.join();
    RAPID_TEST_REQUIRE(held)
    EXPECT_EQ(held->error().to_string(), "log operation timed out");

    EXPECT_EQ(zone->permit_holders(), 0u) << "the permit went back";
    EXPECT_EQ(permits.available(), 2u);
    EXPECT_EQ(zone->hanging(), 0u);
    EXPECT_FALSE(std::filesystem::exists(*path)) << "the temporary file went with its spool";
    // Neither the deadline timers nor the hour-long sleep may outlive the cut.
    EXPECT_EQ(time->armed(), 0u);
  }
}

TEST(LogTimeout, HangingOperationIsCutOffAndReleasesWhatItHeld) { on_manual_time(hanging_operations_time_out); }

asio::awaitable<Result<int>> answer_after_gate(std::shared_ptr<testing::Gate> gate) {
  co_await gate->wait();
  co_return 42;
}

asio::awaitable<void> open_gate_after(async::SteadyClock::duration d, std::shared_ptr<testing::Gate> gate) {
  co_await async::sleep_for(d);
  gate->open();
}

asio::awaitable<Result<int>> own_error() { co_return fail("zone refused", ErrorKind::unavailable); }

asio::awaitable<void> own_outcomes_win(async::ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  // The gate opens in the very turn the deadline passes (its timer was armed
  // first): the operation's own result is returned.
  auto gate = std::make_shared<testing::Gate>();
  asio::co_spawn(ex, open_gate_after(1s, gate), asio::detached);
  // Lets the gate's sleep arm its timer before with_timeout arms the deadline for the same
  // instant.
  co_await testing::settle();
  auto bounded = async::spawn(ex, with_timeout(answer_after_gate(gate), 1s));
  // Waits for both timers due at now + 1s, the gate's and the deadline's, so that one advance sets
  // off both.
  co_await time->wait_armed_at(time->now() + 1s, 2);
  co_await time->advance(1s);
  Result<Result<int>> out = co_await bounded.join();
  RAPID_TEST_REQUIRE(out)
  EXPECT_EQ(*out, 42);

  Result<int> error = co_await with_timeout(own_error(), 1s);
  EXPECT_EQ(error.error().to_string(), "zone refused") << "an error of the operation is returned unchanged";
  EXPECT_TRUE(error.error().is(ErrorKind::unavailable));

  Result<int> unbounded = co_await with_timeout(own_error(), async::SteadyClock::duration::max());
  EXPECT_EQ(unbounded.error().to_string(), "zone refused") << "a bound past the clock's end is no bound";
  EXPECT_EQ(time->armed(), 0u);
}

TEST(LogTimeout, TheOperationsOwnOutcomeWinsInTheSameTurn) { on_manual_time(own_outcomes_win); }

asio::awaitable<Result<int>> run_until_aborted(std::shared_ptr<bool> saw_abort) {
  try {
    co_await async::sleep_for(1h);
  } catch (const boost::system::system_error&) {
    *saw_abort = true;
    // Rethrown so that the task ends as aborted instead of going on to return 1.
    throw;
  }
  co_return 1;
}

// The value picks the ending: -1 throws, 0 returns an error, and 5 comes back as it is.
asio::awaitable<Result<int>> value_after(async::SteadyClock::duration d, int value) {
  co_await async::sleep_for(d);
  if (value < 0) throw std::runtime_error("worker crashed");
  if (value == 0) co_return fail("worker gave up", ErrorKind::unavailable);
  co_return value;
}

asio::awaitable<void> owned_tasks(async::ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto saw_abort = std::make_shared<bool>(false);
  {
    async::OwnedTask<Result<int>> dropped = async::spawn_owned(ex, run_until_aborted(saw_abort));
    // The task must reach its sleep inside the try block before the scope ends; if it were dropped
    // before it started, nothing would set the flag.
    co_await testing::settle();
  }
  co_await testing::settle();
  EXPECT_TRUE(*saw_abort) << "dropping the handle aborts its task";

  async::OwnedTask<Result<int>> running = async::spawn_owned(ex, value_after(1s, 5));
  co_await testing::settle();
  EXPECT_FALSE(running.poll_ready()) << "a running task has nothing to give";
  EXPECT_FALSE(running.is_finished());
  co_await time->advance(1s);
  auto done = running.poll_ready();
  RAPID_TEST_REQUIRE(done)
  RAPID_TEST_REQUIRE(*done)
  EXPECT_EQ(**done, 5) << "looking earlier took nothing";

  // Three ends a caller tells apart: aborted, failed abnormally, returned an error.
  async::OwnedTask<Result<int>> aborted = async::spawn_owned(ex, run_until_aborted(saw_abort));
  async::OwnedTask<Result<int>> crashed = async::spawn_owned(ex, value_after(1s, -1));
  async::OwnedTask<Result<int>> gave_up = async::spawn_owned(ex, value_after(1s, 0));
  co_await testing::settle();
  Result<Result<int>> abort_end = co_await aborted.abort_and_join();
  co_await time->advance(1s);
  Result<Result<int>> crash_end = co_await crashed.join();
  Result<Result<int>> error_end = co_await gave_up.join();
  // An abort and an exception land in the outer Result, while a returned error leaves the outer
  // one good and sits in the inner one.
  RAPID_TEST_REQUIRE(!(abort_end))
  EXPECT_EQ(abort_end.error().to_string(), "task was aborted");
  RAPID_TEST_REQUIRE(!(crash_end))
  EXPECT_EQ(crash_end.error().to_string(), "task failed: worker crashed");
  RAPID_TEST_REQUIRE(error_end)
  RAPID_TEST_REQUIRE(!(*error_end))
  EXPECT_EQ(error_end->error().to_string(), "worker gave up");
  EXPECT_EQ(time->armed(), 0u);
}

TEST(OwnedLogTask, DropAbortsAndEndsAreToldApart) { on_manual_time(owned_tasks); }

}  // namespace zone_test
}  // namespace
}  // namespace ostrel::bucket::rapid
