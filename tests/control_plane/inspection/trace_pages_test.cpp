// The request history and analytics pages: their bodies over the SQLite
// trace persistence with traces appended through the trace store, the
// paging contract of the history, and the error mapping over failing stores.
#include "control_plane/inspection/trace_pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_plane/inspection/front.hpp"
#include "control_plane/inspection/observe_fixture.hpp"
#include "control_plane/inspection/router.hpp"
#include "json/text.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "support/trace_persistence_contract.hpp"
#include "sys/uuid.hpp"

// The store suite comes with the fixtures used here; its own programs run it.
namespace ostrel::testing {
// The included contract header brings a parameterized suite that this program never instantiates.
// GoogleTest reports such a suite as a failing test unless it is marked as allowed here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TracePersistenceContract);
}  // namespace ostrel::testing

namespace ostrel::control_plane::inspection {
namespace {
namespace trace_pages_test {

namespace fs = std::filesystem;
using observe_testing::answer;
using observe_testing::error_body;
using observe_testing::make_admin;
using observe_testing::make_inspector;
using observe_testing::observe_get;
using request_traces::RequestKind;
using request_traces::RequestOutcome;
using request_traces::TraceEvent;
using request_traces::TraceStore;
using request_traces::persistence::TracePersistence;
using request_traces::persistence::sqlite::SqliteTracePersistence;
using testing::trace_event;

// Observe pages over a trace database file of their own.
class TracePagesTest : public ::testing::Test {
 protected:
  // The directory must exist before SQLite opens its file in it, and the store must be filled
  // before the inspector behind the routes is built from it.
  void SetUp() override {
    fs::create_directories(dir_);
    store_ = open_store(dir_ / "request-traces.sqlite3");
    routes_ = router(make_inspector(*store_), make_admin(std::nullopt)).value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens and initializes a trace database at the path and wraps it in a store. The check is an
  // EXPECT because the function returns a value, and GoogleTest's ASSERT macros need a void
  // function. A failed initialization is therefore reported, but the test goes on with that store.
  TraceStore open_store(const fs::path& path) {
    auto persistence = std::make_shared<SqliteTracePersistence>(path.string());
    Status initialized = runner_.run(persistence->initialize());
    EXPECT_TRUE(initialized) << initialized.error().to_string();
    return TraceStore(std::move(persistence));
  }
  // Writes through the store rather than a page, so tests control exactly what the pages later
  // read. An empty event list with a nonzero dropped count is a meaningful call: it only records
  // losses. A failing ASSERT leaves this helper, not the calling test.
  void append(const std::string& project, std::vector<TraceEvent> events, std::uint64_t dropped = 0) {
    Status stored = runner_.run(store_->append(project, std::move(events), dropped));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  http::Response get(const std::string& target) { return answer(runner_, routes_, observe_get(target)); }
  // A 200 page's body as JSON.
  nlohmann::json page(const std::string& target) {
    // The status check does not stop the test, and the body is printed with it, so a refusal shows
    // its message. The result is a plain nlohmann::json, which sorts object keys; a test about
    // member order has to parse the body itself.
    const http::Response reply = get(target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
    return json::parse_value(reply.body);
  }

  // Drives each coroutine of the fixture to completion, for direct store calls and for requests
  // alike. Being declared first, it is constructed before the store and the routes and destroyed
  // after them.
  testing::TaskRunner runner_;
  // A random name per fixture object keeps tests apart even when several processes share the
  // temporary directory, so TearDown can remove the whole tree.
  fs::path dir_ = fs::temp_directory_path() / ("ostrel-observe-" + sys::random_uuid_text());
  // Optional because the store can only be opened in SetUp, and so that a test can replace it with
  // one over another file. Whoever replaces it must rebuild the routes as well, since they were
  // made from the earlier store.
  std::optional<TraceStore> store_;
  http::Router routes_;
};

// Reads the record ids in page order, so comparisons also check the sorting. The page must have a
// "records" member: indexing a const nlohmann::json with a missing key is not allowed.
std::vector<std::string> event_ids(const nlohmann::json& page) {
  std::vector<std::string> ids;
  for (const auto& record : page["records"]) ids.push_back(record["eventId"]);
  return ids;
}

// Events <project>-e1.. one millisecond apart, the newest last.
std::vector<TraceEvent> numbered(const std::string& project, int first, int n) {
  std::vector<TraceEvent> events;
  for (int i = first; i < first + n; ++i) {
    events.push_back(trace_event({.project = project,
                                  .event_id = project + "-e" + std::to_string(i),
                                  .started_at_ms = 1000 + static_cast<std::uint64_t>(i)}));
  }
  return events;
}

TEST_F(TracePagesTest, AnEmptyProjectAnswersAnEmptyPageWithItsStatus) {
  // An unknown project is not an error: it answers 200 with a zero cursor and no records. Without
  // a limit in the query the capacity is 100.
  const nlohmann::json empty = page("/v1/projects/p/observe/requests");
  EXPECT_EQ(empty["cursor"], 0);
  EXPECT_EQ(empty["capacity"], 100);
  EXPECT_EQ(empty["records"], nlohmann::json::array());
  EXPECT_TRUE(empty["nextCursor"].is_null());
  EXPECT_EQ(empty["reset"], false);
  EXPECT_EQ(empty["dropped"], 0);
  EXPECT_EQ(empty["persistenceFailed"], false);
  // Every member, in its order.
  std::vector<std::string> keys;
  const std::string body = get("/v1/projects/p/observe/requests").body;
  // The ordered parse keeps the members as they were written, where the sorted keys of the plain
  // parse above would hide a changed order.
  const nlohmann::ordered_json ordered = json::parse_ordered(body);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "cursor", "capacity", "evicted", "dropped",
                                            "persistenceFailed", "records", "nextCursor", "resumeCursor",
                                            "reset"}));

  // A batch without events records what the host lost; a failed batch sets
  // the flag for good.
  append("p", {}, 7);
  // The count passed here is not added to the dropped events: the page below still shows 7, not
  // 10. Both values belong to one project, as the untouched project q shows.
  ASSERT_TRUE(runner_.run(store_->report_persistence_failure("p", 3, Error("disk full"))));
  const nlohmann::json status = page("/v1/projects/p/observe/requests");
  EXPECT_EQ(status["dropped"], 7);
  EXPECT_EQ(status["persistenceFailed"], true);
  EXPECT_EQ(page("/v1/projects/q/observe/requests")["dropped"], 0);
}

TEST_F(TracePagesTest, HistoryPagesFollowTheirCursorsAndKeepTheListing) {
  append("p", numbered("p", 1, 3));
  append("q", numbered("q", 1, 2));

  // Records come newest first, so a limit of 2 over three events returns p-e3 and p-e2 and leaves
  // p-e1 for the next page. The limit is also what the page reports as its capacity.
  const nlohmann::json first = page("/v1/projects/p/observe/requests?limit=2");
  EXPECT_EQ(event_ids(first), (std::vector<std::string>{"p-e3", "p-e2"}));
  EXPECT_EQ(first["capacity"], 2);
  // Stops the test here when there is no next page, because converting a null to a string in the
  // following line would throw.
  ASSERT_TRUE(first["nextCursor"].is_string());
  const std::string next = first["nextCursor"];

  // Events stored after the first page are not shown by the next one.
  append("p", numbered("p", 4, 1));
  // The cursor continues below p-e2, so only p-e1 is left and the listing ends with a null next
  // cursor. Although p-e4 is already stored, "cursor" and "resumeCursor" repeat the first page's
  // values: they describe the listing as it began, not the latest state.
  const nlohmann::json second = page("/v1/projects/p/observe/requests?limit=2&cursor=" + next);
  EXPECT_EQ(event_ids(second), (std::vector<std::string>{"p-e1"}));
  EXPECT_TRUE(second["nextCursor"].is_null());
  EXPECT_EQ(second["reset"], false);
  EXPECT_EQ(second["cursor"], first["cursor"]);
  EXPECT_EQ(second["resumeCursor"], first["resumeCursor"]);

  // A changed limit is served, with its own capacity; changed filters and
  // another project's cursor are refused.
  const nlohmann::json narrower = page("/v1/projects/p/observe/requests?limit=1&cursor=" + next);
  EXPECT_EQ(event_ids(narrower), (std::vector<std::string>{"p-e1"}));
  EXPECT_EQ(narrower["capacity"], 1);
  // Three different causes share one answer: a filter the cursor was not issued with, a cursor
  // from project p used on q, and text that is no cursor. The error response also carries no
  // cache-control header, unlike a served page.
  for (const std::string& target :
       std::vector<std::string>{"/v1/projects/p/observe/requests?limit=2&outcome=failed&cursor=" + next,
                                "/v1/projects/q/observe/requests?limit=2&cursor=" + next,
                                "/v1/projects/p/observe/requests?cursor=not-a-cursor"}) {
    SCOPED_TRACE(target);
    const http::Response refused = get(target);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_body("invalid_request", "Invalid or incompatible request trace query"));
    EXPECT_FALSE(refused.headers.contains("cache-control"));
  }

  // Filters, and the query checks with their own messages.
  const nlohmann::json failed = page("/v1/projects/p/observe/requests?outcome=failed");
  EXPECT_EQ(event_ids(failed), std::vector<std::string>{});
  // Both bounds count. The events lie at 1001 to 1004, so 1002 to 1003 selects p-e2 and p-e3 and
  // leaves out p-e4, which was stored by now.
  EXPECT_EQ(event_ids(page("/v1/projects/p/observe/requests?fromMs=1002&toMs=1003")),
            (std::vector<std::string>{"p-e3", "p-e2"}));
  // These queries are refused by checks on the single parameters, each with its own message. The
  // limits 0 and 501 lie just outside the accepted range. An empty cursor is caught here too,
  // while the malformed one above got the general message. The encoded space in the actor name has
  // to be decoded before the name is checked.
  const struct {
    const char* query;
    const char* message;
  } checks[] = {
      {"limit=0", "limit must be between 1 and 500"},
      {"limit=501", "limit must be between 1 and 500"},
      {"cursor=", "invalid history cursor"},
      {"requestId=", "invalid request or connection ID"},
      {"fromMs=9007199254740992", "invalid timestamp"},
      {"fromMs=5&toMs=4", "fromMs must not exceed toMs"},
      {"actorName=a%20b", "actor name may contain only ASCII letters, digits, '.', '-', and '_'"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(get(std::string("/v1/projects/p/observe/requests?") + c.query).body,
              error_body("invalid_request", c.message));
  }

  // A cursor issued before the database was recreated starts over.
  store_.emplace(open_store(dir_ / "recreated.sqlite3"));
  // The router is built again because the pages must answer from the new store. The old cursor
  // then belongs to a database that no longer serves the project, which is not refused with 400
  // but answered from the newest event with "reset" set, so a client can drop what it had listed.
  routes_ = router(make_inspector(*store_), make_admin(std::nullopt)).value();
  append("p", numbered("p", 7, 1));
  const nlohmann::json restarted = page("/v1/projects/p/observe/requests?limit=2&cursor=" + next);
  EXPECT_EQ(restarted["reset"], true);
  EXPECT_EQ(event_ids(restarted), (std::vector<std::string>{"p-e7"}));
}

// A small fixed data set of two actor classes, one rerouted call, a socket
// session with its connect event and one without, and another project.
std::vector<TraceEvent> analytics_events() {
  // The keys are given out of alphabetical order on purpose of the comparison: nlohmann::json
  // sorts them, and the expected session body has "b" before "user".
  const nlohmann::json metadata = {{"user", "u1"}, {"b", 1}};
  const RequestKind ws = RequestKind::websocket;
  // Events e1 to e4 belong to the class the builder fills in by default, which the bodies show as
  // Counter. Connection c1 runs from e5 to e7 and changes its host after connecting; c2 has just
  // the message e8. Event e9 is a call to the same Room actor without the websocket kind, so it
  // counts in the metrics but in no session. The last entry must stay the one of the other
  // project, because the test takes it off the end.
  return {
      trace_event(
          {.event_id = "e1", .actor_id = "a1", .started_at_ms = 1000, .duration_ms = 10, .queue_wait_ms = 2}),
      trace_event({.event_id = "e2",
                   .actor_id = "a1",
                   .started_at_ms = 1001,
                   .outcome = RequestOutcome::failed,
                   .duration_ms = 20,
                   .queue_wait_ms = 5}),
      trace_event({.event_id = "e3",
                   .actor_id = "a2",
                   .started_at_ms = 1002,
                   .outcome = RequestOutcome::rerouted,
                   .duration_ms = 4}),
      trace_event({.event_id = "e4",
                   .actor_id = "a2",
                   .started_at_ms = 1003,
                   .duration_ms = 2.25,
                   .queue_wait_ms = 1.5}),
      trace_event({.event_id = "e5",
                   .actor_name = "Room",
                   .actor_id = "r1",
                   .started_at_ms = 1004,
                   .duration_ms = 1,
                   .kind = ws,
                   .operation = "onConnect",
                   .connection_id = "c1",
                   .host_id = "h1",
                   .metadata = metadata}),
      trace_event({.event_id = "e6",
                   .actor_name = "Room",
                   .actor_id = "r1",
                   .started_at_ms = 1005,
                   .outcome = RequestOutcome::failed,
                   .duration_ms = 3,
                   .kind = ws,
                   .operation = "onMessage",
                   .connection_id = "c1",
                   .host_id = "h2"}),
      trace_event({.event_id = "e7",
                   .actor_name = "Room",
                   .actor_id = "r1",
                   .started_at_ms = 1006,
                   .duration_ms = 2,
                   .kind = ws,
                   .operation = "onDisconnect",
                   .connection_id = "c1",
                   .host_id = "h2"}),
      trace_event({.event_id = "e8",
                   .actor_name = "Room",
                   .actor_id = "r1",
                   .started_at_ms = 1007,
                   .duration_ms = 1,
                   .kind = ws,
                   .operation = "onMessage",
                   .connection_id = "c2",
                   .host_id = "h3"}),
      trace_event({.event_id = "e9",
                   .actor_name = "Room",
                   .actor_id = "r1",
                   .started_at_ms = 1008,
                   .duration_ms = 6,
                   .queue_wait_ms = 0.5,
                   .operation = "reset"}),
      trace_event({.project = "other", .event_id = "o1", .started_at_ms = 1000, .duration_ms = 99}),
  };
}

TEST_F(TracePagesTest, AnalyticsBodiesOfAFixedDataSet) {
  // With no events the metrics still have a total, with count 0 and null for every value that
  // would need a sample, while the two list pages are empty arrays.
  const struct {
    std::string target;  // below /v1/projects/
    std::string body;
  } goldens[] = {
      {"p/observe/metrics",
       R"({"total":{"actorName":"","count":0,"success":null,"p95":null,"queueP95":null},"classes":[]})"},
      {"p/observe/queue-waits", "[]"},
      {"p/observe/websockets", "[]"},
  };
  for (const auto& g : goldens) EXPECT_EQ(get("/v1/projects/" + g.target).body, g.body) << g.target;

  std::vector<TraceEvent> events = analytics_events();
  // The last event is copied into its own project before it is removed from the list. Its duration
  // of 99 is larger than the others, so it would become the p95 of project p if projects were
  // mixed.
  append("other", {events.back()});
  events.pop_back();
  append("p", std::move(events));

  // The rerouted e3 is counted but left out of success and p95. Of the nine events two failed and
  // one was rerouted, so success is 6 / 8 = 75, and for Counter 2 / 3. The eight remaining
  // durations have their p95 at the largest, 20. A range holding only e3 therefore gives count 1
  // with null values. Queue waits use only events that have one: a1 averages (2 + 5) / 2 = 3.5,
  // and a2 is admitted once because e3 has no wait.
  const struct {
    std::string target;
    std::string body;
  } filled[] = {
      {"p/observe/metrics",
       R"({"total":{"actorName":"","count":9,"success":75.0,"p95":20.0,"queueP95":5.0},"classes":[)"
       R"({"actorName":"Counter","count":4,"success":66.66666666666667,"p95":20.0,"queueP95":5.0},)"
       R"({"actorName":"Room","count":5,"success":80.0,"p95":6.0,"queueP95":0.5}]})"},
      // Both bounds are inclusive.
      {"p/observe/metrics?fromMs=1004&toMs=1004",
       R"({"total":{"actorName":"","count":1,"success":100.0,"p95":1.0,"queueP95":null},"classes":[)"
       R"({"actorName":"Room","count":1,"success":100.0,"p95":1.0,"queueP95":null}]})"},
      {"p/observe/metrics?fromMs=1002&toMs=1002",
       R"({"total":{"actorName":"","count":1,"success":null,"p95":null,"queueP95":null},"classes":[)"
       R"({"actorName":"Counter","count":1,"success":null,"p95":null,"queueP95":null}]})"},
      {"p/observe/queue-waits",
       R"([{"actorName":"Counter","actorId":"a1","admitted":2,"averageMs":3.5,"maxMs":5.0},)"
       R"({"actorName":"Counter","actorId":"a2","admitted":1,"averageMs":1.5,"maxMs":1.5},)"
       R"({"actorName":"Room","actorId":"r1","admitted":1,"averageMs":0.5,"maxMs":0.5}])"},
      {"p/observe/queue-waits?actorName=Room",
       R"([{"actorName":"Room","actorId":"r1","admitted":1,"averageMs":0.5,"maxMs":0.5}])"},
      {"p/observe/queue-waits?fromMs=1001&toMs=1003",
       R"([{"actorName":"Counter","actorId":"a1","admitted":1,"averageMs":5.0,"maxMs":5.0},)"
       R"({"actorName":"Counter","actorId":"a2","admitted":1,"averageMs":1.5,"maxMs":1.5}])"},
      // The session without a connect event has no "metadata" member.
      {"p/observe/websockets",
       R"([{"connectionId":"c2","actorName":"Room","actorId":"r1","hostId":"h3","openedAtMs":null,)"
       R"("closedAtMs":null,"lastSeenMs":1007,"messages":1,"failures":0},)"
       R"({"connectionId":"c1","actorName":"Room","actorId":"r1","hostId":"h1","openedAtMs":1004,)"
       R"("closedAtMs":1006,"lastSeenMs":1006,"messages":1,"failures":1,"metadata":{"b":1,"user":"u1"}}])"},
      {"p/observe/websockets?fromMs=1004&toMs=1004",
       R"([{"connectionId":"c1","actorName":"Room","actorId":"r1","hostId":"h1","openedAtMs":1004,)"
       R"("closedAtMs":1006,"lastSeenMs":1006,"messages":1,"failures":1,"metadata":{"b":1,"user":"u1"}}])"},
      {"other/observe/queue-waits", "[]"},
  };
  // Bodies are compared as text, so member order, row order and number format are all part of the
  // expectation. In the sessions, only onMessage events count as messages, and the host is that of
  // the connect event: c1 shows h1 although its later events came from h2. A time range selects
  // sessions without trimming them: the range of 1004 alone still returns c1 with its close time
  // 1006 and its failed message.
  for (const auto& f : filled) {
    SCOPED_TRACE(f.target);
    const http::Response reply = get("/v1/projects/" + f.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
    EXPECT_EQ(reply.body, f.body);
  }

  const struct {
    const char* target;
    const char* message;
  } refused[] = {
      {"p/observe/metrics?fromMs=5&toMs=4", "fromMs must not exceed toMs"},
      {"p/observe/websockets?fromMs=5&toMs=4", "fromMs must not exceed toMs"},
      {"p/observe/queue-waits?fromMs=5&toMs=4", "fromMs must not exceed toMs"},
      {"p/observe/metrics?toMs=9007199254740992", "invalid timestamp"},
      {"p/observe/queue-waits?actorName=", "actor name must not be empty"},
  };
  // A reversed time range is refused on all three pages, so none of them treats it as an empty
  // result.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    const http::Response reply = get(std::string("/v1/projects/") + r.target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body("invalid_request", r.message));
  }
}

// The non-finite and absent numbers of the bodies are null; whole numbers
// keep their ".0".
TEST(AnalyticsBodies, NumbersFollowTheWritersFloatRule) {
  // Calls the body writer directly, since stored events would hardly produce these numbers. NaN
  // and infinity have no form in JSON and become null, and very small or large values use an
  // exponent: 1e16 is written without a trailing ".0".
  request_traces::metrics::OverviewMetrics overview;
  overview.total.count = 2;
  overview.total.success = std::numeric_limits<double>::quiet_NaN();
  overview.total.p95 = 1e-7;
  overview.total.queue_p95 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(analytics_json(overview),
            R"({"total":{"actorName":"","count":2,"success":null,"p95":1e-7,"queueP95":null},"classes":[]})");
  // The third of 1.0 is written with sixteen digits, enough to read the same double back.
  const std::vector<request_traces::metrics::QueueWaitRow> rows = {{"A", "1", 3, 1.0 / 3, 1e16}};
  EXPECT_EQ(analytics_json(rows),
            R"([{"actorName":"A","actorId":"1","admitted":3,"averageMs":0.3333333333333333,"maxMs":1e16}])");
}

// A persistence whose every operation fails with one error, counting calls;
// `history` may succeed so that the status call is the one that fails.
class FailingPersistence final : public TracePersistence {
 public:
  explicit FailingPersistence(Error error, bool history_succeeds = false)
      : error_(std::move(error)), history_succeeds_(history_succeeds) {}

  // Public so that a test holding its own shared pointer can read it after the store was given the
  // same object. Initialization is not counted.
  int calls = 0;

  boost::asio::awaitable<Status> initialize() override { co_return Status{}; }
  boost::asio::awaitable<Status> record_status(std::string, std::uint64_t, bool) override {
    co_return failure();
  }
  boost::asio::awaitable<Result<request_traces::persistence::TraceStatus>> status(std::string) override {
    co_return failure();
  }
  boost::asio::awaitable<Status> append(std::vector<TraceEvent>) override { co_return failure(); }
  boost::asio::awaitable<Result<request_traces::persistence::cursor::TracePage>> history(
      std::string, request_traces::history::HistoryQuery) override {
    // The successful path counts itself because it does not go through failure(). The empty page
    // it returns is enough to let the request go on to the status call.
    if (history_succeeds_) {
      ++calls;
      co_return request_traces::persistence::cursor::TracePage{};
    }
    co_return failure();
  }
  boost::asio::awaitable<Result<request_traces::metrics::OverviewMetrics>> metrics(
      std::string, request_traces::metrics::TimeRange) override {
    co_return failure();
  }
  boost::asio::awaitable<Result<std::vector<request_traces::metrics::QueueWaitRow>>> queue_waits(
      std::string, request_traces::metrics::QueueWaitQuery) override {
    co_return failure();
  }
  boost::asio::awaitable<Result<std::vector<request_traces::metrics::SocketSession>>> websockets(
      std::string, request_traces::metrics::TimeRange) override {
    co_return failure();
  }
  boost::asio::awaitable<Result<request_traces::persistence::cursor::TracePage>> replay(
      std::string, request_traces::persistence::cursor::ReplayRequest) override {
    co_return failure();
  }

 private:
  // The returned std::unexpected converts to Status as well as to each Result type, so one helper
  // serves every operation. The error is copied, which lets the same object fail any number of
  // times.
  std::unexpected<Error> failure() {
    ++calls;
    return std::unexpected(error_);
  }
  Error error_;
  bool history_succeeds_;
};

TEST(TraceQueryError, TheMarkAnywhereInTheChainMakesItTheCallersFault) {
  // For a marked error the answer shows the innermost message, "bad position", and not the
  // contexts added around it, so the caller learns what was wrong with the query.
  Error marked =
      request_traces::persistence::invalid_trace_query(Error("bad position", ErrorKind::invalid_input));
  marked.context("plan history page").context("read trace history");
  EXPECT_EQ(trace_query_error(marked), public_api::ApiError(400, "invalid_request", "bad position"));
  // The context repeats the text of a known refusal, yet the answer stays 500: the decision rests
  // on the mark, not on wording. The client gets the outermost context and not the disk error
  // beneath it. Without any context, as in the last check, the error's own message is shown.
  Error plain("disk I/O error", ErrorKind::io);
  plain.context("Invalid or incompatible request trace query").context("read trace history");
  EXPECT_EQ(trace_query_error(plain), public_api::ApiError(500, "internal", "read trace history"));
  EXPECT_EQ(trace_query_error(Error("disk I/O error")),
            public_api::ApiError(500, "internal", "disk I/O error"));
}

TEST(TracePagesOverFailingStores, MarkedFailuresAre400AndOthers500) {
  Error marked = request_traces::persistence::invalid_trace_query(Error("stale generation"));
  marked.context("read trace history");
  // The same failure without the mark.
  Error plain = marked;
  // Overwriting the kind is what removes the mark. The message and the context stay the same, so
  // the two cases differ only in how they are classified, and the copy leaves the marked error as
  // it was.
  plain.with_kind(ErrorKind::other);
  const struct {
    const char* name;
    Error error;
    bool history_succeeds;
    int status;
    std::string body;
  } cases[] = {
      {"marked", marked, false, 400, error_body("invalid_request", "stale generation")},
      {"plain", plain, false, 500, error_body("internal", "read trace history")},
      {"status fails", plain, true, 500, error_body("internal", "read trace history")},
  };
  testing::TaskRunner runner;
  for (const auto& c : cases) {
    for (const char* page : {"requests", "metrics", "queue-waits", "websockets"}) {
      // Only the history page makes a second call that could fail after a successful history. On
      // the other pages the flag changes nothing, so they would repeat the "plain" case.
      if (c.history_succeeds && std::string(page) != "requests") continue;
      SCOPED_TRACE(std::string(c.name) + " " + page);
      // A new persistence for each page starts the call count at zero. The test keeps its own
      // pointer to read the count after the requests.
      auto persistence = std::make_shared<FailingPersistence>(c.error, c.history_succeeds);
      const http::Router routes =
          router(make_inspector(TraceStore(persistence)), make_admin(std::nullopt)).value();
      const std::string target = std::string("/v1/projects/p/observe/") + page;
      const http::Response reply = answer(runner, routes, observe_get(target));
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      EXPECT_FALSE(reply.headers.contains("cache-control"));
      // The history page reads the history first and the status second. When the history fails, it
      // stops after one call; when it succeeds, the failing status makes it two. The other pages
      // need one call each.
      EXPECT_EQ(persistence->calls, c.history_succeeds ? 2 : 1);

      // Bad input never reaches the store.
      for (const char* query : {"?unknown=1", "?fromMs=5&toMs=4"}) {
        EXPECT_EQ(answer(runner, routes, observe_get(target + query)).status, 400);
      }
      // The count is unchanged after two more requests, which shows that an unknown parameter and
      // a reversed range are refused before the store is asked.
      EXPECT_EQ(persistence->calls, c.history_succeeds ? 2 : 1);
    }
  }
}

}  // namespace trace_pages_test
}  // namespace
}  // namespace ostrel::control_plane::inspection
