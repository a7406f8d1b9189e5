/*
 * Checks how query strings become typed trace queries and how those queries are then validated.
 * Reading and validating are separate steps with different errors: a reader rejects unknown,
 * repeated or unparsable fields with a deserialization message, while validate() checks ranges and
 * reports the first violation as invalid_trace_query. The history query is tried first, then the
 * two analytics queries, which read fewer keys but give the same messages for the same violations.
 * The cases are tables without shared state, so a row can be added on its own.
 */
#include "request_traces/history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "request_traces/metrics.hpp"

namespace ostrel::request_traces {
namespace {
namespace history_test {

using history::HistoryQuery;
using request_tracking::RequestOutcome;
using metrics::QueueWaitQuery;
using metrics::TimeRange;

TEST(HistoryQueryReading, ReadsEveryKeyAndDefaultsTheLimit) {
  // Values are form-decoded before they are parsed: "r+1" becomes "r 1" and "c%2F2" becomes "c/2".
  // "%2B5" becomes "+5", which the number reader takes as 5.
  auto query = history::read_history_query(
      "requestId=r+1&connectionId=c%2F2&actorName=Counter&actorId=a-1&outcome=rerouted"
      "&fromMs=%2B5&toMs=9&limit=7&cursor=abc_-");
  ASSERT_TRUE(query) << query.error().to_string();
  EXPECT_EQ(*query, (HistoryQuery{"r 1", "c/2", "Counter", "a-1", RequestOutcome::rerouted, 5, 9, 7, "abc_-"}));

  auto empty = history::read_history_query("");
  ASSERT_TRUE(empty) << empty.error().to_string();
  // An empty string reads as a default-constructed query, whose limit is 100 rather than 0, so it
  // also passes validation.
  EXPECT_EQ(*empty, HistoryQuery{});
  EXPECT_EQ(empty->limit, 100u);
  EXPECT_TRUE(empty->validate());
}

// Every rejection is the query reader's 400; the texts below are its own.
TEST(HistoryQueryReading, RejectsWhatTheRecordDoesNotAllow) {
  // Field and outcome names are matched by case, so "Completed" is unknown. The last row is 2^64,
  // one more than an unsigned 64-bit value can hold, and has its own message, unlike text that is
  // no number.
  struct Case {
    std::string query, message;
  } cases[] = {
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"requestId=a&requestId=a", "duplicate field `requestId`"},
      {"page=2",
       "page: unknown field `page`, expected one of `requestId`, `connectionId`, `actorName`, `actorId`, `outcome`, "
       "`fromMs`, `toMs`, `limit`, `cursor`"},
      {"outcome=Completed", "outcome: unknown variant `Completed`, expected one of `completed`, `failed`, "
                            "`rejected`, `rerouted`, `interrupted`"},
      {"limit=ten", "limit: invalid digit found in string"},
      {"fromMs=-1", "fromMs: invalid digit found in string"},
      {"toMs=18446744073709551616", "toMs: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = history::read_history_query(c.query);
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().message(), "Failed to deserialize query string: " + c.message);
    EXPECT_EQ(query.error().http_status(), 400);
    // The kind tells a query that could not be read from one that was read and then failed
    // validate().
    EXPECT_FALSE(query.error().is(ErrorKind::invalid_trace_query));
  }
}

// The rows with two faults pin the order of the checks: IDs, limit, cursor, timestamps, their
// order, then the actor. For example, limit 501 with an empty cursor reports the limit. Moving a
// check in validate() changes which message a caller gets.
TEST(HistoryQueryChecks, FirstViolationWinsWithItsMessage) {
  // Sizes on both sides of the bound: 256 bytes pass and 257 fail, for request IDs.
  const std::string id256(256, 'r');
  const std::string id257(257, 'r');
  struct Case {
    std::string name;
    HistoryQuery query;
    std::string message;  // empty: passes
  } cases[] = {
      {"empty request ID", {.request_id = ""}, "invalid request or connection ID"},
      {"request ID of 256 bytes", {.request_id = id256}, ""},
      {"request ID of 257 bytes", {.request_id = id257}, "invalid request or connection ID"},
      {"connection ID of 257 bytes", {.connection_id = id257}, "invalid request or connection ID"},
      {"ID checked before the limit", {.request_id = "", .limit = 0}, "invalid request or connection ID"},
      {"limit 0", {.limit = 0}, "limit must be between 1 and 500"},
      {"limit 1", {.limit = 1}, ""},
      {"limit 500", {.limit = 500}, ""},
      {"limit 501", {.limit = 501}, "limit must be between 1 and 500"},
      {"limit before cursor", {.limit = 501, .cursor = ""}, "limit must be between 1 and 500"},
      {"empty cursor", {.cursor = ""}, "invalid history cursor"},
      {"cursor of 4096 bytes", {.cursor = std::string(4096, 'a')}, ""},
      {"cursor of 4097 bytes", {.cursor = std::string(4097, 'a')}, "invalid history cursor"},
      {"cursor before times", {.from_ms = 9007199254740992, .cursor = ""}, "invalid history cursor"},
      {"fromMs at 2^53 - 1", {.from_ms = 9007199254740991}, ""},
      {"fromMs at 2^53", {.from_ms = 9007199254740992}, "invalid timestamp"},
      {"toMs at 2^53", {.to_ms = 9007199254740992}, "invalid timestamp"},
      {"timestamp before order", {.from_ms = 9007199254740992, .to_ms = 1}, "invalid timestamp"},
      {"fromMs above toMs", {.from_ms = 5, .to_ms = 4}, "fromMs must not exceed toMs"},
      {"fromMs equal to toMs", {.from_ms = 5, .to_ms = 5}, ""},
      {"order before actor", {.actor_name = "a b", .from_ms = 5, .to_ms = 4}, "fromMs must not exceed toMs"},
      {"actor name with a space", {.actor_name = "a b"},
       "actor name may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"actor name of 49 bytes", {.actor_name = std::string(49, 'n')}, "actor name must be at most 48 bytes"},
      {"empty actor name", {.actor_name = ""}, "actor name must not be empty"},
      {"actor ID of 129 bytes", {.actor_id = std::string(129, 'i')}, "actor ID must be at most 128 bytes"},
      {"actor ID only", {.actor_id = "a.b_c-1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = c.query.validate();
    // A passing row ends here, because a successful status has no error for the checks below to
    // read.
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_TRUE(checked.error().is(ErrorKind::invalid_trace_query));
  }
}

TEST(AnalyticsQueries, ReadOnlyTheirKeysAndCheckLikeTheHistoryQuery) {
  auto range = metrics::read_time_range("fromMs=1&toMs=2");
  ASSERT_TRUE(range) << range.error().to_string();
  EXPECT_EQ(*range, (TimeRange{1, 2}));
  auto waits = metrics::read_queue_wait_query("actorName=Counter&toMs=3");
  ASSERT_TRUE(waits) << waits.error().to_string();
  // The fields are in the order from, to, actor name; the absent fromMs stays nullopt instead of
  // becoming 0.
  EXPECT_EQ(*waits, (QueueWaitQuery{std::nullopt, 3, "Counter"}));

  // The two readers return different result types. Keeping just success or the error lets both fit
  // in one table.
  auto status_of = [](const auto& read) { return read ? Status{} : Status(fail(read.error())); };
  struct Rejection {
    Status read;
    std::string message;
  } rejections[] = {
      {status_of(metrics::read_time_range("actorName=x")), "actorName: unknown field `actorName`, expected `fromMs` or `toMs`"},
      {status_of(metrics::read_time_range("toMs=1&toMs=1")), "duplicate field `toMs`"},
      {status_of(metrics::read_queue_wait_query("limit=5")),
       "limit: unknown field `limit`, expected one of `fromMs`, `toMs`, `actorName`"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.message);
    ASSERT_FALSE(r.read);
    EXPECT_EQ(r.read.error().message(), "Failed to deserialize query string: " + r.message);
  }

  // The statuses are computed while the table is built. "waits reversed" also has a bad actor
  // name, and the time order is reported first, as in the history query.
  struct Check {
    std::string name;
    Status checked;
    std::string message;
  } checks[] = {
      {"range at 2^53", TimeRange{9007199254740992, std::nullopt}.validate(), "invalid timestamp"},
      {"range reversed", TimeRange{5, 4}.validate(), "fromMs must not exceed toMs"},
      {"waits reversed", QueueWaitQuery{5, 4, "a b"}.validate(), "fromMs must not exceed toMs"},
      {"waits actor name", QueueWaitQuery{std::nullopt, std::nullopt, "a b"}.validate(),
       "actor name may contain only ASCII letters, digits, '.', '-', and '_'"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.checked);
    EXPECT_EQ(c.checked.error().message(), c.message);
    EXPECT_TRUE(c.checked.error().is(ErrorKind::invalid_trace_query));
  }
  // Missing bounds are allowed, and so are equal ones: a range from 5 to 5 is not reversed.
  EXPECT_TRUE(TimeRange{}.validate());
  EXPECT_TRUE((QueueWaitQuery{5, 5, "Counter"}.validate()));
}

}  // namespace history_test
}  // namespace
}  // namespace ostrel::request_traces
