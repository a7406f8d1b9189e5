/*
 * Holds trace stores to one set of rules: each TEST_P runs once per parameter, against the store
 * that parameter makes. A test builds events from TraceSpec values through trace_event, Batch or
 * numbered, stores them with append, and compares what the store's queries return. Two orders run
 * through the expectations: the position a store assigns on append, which a resumed replay
 * follows, and the start time, which history follows with position as the tie-breaker. Cursors
 * from one page feed the next call, so the order of appends and reads inside a test is part of
 * what it checks.
 */
#include "support/trace_persistence_contract.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using request_traces::RequestKind;
using request_traces::RequestOutcome;
using request_traces::TraceEvent;
using request_traces::TraceRecord;
using request_traces::history::HistoryQuery;
using request_traces::metrics::ClassMetrics;
using request_traces::metrics::OverviewMetrics;
using request_traces::metrics::QueueWaitQuery;
using request_traces::metrics::QueueWaitRow;
using request_traces::metrics::SocketSession;
using request_traces::metrics::TimeRange;
using request_traces::persistence::TraceStatus;
using request_traces::persistence::cursor::ReplayRequest;
using request_traces::persistence::cursor::TracePage;

// The session and the routing time are constants here, so events differ only where their specs do.
TraceEvent trace_event(const TraceSpec& spec) {
  TraceEvent event;
  event.event_id = spec.event_id;
  event.host_id = spec.host_id;
  event.session_id = "s1";
  request_traces::RequestTrace& t = event.trace;
  t.project_id = spec.project;
  t.request_id = spec.request_id;
  t.actor_name = spec.actor_name;
  t.actor_id = spec.actor_id;
  t.kind = spec.kind;
  t.operation = spec.operation;
  t.connection_id = spec.connection_id;
  t.started_at_ms = spec.started_at_ms;
  // 0.5 is exact in binary floating point, so storing it as a double loses nothing and whole
  // events can be compared with ==.
  t.routing_ms = 0.5;
  t.duration_ms = spec.duration_ms;
  t.queue_wait_ms = spec.queue_wait_ms;
  t.outcome = spec.outcome;
  t.metadata = spec.metadata;
  return event;
}

// Calls the parameter's make() again for each test. A fatal failure here makes googletest skip the
// test body, so no test runs on a store that failed to initialize.
void TracePersistenceContract::SetUp() {
  persistence = GetParam().make();
  Status initialized = runner.run(persistence->initialize());
  ASSERT_TRUE(initialized) << initialized.error().to_string();
}

// Hands the Status back instead of asserting on it: a fatal assertion in a helper would leave only
// the helper, while ASSERT_TRUE around this call ends the test itself.
Status TracePersistenceContract::append(std::vector<TraceEvent> events) {
  return runner.run(persistence->append(std::move(events)));
}

// A failed read marks the test as failed but yields an empty page, so the remaining checks still
// run. Tests that expect an error must call the persistence directly, as
// RefusedCursorsAreInvalidQueries does.
TracePage TracePersistenceContract::replay(const std::string& project, std::optional<std::string> cursor,
                                           std::uint64_t limit) {
  auto page = runner.run(persistence->replay(project, ReplayRequest{std::move(cursor), limit}));
  EXPECT_TRUE(page) << page.error().to_string();
  return page.value_or(TracePage{});
}

TracePage TracePersistenceContract::history(const std::string& project, HistoryQuery query) {
  auto page = runner.run(persistence->history(project, std::move(query)));
  EXPECT_TRUE(page) << page.error().to_string();
  return page.value_or(TracePage{});
}

namespace {
namespace trace_persistence_contract {

std::vector<std::string> ids(const TracePage& page) {
  std::vector<std::string> out;
  for (const TraceRecord& r : page.records) out.push_back(r.event.event_id);
  return out;
}

// A batch whose events get the IDs <prefix>0, <prefix>1, ...
struct Batch {
  std::string prefix;
  std::vector<TraceEvent> events;
  void add(TraceSpec spec) {
    // Overwrites any ID the spec held. The number is the batch's size before the event goes in,
    // and it counts across projects: the fifth event under prefix h is h4 even when it belongs to
    // another project.
    spec.event_id = prefix + std::to_string(events.size());
    events.push_back(trace_event(spec));
  }
};

// Events e<first>..e<first + n - 1> of `project`, one millisecond apart.
std::vector<TraceEvent> numbered(const std::string& project, int first, int n, std::uint64_t start = 1000) {
  std::vector<TraceEvent> out;
  for (int i = first; i < first + n; ++i) {
    // The project is part of the ID, so p and q never share one. numbered("p", 5, 2, 0) gives p-e5
    // at 5 ms and p-e6 at 6 ms.
    out.push_back(trace_event({.project = project, .event_id = project + "-e" + std::to_string(i),
                               .started_at_ms = start + static_cast<std::uint64_t>(i)}));
  }
  return out;
}

TEST_P(TracePersistenceContract, PositionsRiseWithinAProjectAndKnownEventsAreSkipped) {
  std::vector<TraceEvent> first = numbered("p", 1, 3);
  ASSERT_TRUE(append(first));
  ASSERT_TRUE(append(numbered("q", 1, 2)));
  // p-e2 is sent a second time, next to the new p-e4. The repeat must neither fail the batch nor
  // add a record, and p-e2 must keep its place between p-e1 and p-e3.
  std::vector<TraceEvent> second = {first[1], numbered("p", 4, 1)[0]};
  ASSERT_TRUE(append(second));
  ASSERT_TRUE(append({}));

  TracePage page = replay("p", std::nullopt);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"p-e4", "p-e3", "p-e2", "p-e1"})) << "newest first, once each";
  // The map points into page.records, so page has to stay unchanged while the map is in use.
  std::map<std::string, const TraceRecord*> by_id;
  for (const TraceRecord& r : page.records) by_id[r.event.event_id] = &r;
  // Only a strict rise is required; a store may leave gaps between positions.
  EXPECT_LT(by_id["p-e1"]->sequence, by_id["p-e2"]->sequence);
  EXPECT_LT(by_id["p-e2"]->sequence, by_id["p-e3"]->sequence);
  EXPECT_LT(by_id["p-e3"]->sequence, by_id["p-e4"]->sequence);
  EXPECT_EQ(page.cursor, by_id["p-e4"]->sequence) << "a fresh page goes on after the head";
  EXPECT_EQ(by_id["p-e1"]->event, first[0]) << "the stored event reads back unchanged";
  EXPECT_FALSE(page.next_cursor);
  EXPECT_FALSE(page.reset);
  EXPECT_EQ(page.evicted, 0u);
  EXPECT_EQ(ids(replay("q", std::nullopt)), (std::vector<std::string>{"q-e2", "q-e1"}));

  // A reader resuming at the head sees only what is stored later, in order.
  ASSERT_TRUE(append(numbered("q", 3, 1)));
  // With start 0 these events begin at 5 and 6 ms, before the 1001 to 1004 ms of the stored ones.
  // They must still follow the head, because resuming goes by position and not by start time.
  ASSERT_TRUE(append(numbered("p", 5, 2, 0)));
  TracePage later = replay("p", page.resume_cursor);
  EXPECT_EQ(ids(later), (std::vector<std::string>{"p-e5", "p-e6"}));
  EXPECT_GT(later.records.front().sequence, page.cursor);
  EXPECT_EQ(later.cursor, later.records.back().sequence);
  // Resuming with nothing new is a success with an empty page, not an error.
  EXPECT_EQ(ids(replay("p", later.resume_cursor)), std::vector<std::string>{});
}

TEST_P(TracePersistenceContract, StatusCountsSaturateAndTheFlagSticks) {
  auto status = [&](const std::string& project) { return runner.run(persistence->status(project)).value(); };
  auto record = [&](const std::string& project, std::uint64_t dropped, bool failed) {
    Status recorded = runner.run(persistence->record_status(project, dropped, failed));
    EXPECT_TRUE(recorded) << recorded.error().to_string();
  };
  // A project nobody has recorded reads as zero and unflagged instead of failing.
  EXPECT_EQ(status("unknown"), (TraceStatus{0, false}));

  record("p", 3, false);
  record("p", 4, false);
  EXPECT_EQ(status("p"), (TraceStatus{7, false}));
  // The largest unsigned 64-bit count must be held at the largest signed one, 2^63 - 1, and adding
  // 5 more must leave it there instead of wrapping.
  record("big", 18446744073709551615u, false);
  EXPECT_EQ(status("big"), (TraceStatus{9223372036854775807u, false}));
  record("big", 5, false);
  EXPECT_EQ(status("big"), (TraceStatus{9223372036854775807u, false}));

  // The first call sets the flag and no later false clears it, while the count goes on adding: 0 +
  // 0 + 2 = 2.
  record("f", 0, true);
  record("f", 0, false);
  record("f", 2, false);
  EXPECT_EQ(status("f"), (TraceStatus{2, true}));
  record("quiet", 0, false);
  EXPECT_EQ(status("quiet"), (TraceStatus{0, false}));
  EXPECT_EQ(status("p"), (TraceStatus{7, false})) << "projects are apart";
}

TEST_P(TracePersistenceContract, MetricsRankPercentilesPerClass) {
  Batch batch{"m"};
  auto add = [&](TraceSpec spec) { batch.add(std::move(spec)); };
  // Durations 1..n for classes of n attempts, stored in descending order.
  for (int n : {1, 20, 100, 101}) {
    for (int d = n; d >= 1; --d) add({.actor_name = "N" + std::to_string(n), .duration_ms = static_cast<double>(d)});
  }
  // Rerouted attempts count towards a class's total but not towards its success rate or
  // percentiles. A class with nothing else therefore has no value for any of the three, even
  // though one attempt carries a queue wait of 3.
  add({.actor_name = "Rerouted", .outcome = RequestOutcome::rerouted, .queue_wait_ms = 3});
  add({.actor_name = "Rerouted", .outcome = RequestOutcome::rerouted});
  add({.actor_name = "Mixed", .duration_ms = 4, .queue_wait_ms = 9});
  add({.actor_name = "Mixed", .duration_ms = 2, .queue_wait_ms = 5});
  add({.actor_name = "Mixed", .duration_ms = 3});
  add({.actor_name = "Mixed", .outcome = RequestOutcome::failed, .duration_ms = 1});
  add({.actor_name = "Mixed", .outcome = RequestOutcome::rerouted, .duration_ms = 50, .queue_wait_ms = 70});
  add({.actor_name = "N1", .started_at_ms = 5000, .duration_ms = 99});  // out of range
  add({.project = "other", .actor_name = "N1", .duration_ms = 99});
  ASSERT_TRUE(append(batch.events));

  // The bound drops the event at 5000 ms. If that one or the other project's leaked in, N1 would
  // show two attempts and a 95th percentile of 99.
  auto metrics = runner.run(persistence->metrics("p", TimeRange{std::nullopt, 4000}));
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  // Percentiles take the value at rank ceil(0.95 * n): 19 of 20, 95 of 100, and 96 of 101 since
  // 95.95 rounds up. Mixed has five attempts, one rerouted, so three of four succeed (75 %), the
  // durations 1 to 4 give 4, and the waits 5 and 9 give 9. Classes come in text order, which puts
  // N100 before N20.
  const std::vector<ClassMetrics> want = {
      {"Mixed", 5, 75.0, 4.0, 9.0},
      {"N1", 1, 100.0, 1.0, std::nullopt},
      {"N100", 100, 100.0, 95.0, std::nullopt},
      {"N101", 101, 100.0, 96.0, std::nullopt},
      {"N20", 20, 100.0, 19.0, std::nullopt},
      {"Rerouted", 2, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(metrics->classes, want);
  EXPECT_EQ(metrics->total.actor_name, "");
  // 1 + 20 + 100 + 101 numbered attempts, 2 in Rerouted and 5 in Mixed make 229. Without the three
  // rerouted ones 226 remain, and one of those failed, which leaves 225 successes.
  EXPECT_EQ(metrics->total.count, 229);
  // The comparison is exact, so the order of operations matters: dividing before multiplying by
  // 100 may differ in the last bit.
  EXPECT_EQ(metrics->total.success, 225 * 100.0 / 226);
  EXPECT_EQ(metrics->total.queue_p95, 9.0);

  auto empty = runner.run(persistence->metrics("p", TimeRange{6000, std::nullopt}));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, OverviewMetrics{});
}

TEST_P(TracePersistenceContract, QueueWaitsCountAttemptsThatWaited) {
  Batch batch{"q"};
  auto add = [&](TraceSpec spec) { batch.add(std::move(spec)); };
  // For a1 only the waits 2 and 4 may count: the failed attempt is included, while the rerouted
  // one and the one without a wait are left out. That gives 2 attempts, an average of 3 and a top
  // value of 4; counting the rerouted 100 would change all three.
  add({.actor_name = "A", .actor_id = "a1", .queue_wait_ms = 2});
  add({.actor_name = "A", .actor_id = "a1", .outcome = RequestOutcome::failed, .queue_wait_ms = 4});
  add({.actor_name = "A", .actor_id = "a1", .outcome = RequestOutcome::rerouted, .queue_wait_ms = 100});
  add({.actor_name = "A", .actor_id = "a1"});
  add({.actor_name = "A", .actor_id = "a2", .started_at_ms = 3000, .queue_wait_ms = 10});
  for (int i = 0; i < 3; ++i) add({.actor_name = "B", .actor_id = "b1", .queue_wait_ms = 1});
  add({.project = "other", .actor_name = "B", .actor_id = "b1", .queue_wait_ms = 1});
  ASSERT_TRUE(append(batch.events));

  // Rows are expected with the most waiting attempts first: 3 for b1, 2 for a1, 1 for a2. The
  // bounds at 2500 ms split off a2, whose attempt starts at 3000, and an unknown class gives no
  // rows instead of an error.
  struct Case {
    std::string name;
    QueueWaitQuery query;
    std::vector<QueueWaitRow> rows;
  } cases[] = {
      {"all", {}, {{"B", "b1", 3, 1, 1}, {"A", "a1", 2, 3, 4}, {"A", "a2", 1, 10, 10}}},
      {"one class", {std::nullopt, std::nullopt, "A"}, {{"A", "a1", 2, 3, 4}, {"A", "a2", 1, 10, 10}}},
      {"until", {std::nullopt, 2500, std::nullopt}, {{"B", "b1", 3, 1, 1}, {"A", "a1", 2, 3, 4}}},
      {"from", {2500, std::nullopt, std::nullopt}, {{"A", "a2", 1, 10, 10}}},
      {"unknown class", {std::nullopt, std::nullopt, "C"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = runner.run(persistence->queue_waits("p", c.query));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST_P(TracePersistenceContract, WebSocketSessionsMeetTheRangeBySpan) {
  Batch batch{"w"};
  // The actor, kind, connection, operation and time set here replace whatever the spec carries, so
  // callers pass only host, outcome and metadata in it.
  auto add = [&](std::string connection, std::string operation, std::uint64_t at, TraceSpec spec = {}) {
    spec.actor_name = "Room";
    spec.actor_id = "r1";
    spec.kind = RequestKind::websocket;
    spec.connection_id = std::move(connection);
    spec.operation = std::move(operation);
    spec.started_at_ms = at;
    batch.add(std::move(spec));
  };
  add("c1", "onConnect", 100, {.host_id = "h1", .metadata = nlohmann::json{{"user", "u"}}});
  // The message comes from another host than the connect. The session must keep h1, the host of
  // its onConnect, and still count this message as its one failure.
  add("c1", "onMessage", 200, {.outcome = RequestOutcome::failed, .host_id = "h9"});
  add("c1", "onMessage", 250);
  add("c1", "onDisconnect", 300);
  add("c2", "onConnect", 400, {.host_id = "h2"});
  add("c3", "onConnect", 10);
  // A rerouted disconnect still closes the session, at 20, and is not counted as a failure.
  add("c3", "onDisconnect", 20, {.outcome = RequestOutcome::rerouted});
  // This event starts inside c1's span but belongs to no connection, so it must neither open a
  // session nor add to c1's two messages.
  batch.events.push_back(trace_event({.event_id = "method", .started_at_ms = 255}));
  ASSERT_TRUE(append(batch.events));

  // The three times are the opening, the close and the last event. c2 never disconnects, so its
  // close is empty and its last event is the connect at 400.
  const SocketSession c1{"c1", "Room", "r1", "h1", 100, 300, 300, 2, 1, nlohmann::json{{"user", "u"}}};
  const SocketSession c2{"c2", "Room", "r1", "h2", 400, std::nullopt, 400, 0, 0, std::nullopt};
  const SocketSession c3{"c3", "Room", "r1", "h1", 10, 20, 20, 0, 0, std::nullopt};
  // Both ends of a range are inclusive: 300 to 350 still meets c1 through its disconnect at 300.
  // c2 opens at 400 and c3 ends at 20, so neither middle range may return them.
  struct Case {
    std::string name;
    TimeRange range;
    std::vector<SocketSession> sessions;
  } cases[] = {
      {"all, latest opened first", {}, {c2, c1, c3}},
      {"inside one session's span", {250, 260}, {c1}},
      {"touching its last event", {300, 350}, {c1}},
      {"before every session", {std::nullopt, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = runner.run(persistence->websockets("p", c.range));
    ASSERT_TRUE(sessions) << sessions.error().to_string();
    EXPECT_EQ(*sessions, c.sessions);
  }
}

TEST_P(TracePersistenceContract, ResumedReplayStopsAtTheLimit) {
  ASSERT_TRUE(append(numbered("p", 0, 1)));
  const TracePage start = replay("p", std::nullopt);

  // One event more than the limit, p-e1 to p-e51, so that the first page is cut off and one record
  // is left for the second.
  ASSERT_TRUE(append(numbered("p", 1, 51)));
  TracePage first = replay("p", start.resume_cursor, 50);
  ASSERT_EQ(first.records.size(), 50u);
  EXPECT_EQ(first.records.front().event.event_id, "p-e1");
  EXPECT_EQ(first.records.back().event.event_id, "p-e50");
  EXPECT_EQ(first.cursor, first.records.back().sequence);
  ASSERT_TRUE(first.next_cursor);
  // A resumed replay moves forward, so continuing the page and resuming the stream start from the
  // same point.
  EXPECT_EQ(*first.next_cursor, first.resume_cursor);
  TracePage rest = replay("p", first.next_cursor, 50);
  EXPECT_EQ(ids(rest), std::vector<std::string>{"p-e51"});
  EXPECT_FALSE(rest.next_cursor);

  // p-e52 to p-e101 are exactly 50 events. A full page alone must not produce a next cursor; the
  // store has to know whether anything lies beyond it.
  ASSERT_TRUE(append(numbered("p", 52, 50)));
  TracePage exact = replay("p", rest.resume_cursor, 50);
  EXPECT_EQ(exact.records.size(), 50u);
  EXPECT_FALSE(exact.next_cursor);
  EXPECT_EQ(exact.cursor, exact.records.back().sequence);

  // A fresh start keeps the newest events only.
  TracePage fresh = replay("p", std::nullopt, 3);
  EXPECT_EQ(ids(fresh), (std::vector<std::string>{"p-e101", "p-e100", "p-e99"}));
  // Older events exist, yet a fresh start offers no cursor to them; paging backwards is what
  // history() is for.
  EXPECT_FALSE(fresh.next_cursor);
}

TEST_P(TracePersistenceContract, HistoryBreaksTiesByPositionAcrossPages) {
  // Three events share the start time 1000, two from one batch and one from a later append. The
  // page limit of 2 then cuts through the tie, so a cursor that held the start time alone would
  // lose or repeat t1.
  ASSERT_TRUE(append({trace_event({.event_id = "old", .started_at_ms = 900})}));
  ASSERT_TRUE(append({trace_event({.event_id = "t1", .started_at_ms = 1000}),
                      trace_event({.event_id = "t2", .started_at_ms = 1000})}));
  ASSERT_TRUE(append({trace_event({.event_id = "t3", .started_at_ms = 1000})}));

  TracePage first = history("p", HistoryQuery{.limit = 2});
  EXPECT_EQ(ids(first), (std::vector<std::string>{"t3", "t2"}));
  ASSERT_TRUE(first.next_cursor);
  TracePage second = history("p", HistoryQuery{.limit = 2, .cursor = first.next_cursor});
  EXPECT_EQ(ids(second), (std::vector<std::string>{"t1", "old"}));
  // The second page is full as well, but nothing follows it, so it must not promise another.
  EXPECT_FALSE(second.next_cursor);
  EXPECT_FALSE(second.reset);
}

TEST_P(TracePersistenceContract, HistoryKeepsItsWatermarkWhileAppendsContinue) {
  ASSERT_TRUE(append(numbered("p", 1, 3)));
  TracePage first = history("p", HistoryQuery{.limit = 2});
  EXPECT_EQ(ids(first), (std::vector<std::string>{"p-e3", "p-e2"}));
  // p-e4 and p-e5 are newer than everything on the first page. A listing paged by offset would now
  // shift and show p-e3 and p-e2 again.
  ASSERT_TRUE(append(numbered("p", 4, 2)));

  TracePage second = history("p", HistoryQuery{.limit = 2, .cursor = first.next_cursor});
  EXPECT_EQ(ids(second), std::vector<std::string>{"p-e1"});
  // Later pages repeat the first page's position and resume token, so a reader may go live from
  // whichever page it stopped at without missing the events appended meanwhile.
  EXPECT_EQ(second.cursor, first.cursor);
  EXPECT_EQ(second.resume_cursor, first.resume_cursor);
  EXPECT_FALSE(second.reset);

  // The listing's resume token hands over to the live stream without a gap.
  EXPECT_EQ(ids(replay("p", first.resume_cursor)), (std::vector<std::string>{"p-e4", "p-e5"}));
  EXPECT_EQ(ids(history("p", HistoryQuery{.limit = 2})), (std::vector<std::string>{"p-e5", "p-e4"}));
}

TEST_P(TracePersistenceContract, HistoryFiltersSelectTheirEvents) {
  Batch batch{"h"};
  auto add = [&](TraceSpec spec) { batch.add(std::move(spec)); };
  add({.actor_name = "A", .actor_id = "a1", .started_at_ms = 10, .request_id = "r0"});
  add({.actor_name = "A", .actor_id = "a2", .started_at_ms = 20, .outcome = RequestOutcome::rerouted,
       .request_id = "r1"});
  add({.actor_name = "B", .actor_id = "a1", .started_at_ms = 20, .kind = RequestKind::websocket,
       .connection_id = "c1", .request_id = "r1"});
  add({.actor_name = "B", .actor_id = "a1", .started_at_ms = 30, .outcome = RequestOutcome::failed,
       .request_id = "r2"});
  add({.project = "other", .actor_name = "A", .actor_id = "a1", .started_at_ms = 20});
  ASSERT_TRUE(append(batch.events));

  // Filters combine with AND and both time bounds are inclusive, so from 20 to 20 finds h1 and h2.
  // The last case sets its filters by position, which ties it to the member order of HistoryQuery.
  // The other project's event is h4 and may not appear in any case.
  struct Case {
    std::string name;
    HistoryQuery query;
    std::vector<std::string> ids;
  } cases[] = {
      {"none", {}, {"h3", "h2", "h1", "h0"}},
      {"request ID", {.request_id = "r1"}, {"h2", "h1"}},
      {"unknown request ID", {.request_id = "zz"}, {}},
      {"connection ID", {.connection_id = "c1"}, {"h2"}},
      {"actor name", {.actor_name = "A"}, {"h1", "h0"}},
      {"actor ID", {.actor_id = "a1"}, {"h3", "h2", "h0"}},
      {"rerouted", {.outcome = RequestOutcome::rerouted}, {"h1"}},
      {"from equals to", {.from_ms = 20, .to_ms = 20}, {"h2", "h1"}},
      {"from", {.from_ms = 21}, {"h3"}},
      {"everything", {"r1", "c1", "B", "a1", RequestOutcome::completed, 20, 20}, {"h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracePage page = history("p", c.query);
    EXPECT_EQ(ids(page), c.ids);
    EXPECT_FALSE(page.next_cursor);
    // No case sets a limit, so this is the default page size as the store reports it.
    EXPECT_EQ(page.capacity, 100u);
  }
}

TEST_P(TracePersistenceContract, RefusedCursorsAreInvalidQueries) {
  ASSERT_TRUE(append(numbered("p", 1, 3)));
  ASSERT_TRUE(append(numbered("q", 1, 3)));
  TracePage listing = history("q", HistoryQuery{.limit = 1});
  ASSERT_TRUE(listing.next_cursor);

  // A history cursor is bound to the project and filters it was issued for. Here q's cursor is
  // used on p, with the same limit and no filter, so the project is the only difference.
  auto other_project = runner.run(persistence->history("p", HistoryQuery{.limit = 1, .cursor = listing.next_cursor}));
  ASSERT_FALSE(other_project);
  EXPECT_TRUE(other_project.error().is(ErrorKind::invalid_trace_query));
  // The project is right this time, but the added outcome filter makes it a different listing.
  auto other_filter = runner.run(
      persistence->history("q", HistoryQuery{.outcome = RequestOutcome::failed, .limit = 1, .cursor = listing.next_cursor}));
  ASSERT_FALSE(other_filter);
  EXPECT_TRUE(other_filter.error().is(ErrorKind::invalid_trace_query));
  // Text that is no cursor at all is refused with the same error kind, and its message is the
  // fixed kInvalidTraceQuery instead of details of the parsing.
  auto tampered = runner.run(persistence->replay("p", ReplayRequest{"not a token", 500}));
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().is(ErrorKind::invalid_trace_query));
  EXPECT_EQ(tampered.error().message(), request_traces::persistence::kInvalidTraceQuery);

  // A project without events lists as an empty page at position 0, not as an error.
  TracePage empty = history("empty", HistoryQuery{});
  EXPECT_TRUE(empty.records.empty());
  EXPECT_EQ(empty.cursor, 0u);
  EXPECT_FALSE(empty.next_cursor);
}

}  // namespace trace_persistence_contract
}  // namespace
}  // namespace ostrel::testing
