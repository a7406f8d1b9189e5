// The analytics of a project's stored traces: class metrics, queue waits and
// WebSocket sessions, each one statement in autocommit mode, at most 500 rows.
#include <utility>

#include "json/value.hpp"
#include "request_traces/persistence/sqlite/internal/queries.hpp"

namespace ostrel::request_traces::persistence::sqlite::internal {
namespace {

// Percentiles are nearest-rank: of n values ascending, the one at rank
// max(1, ceil(95 n / 100)); absent queue waits sort last and are not counted.
constexpr char kMetrics[] =
    "WITH scoped AS (SELECT actor_name, outcome, json_extract(event, '$.durationMs') AS duration_ms, "
    "json_extract(event, '$.queueWaitMs') AS queue_wait_ms FROM traces "
    "WHERE project_id = ?3 AND (?1 IS NULL OR started_at_ms >= ?1) AND (?2 IS NULL OR started_at_ms <= ?2)), "
    "events AS (SELECT actor_name, outcome, duration_ms, queue_wait_ms FROM scoped UNION ALL "
    "SELECT '' AS actor_name, outcome, duration_ms, queue_wait_ms FROM scoped), "
    "attempts AS (SELECT actor_name, outcome, duration_ms, queue_wait_ms, "
    "ROW_NUMBER() OVER (PARTITION BY actor_name ORDER BY duration_ms) AS duration_rank, "
    "COUNT(*) OVER (PARTITION BY actor_name) AS attempts, "
    "ROW_NUMBER() OVER (PARTITION BY actor_name ORDER BY queue_wait_ms IS NULL, queue_wait_ms) AS queue_rank, "
    "COUNT(queue_wait_ms) OVER (PARTITION BY actor_name) AS queued "
    "FROM events WHERE outcome <> 'rerouted'), "
    "summary AS (SELECT actor_name, MAX(attempts) AS attempts, SUM(outcome = 'completed') AS completed, "
    "MAX(CASE WHEN duration_rank = MAX(1, (attempts * 95 + 99) / 100) THEN duration_ms END) AS p95_duration_ms, "
    "MAX(CASE WHEN queued > 0 AND queue_rank = MAX(1, (queued * 95 + 99) / 100) THEN queue_wait_ms END) "
    "AS p95_queue_wait_ms FROM attempts GROUP BY actor_name) "
    "SELECT e.actor_name, COUNT(*) AS total, COALESCE(s.attempts, 0) AS attempts, "
    "COALESCE(s.completed, 0) AS completed, s.p95_duration_ms, s.p95_queue_wait_ms "
    "FROM events e LEFT JOIN summary s ON s.actor_name = e.actor_name "
    "GROUP BY e.actor_name ORDER BY e.actor_name LIMIT 500";

// A NULL bound or actor name switches its own condition off. A wait of 0 is not NULL and so counts
// as admitted, while events without a wait and rerouted ones are left out. Sorting ties by name
// and ID keeps the order, and what the row limit cuts, the same from run to run.
constexpr char kQueueWaits[] =
    "WITH waits AS (SELECT actor_name, actor_id, outcome, started_at_ms, "
    "json_extract(event, '$.queueWaitMs') AS queue_wait_ms FROM traces WHERE project_id = ?4) "
    "SELECT actor_name, actor_id, COUNT(*) AS admitted, AVG(queue_wait_ms), MAX(queue_wait_ms) FROM waits "
    "WHERE queue_wait_ms IS NOT NULL AND outcome <> 'rerouted' "
    "AND (?1 IS NULL OR started_at_ms >= ?1) AND (?2 IS NULL OR started_at_ms <= ?2) "
    "AND (?3 IS NULL OR actor_name = ?3) "
    "GROUP BY actor_name, actor_id ORDER BY admitted DESC, actor_name, actor_id LIMIT 500";

// Within a session, rank 1 goes to the earliest onConnect, or to the earliest event when there is
// none, and that row supplies the host. The time range is tested in HAVING, on whole sessions:
// with a range of 100 to 200, a session with events at 50 and 250 is kept because it spans the
// range, and its messages and failures are counted over all its events, those outside the range
// included.
constexpr char kSessions[] =
    "WITH events AS (SELECT position, event, actor_name, actor_id, outcome, started_at_ms, "
    "json_extract(event, '$.hostId') AS host_id, json_extract(event, '$.connectionId') AS connection_id, "
    "json_extract(event, '$.kind') AS kind, json_extract(event, '$.operation') AS operation "
    "FROM traces WHERE project_id = ?3), "
    "ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY connection_id, actor_name, actor_id "
    "ORDER BY operation = 'onConnect' DESC, started_at_ms, position) AS session_rank "
    "FROM events WHERE kind = 'websocket' AND connection_id IS NOT NULL) "
    "SELECT connection_id, actor_name, actor_id, "
    "MAX(CASE WHEN session_rank = 1 THEN host_id END) AS host_id, "
    "MIN(CASE WHEN operation = 'onConnect' THEN started_at_ms END) AS opened_at_ms, "
    "MAX(CASE WHEN operation = 'onDisconnect' THEN started_at_ms END) AS closed_at_ms, "
    "MAX(started_at_ms) AS last_seen_ms, "
    "MAX(CASE WHEN session_rank = 1 AND operation = 'onConnect' THEN event END) AS connect_event, "
    "SUM(operation = 'onMessage') AS messages, "
    "SUM(outcome NOT IN ('completed', 'rerouted')) AS failures "
    "FROM ranked GROUP BY connection_id, actor_name, actor_id "
    "HAVING (?1 IS NULL OR MAX(started_at_ms) >= ?1) AND (?2 IS NULL OR MIN(started_at_ms) <= ?2) "
    "ORDER BY COALESCE(opened_at_ms, last_seen_ms) DESC, connection_id LIMIT 500";

// Both bounds sit in parameters 1 and 2 in all three statements, and an absent bound is bound as
// NULL, which turns its condition off. The project's number differs between the statements, so the
// caller passes it.
Result<sys::SqliteStatement> prepare_ranged(sys::SqliteConnection& connection, const char* sql,
                                            std::string_view project_id, const std::optional<std::uint64_t>& from,
                                            const std::optional<std::uint64_t>& to, int project_index) {
  sys::SqliteStatement statement = TRY(connection.prepare(sql));
  TRY(bind_optional(statement, 1, from));
  TRY(bind_optional(statement, 2, to));
  TRY(statement.bind_text(project_index, project_id));
  return statement;
}

}  // namespace

// The query feeds each event in twice, once under its actor name and once under the empty name, so
// the group with the empty name is the project's total. That name sorts first, so the row limit
// cuts classes and not the total. The count includes rerouted events; attempts and percentiles do
// not. With 20 attempts the p95 rank is (20 * 95 + 99) / 100 = 19 in integer division, and with 10
// it is 10, the slowest one.
Result<metrics::OverviewMetrics> overview_metrics(sys::SqliteConnection& connection, std::string_view project_id,
                                                  const metrics::TimeRange& range) {
  sys::SqliteStatement statement =
      TRY(prepare_ranged(connection, kMetrics, project_id, range.from_ms, range.to_ms, 3));
  metrics::OverviewMetrics out;
  while (TRY(statement.step())) {
    metrics::ClassMetrics row;
    row.actor_name = statement.column_text(0);
    row.count = statement.column_int64(1);
    const std::int64_t attempts = statement.column_int64(2);
    const std::int64_t completed = statement.column_int64(3);
    // When all of a group's events were rerouted there are no attempts, and success keeps its
    // default instead of dividing by zero. With 8 of 10 completed it is 80.
    if (attempts > 0) row.success = static_cast<double>(completed) * 100.0 / static_cast<double>(attempts);
    // Absent when the group has no attempts; the queue percentile is also absent when no attempt
    // recorded a wait.
    row.p95 = optional_double(statement, 4);
    row.queue_p95 = optional_double(statement, 5);
    if (row.actor_name.empty()) {
      out.total = std::move(row);
    } else {
      out.classes.push_back(std::move(row));
    }
  }
  return out;
}

Result<std::vector<metrics::QueueWaitRow>> queue_waits(sys::SqliteConnection& connection,
                                                       std::string_view project_id,
                                                       const metrics::QueueWaitQuery& query) {
  sys::SqliteStatement statement =
      TRY(prepare_ranged(connection, kQueueWaits, project_id, query.from_ms, query.to_ms, 4));
  // Parameter 3 belongs to the actor filter here, which is why the project was bound as 4.
  TRY(bind_optional(statement, 3, query.actor_name));
  std::vector<metrics::QueueWaitRow> rows;
  while (TRY(statement.step())) {
    // The query drops NULL waits before grouping, so each group has an average and a maximum; the
    // zero fallbacks only turn the optionals into plain numbers.
    rows.push_back({statement.column_text(0), statement.column_text(1), statement.column_int64(2),
                    optional_double(statement, 3).value_or(0), optional_double(statement, 4).value_or(0)});
  }
  return rows;
}

Result<std::vector<metrics::SocketSession>> socket_sessions(sys::SqliteConnection& connection,
                                                            std::string_view project_id,
                                                            const metrics::TimeRange& range) {
  sys::SqliteStatement statement =
      TRY(prepare_ranged(connection, kSessions, project_id, range.from_ms, range.to_ms, 3));
  std::vector<metrics::SocketSession> sessions;
  while (TRY(statement.step())) {
    metrics::SocketSession session;
    // Column 7 holds the text of the onConnect event ranked first and is NULL for a session whose
    // connect is not stored; its metadata then keeps the default.
    if (!statement.is_null(7)) {
      // A connect event that does not parse fails the whole listing, not just its session.
      json::Value connect = TRY(json::read<json::Value>(statement.column_text(7)));
      if (connect.is_object()) {
        if (auto member = connect.find("metadata"); member != connect.end()) session.metadata = *member;
      }
    }
    session.connection_id = statement.column_text(0);
    session.actor_name = statement.column_text(1);
    session.actor_id = statement.column_text(2);
    if (auto host = statement.text(3)) session.host_id = std::string(*host);
    // Opened is the earliest onConnect and closed the latest onDisconnect; either is absent when
    // no such event is stored, so a session without a closing time may still be running.
    session.opened_at_ms = optional_int64(statement, 4);
    session.closed_at_ms = optional_int64(statement, 5);
    session.last_seen_ms = optional_int64(statement, 6);
    session.messages = statement.column_int64(8);
    session.failures = statement.column_int64(9);
    sessions.push_back(std::move(session));
  }
  return sessions;
}

}  // namespace ostrel::request_traces::persistence::sqlite::internal
