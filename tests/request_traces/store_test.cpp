/*
 * Tests how the trace store turns one append into persistence calls, an error log and a change
 * notification. Test bodies are coroutines on a single-threaded io_context, and the store writes
 * to a fake that lists its calls and can fail, throw or hold them. An append with events needs a
 * permit, then stores the events, then adds a dropped count above zero, then notifies; a returned
 * append error is logged and recorded as a flag instead. Most cases run twice, with the fake
 * keeping the data itself and with SQLite behind it, so the expectations must hold for both.
 */
#include "request_traces/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "core/log.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "support/gate.hpp"
#include "support/settle.hpp"

namespace ostrel::request_traces {
namespace {
namespace store_test {

namespace asio = boost::asio;
using persistence::TraceStatus;

// ASSERT_* returns, which a coroutine cannot: this ends the coroutine instead.
#define CO_REQUIRE(...)                              \
  if (!static_cast<bool>(__VA_ARGS__)) {             \
    ADD_FAILURE() << "required: " #__VA_ARGS__;      \
    co_return;                                       \
  }

// A persistence that records every call, keeps statuses by the rules every
// implementation follows (or hands them and the events to `inner`, a real
// persistence), and fails or holds appends on request.
class RecordingPersistence final : public persistence::TracePersistence {
 public:
  // Without `inner` the fake keeps statuses itself and answers the event reads with an error.
  explicit RecordingPersistence(std::shared_ptr<persistence::TracePersistence> inner = nullptr)
      : inner(std::move(inner)) {}

  // Not passed on to `inner`: the SQLite persistence prepares itself on first use.
  asio::awaitable<Status> initialize() override {
    calls.push_back("initialize");
    if (initialize_error) co_return fail(*initialize_error);
    co_return Status{};
  }
  asio::awaitable<Status> record_status(std::string project_id, std::uint64_t dropped, bool failed) override {
    // Noted before the error check, so `calls` lists failed attempts as well.
    calls.push_back("record_status " + project_id + " " + std::to_string(dropped) + (failed ? " failed" : ""));
    if (status_error) co_return fail(*status_error);
    if (inner) co_return co_await inner->record_status(project_id, dropped, failed);
    TraceStatus& s = statuses[project_id];
    // The new count is clamped before the addition because unsigned sums wrap: without the inner
    // min, 5 plus 2^64 - 1 would give 4.
    s.dropped = std::min(persistence::kMaxDroppedTraces, s.dropped + std::min(dropped, persistence::kMaxDroppedTraces));
    // Once set, the flag stays; a later successful write does not clear it.
    s.persistence_failed = s.persistence_failed || failed;
    co_return Status{};
  }
  // Leaves no entry in `calls` and ignores `status_error`, so tests can look at the status at any
  // point without disturbing what they check. An unknown project reads as the default status and
  // is not added to the map.
  asio::awaitable<Result<TraceStatus>> status(std::string project_id) override {
    if (inner) co_return co_await inner->status(project_id);
    auto it = statuses.find(project_id);
    co_return it == statuses.end() ? TraceStatus{} : it->second;
  }
  asio::awaitable<Status> append(std::vector<TraceEvent> events) override {
    calls.push_back("append " + std::to_string(events.size()));
    // Counts the calls waiting at the gate. The throw and error switches are read only after the
    // gate, and the count is lowered before them, so a failing append does not leave it raised.
    ++appends_in_progress;
    if (hold_appends) co_await hold.wait();
    --appends_in_progress;
    if (append_throws) throw std::runtime_error("disk on fire");
    if (append_error) co_return fail(*append_error);
    if (inner) {
      // The events are copied here, since they are still needed for `stored` below.
      Status appended = co_await inner->append(events);
      if (!appended) co_return appended;
    }
    // Reached only on success, so `stored` holds no event of a failed append.
    for (auto& e : events) stored.push_back(std::move(e));
    co_return Status{};
  }
  // Reads only the inner persistence answers.
  asio::awaitable<Result<persistence::cursor::TracePage>> history(std::string project_id,
                                                                  history::HistoryQuery query) override {
    if (!inner) co_return no_events();
    co_return co_await inner->history(std::move(project_id), std::move(query));
  }
  asio::awaitable<Result<metrics::OverviewMetrics>> metrics(std::string project_id, metrics::TimeRange range) override {
    if (!inner) co_return no_events();
    co_return co_await inner->metrics(std::move(project_id), range);
  }
  asio::awaitable<Result<std::vector<metrics::QueueWaitRow>>> queue_waits(std::string project_id,
                                                                          metrics::QueueWaitQuery query) override {
    if (!inner) co_return no_events();
    co_return co_await inner->queue_waits(std::move(project_id), std::move(query));
  }
  asio::awaitable<Result<std::vector<metrics::SocketSession>>> websockets(std::string project_id,
                                                                          metrics::TimeRange range) override {
    if (!inner) co_return no_events();
    co_return co_await inner->websockets(std::move(project_id), range);
  }
  asio::awaitable<Result<persistence::cursor::TracePage>> replay(std::string project_id,
                                                                 persistence::cursor::ReplayRequest request) override {
    if (!inner) co_return no_events();
    co_return co_await inner->replay(std::move(project_id), std::move(request));
  }

  std::shared_ptr<persistence::TracePersistence> inner;

  std::vector<std::string> calls;
  std::map<std::string, TraceStatus> statuses;
  std::vector<TraceEvent> stored;
  // Each error, once set, fails every matching call until it is reset. `status_error` concerns
  // writes of the status, not reads.
  std::optional<Error> initialize_error, append_error, status_error;
  bool append_throws = false;
  bool hold_appends = false;
  testing::Gate hold;
  int appends_in_progress = 0;

 private:
  // The bare error type converts to the Result of each read, whatever its value type.
  static std::unexpected<Error> no_events() { return fail("the recording persistence keeps no events"); }
};

// Ids start at e0 in every call, so a second batch repeats ids of the first. The `stored` list
// still counts each event handed over, which is why tests compare its size and not rows in SQLite.
std::vector<TraceEvent> events(std::size_t n) {
  std::vector<TraceEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    TraceEvent e;
    e.event_id = "e" + std::to_string(i);
    e.trace.project_id = "p";
    out.push_back(std::move(e));
  }
  return out;
}

// Whether the feed was notified since the last look (taking the change).
asio::awaitable<bool> take_change(postgres::ChangeReceiver& rx) {
  // Looks before awaiting, because changed() would otherwise wait for a notification that several
  // tests expect not to come.
  if (!rx.has_changed()) co_return false;
  co_await rx.changed();
  co_return true;
}

// The store over the recording persistence, which keeps what it is given
// itself or hands it to the default store's SQLite persistence.
enum class Kept { in_the_fake, in_sqlite };

class TraceStoreFixture {
 protected:
  explicit TraceStoreFixture(Kept kept)
      : fake(std::make_shared<RecordingPersistence>(
            kept == Kept::in_sqlite ? persistence::sqlite::default_trace_store().persistence() : nullptr)),
        store(fake) {
    // Captures errors only, so an empty log in a test means that no error was logged, not that
    // nothing was.
    log::capture_for_tests(&logs_, false, "ostrel=error");
  }
  // The destructor's body runs before the members are destroyed, so the logger is pointed
  // elsewhere while `logs_` still exists.
  ~TraceStoreFixture() { log::capture_for_tests(nullptr, false, "ostrel=info"); }

  // Runs `body` on a single-threaded io_context until all its work is done.
  template <class Body>
  void run(Body body) {
    // A coroutine lambda keeps its captures in the closure, not in its own frame. `body` is a
    // parameter here and outlives io.run(), so the captures stay valid across each suspension.
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
    io.run();
    // Rethrown on the test's own stack, where GoogleTest reports it; otherwise a body that threw
    // halfway would pass.
    if (error) std::rethrow_exception(error);
  }
  std::string logs() const { return log::captured_for_tests(); }

  std::string logs_;
  // Must stay declared before `store`, which is constructed from it; members are initialized in
  // order of declaration.
  std::shared_ptr<RecordingPersistence> fake;
  TraceStore store;
};

class TraceStoreTest : public TraceStoreFixture, public ::testing::TestWithParam<Kept> {
 protected:
  TraceStoreTest() : TraceStoreFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Persistence, TraceStoreTest, ::testing::Values(Kept::in_the_fake, Kept::in_sqlite),
                         [](const auto& info) { return info.param == Kept::in_sqlite ? "Sqlite" : "Fake"; });

// Where the test lets the store's task run on by yielding, which does not
// wait for the blocking pool: the fake only.
class TraceStoreOverFakeTest : public TraceStoreFixture, public ::testing::Test {
 protected:
  TraceStoreOverFakeTest() : TraceStoreFixture(Kept::in_the_fake) {}
};

TEST_P(TraceStoreTest, BatchWithoutEventsRecordsOnlyTheDroppedCount) {
  run([&]() -> asio::awaitable<void> {
    auto rx = store.changes().subscribe();
    EXPECT_TRUE(co_await store.append("p", {}, 7));
    EXPECT_EQ(fake->calls, std::vector<std::string>{"record_status p 7"});
    EXPECT_TRUE(co_await take_change(rx));
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{7, false}));

    // Nothing is written, yet subscribers are still notified.
    EXPECT_TRUE(co_await store.append("p", {}, 0));
    EXPECT_EQ(fake->calls.size(), 1u) << "dropped 0 writes no status";
    EXPECT_TRUE(co_await take_change(rx));

    fake->status_error = Error("status table locked");
    Status failed = co_await store.append("p", {}, 2);
    CO_REQUIRE(!failed);
    EXPECT_EQ(failed.error().to_string(), "status table locked");
    EXPECT_FALSE(co_await take_change(rx)) << "no notification after a failed status write";
  });
  EXPECT_EQ(logs(), "");
}

TEST_P(TraceStoreTest, StoredBatchAddsTheDroppedCountAndNotifies) {
  run([&]() -> asio::awaitable<void> {
    auto rx = store.changes().subscribe();
    EXPECT_TRUE(co_await store.append("p", events(2), 0));
    EXPECT_TRUE(co_await take_change(rx));
    EXPECT_TRUE(co_await store.append("p", events(1), 3));
    EXPECT_TRUE(co_await take_change(rx));
    // The first append had a dropped count of 0 and so wrote no status; the second stores its
    // events before its count.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"append 2", "append 1", "record_status p 3"}));
    EXPECT_EQ(fake->stored.size(), 3u);
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{3, false}));
    EXPECT_EQ((co_await fake->status("unknown")).value(), (TraceStatus{0, false}));

    // Stored, but the later status write failed: its error, and no notification.
    fake->status_error = Error("status table locked");
    Status failed = co_await store.append("p", events(1), 4);
    CO_REQUIRE(!failed);
    EXPECT_EQ(failed.error().to_string(), "status table locked");
    // The error does not undo the events: 2 + 1 + 1 are stored although the last append failed.
    EXPECT_EQ(fake->stored.size(), 4u);
    EXPECT_FALSE(co_await take_change(rx));
  });
  EXPECT_EQ(store.available_append_permits(), kTraceAppendPermits);
  EXPECT_EQ(logs(), "") << "a failed dropped-count write is not a persistence failure";
}

TEST_P(TraceStoreTest, AppendErrorSetsTheFlagAndKeepsTheDroppedCount) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store.append("p", {}, 5));
    auto rx = store.changes().subscribe();
    fake->append_error = Error("database is locked", ErrorKind::io);
    // The failing batch brings a dropped count of its own, to tell whether the failure report adds
    // it to the 5 already recorded.
    Status failed = co_await store.append("p", events(3), 9);
    CO_REQUIRE(!failed);
    EXPECT_EQ(failed.error().to_string(), "database is locked");
    EXPECT_EQ(failed.error().kind(), ErrorKind::io);
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{5, true})) << "the batch's dropped 9 is not recorded";
    // Subscribers hear of the failure because the flag has changed the status they can read.
    EXPECT_TRUE(co_await take_change(rx));

    // The flag stays once set; the failure report's own write failing wins.
    fake->status_error = Error("status table locked");
    // Now both writes fail. The caller gets the status error, while the log checked below still
    // names the append error.
    failed = co_await store.append("p", events(1), 0);
    CO_REQUIRE(!failed);
    EXPECT_EQ(failed.error().to_string(), "status table locked");
    EXPECT_FALSE(co_await take_change(rx));
  });
  const std::string log = logs();
  EXPECT_NE(log.find(R"("level":"ERROR","message":"request trace persistence failed",)"
                     R"("error":"database is locked","count":3,"target":"ostrel::request_traces"})"),
            std::string::npos)
      << log;
  // The count in the log is the size of the batch, 3 for the first failure and 1 for this one.
  EXPECT_NE(log.find(R"("error":"database is locked","count":1,)"), std::string::npos) << log;
}

TEST_P(TraceStoreTest, The65thConcurrentAppendFailsAtOnce) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    fake->hold_appends = true;
    std::vector<async::TaskHandle<Status>> held;
    // Each task takes one permit and stops at the gate, which uses up all of them. Each also
    // brings a dropped count of 1, to be added once its events are stored.
    for (std::size_t i = 0; i < kTraceAppendPermits; ++i) held.push_back(async::spawn(executor, store.append("p", events(1), 1)));
    co_await testing::settle();
    EXPECT_EQ(fake->appends_in_progress, 64);
    EXPECT_EQ(store.available_append_permits(), 0u);
    auto rx = store.changes().subscribe();

    // Runs to its end without any other task moving.
    Status refused = co_await store.append("p", events(2), 6);
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().to_string(), "no permits available");
    // Still 64: the refused append never reached the persistence.
    EXPECT_EQ(fake->appends_in_progress, 64);
    // Only the flag is set. The refused batch's 6 is not added, and the held appends have not
    // written their counts yet.
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{0, true}));
    EXPECT_TRUE(co_await take_change(rx));
    EXPECT_NE(logs().find(R"("message":"request trace persistence failed","error":"no permits available","count":2,)"),
              std::string::npos)
        << logs();

    fake->hold.open();
    for (auto& task : held) {
      // The outer result tells whether the task ended normally, the inner one what the append
      // returned; both need checking.
      Result<Status> ended = co_await task.join();
      CO_REQUIRE(ended);
      EXPECT_TRUE(*ended);
    }
    EXPECT_EQ(fake->stored.size(), 64u);
    // 64 appends with a dropped count of 1 each; had the refused batch counted, this would be 70.
    // The successes leave the flag set.
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{64, true}));
    EXPECT_EQ(store.available_append_permits(), kTraceAppendPermits);
    // `hold_appends` is still true here; the gate stays open once opened, so the call passes
    // through.
    EXPECT_TRUE(co_await store.append("p", events(1), 0)) << "permits are free again";
  });
}

// The store does the work in a task of its own, so aborting the caller ends only the waiting.
// Status write, notification and release of the permit must all happen in that task, since no
// caller is left to do them.
TEST_F(TraceStoreOverFakeTest, AbandonedAppendStillCompletes) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    fake->hold_appends = true;
    auto rx = store.changes().subscribe();
    async::TaskHandle<Status> caller = async::spawn(executor, store.append("p", events(2), 4));
    co_await testing::settle();
    EXPECT_EQ(fake->appends_in_progress, 1);
    caller.abort();
    // The cancellation shows in the outer result: the aborted caller has no append status to give.
    Result<Status> abandoned = co_await caller.join();
    CO_REQUIRE(!abandoned);
    EXPECT_EQ(abandoned.error().kind(), ErrorKind::cancelled);
    // The gate is still closed, so what is stored later comes from work done after the abort.
    EXPECT_TRUE(fake->stored.empty());
    EXPECT_EQ(store.available_append_permits(), kTraceAppendPermits - 1) << "the task still holds its permit";

    fake->hold.open();
    co_await testing::settle();
    EXPECT_EQ(fake->stored.size(), 2u);
    EXPECT_EQ((co_await fake->status("p")).value(), (TraceStatus{4, false}));
    EXPECT_TRUE(co_await take_change(rx));
    EXPECT_EQ(store.available_append_permits(), kTraceAppendPermits);
  });
}

// An exception is treated differently from a returned error: the caller gets it as an internal
// error, but no flag is set, nothing is logged and nobody is notified. The permit has to come back
// all the same.
TEST_P(TraceStoreTest, AbnormalEndOfTheAppendTaskReachesTheCaller) {
  run([&]() -> asio::awaitable<void> {
    auto rx = store.changes().subscribe();
    fake->append_throws = true;
    Status failed = co_await store.append("p", events(1), 2);
    CO_REQUIRE(!failed);
    EXPECT_EQ(failed.error().to_string(), "task failed: disk on fire");
    EXPECT_EQ(failed.error().kind(), ErrorKind::internal);
    EXPECT_EQ(fake->calls, std::vector<std::string>{"append 1"}) << "no status recorded";
    EXPECT_FALSE(co_await take_change(rx));
  });
  EXPECT_EQ(store.available_append_permits(), kTraceAppendPermits);
  EXPECT_EQ(logs(), "");
}

TEST_P(TraceStoreTest, OpenInitializesThePersistenceFirst) {
  run([&]() -> asio::awaitable<void> {
    fake->initialize_error = Error("unsupported request trace database version");
    Result<TraceStore> refused = co_await TraceStore::open(fake);
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().to_string(), "unsupported request trace database version");

    fake->initialize_error.reset();
    Result<TraceStore> opened = co_await TraceStore::open(fake);
    CO_REQUIRE(opened);
    EXPECT_EQ(opened->persistence(), fake);
    // One call for each open, the refused one included, so a failed open can be tried again on the
    // same persistence.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"initialize", "initialize"}));

    // A store given another feed notifies that one; copies share the permits.
    postgres::ChangeFeed shared = postgres::ChangeFeed::local();
    auto shared_rx = shared.subscribe();
    auto own_rx = opened->changes().subscribe();
    // Returns a store with the other feed and leaves `opened` on its own, which is why both
    // receivers are checked.
    TraceStore replaced = opened->with_changes(shared);
    // An append with no events and a count of 0 writes nothing, so only the notification is
    // tested.
    EXPECT_TRUE(co_await replaced.append("p", {}, 0));
    EXPECT_TRUE(co_await take_change(shared_rx));
    EXPECT_FALSE(co_await take_change(own_rx));
  });
}

TEST(InvalidTraceQuery, IsTestedByKindUnderAddedContext) {
  // The wrapping replaces the kind invalid_input and puts a fixed text before the message.
  Error marked = persistence::invalid_trace_query(Error("invalid cursor", ErrorKind::invalid_input));
  // Added context goes in front of the text but must leave the kind alone, so callers can test the
  // kind however many layers have added to the message.
  marked.context("read request history");
  EXPECT_TRUE(marked.is(ErrorKind::invalid_trace_query));
  EXPECT_EQ(marked.to_string(), "read request history: Invalid or incompatible request trace query: invalid cursor");
  EXPECT_FALSE(Error("invalid cursor", ErrorKind::invalid_input).is(ErrorKind::invalid_trace_query));
}

}  // namespace store_test
}  // namespace
}  // namespace ostrel::request_traces
