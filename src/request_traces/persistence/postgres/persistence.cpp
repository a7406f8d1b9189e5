/*
 * Stores request traces in PostgreSQL and answers queries on them with fixed SQL texts whose
 * placeholders are filled by position. append locks a project row, numbers the new events from its
 * head and writes them as parallel arrays. replay and history read the project's counters and its
 * traces in one snapshot, because the page plan made from the counters must fit the rows. The
 * aggregate queries go through read_rows and are decoded by column index, so select lists,
 * placeholder numbers and decoders have to change together.
 */
#include "request_traces/persistence/postgres/persistence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "request_traces/persistence/postgres/internal/transaction.hpp"

namespace ostrel::request_traces::persistence::postgres {
namespace {

namespace asio = boost::asio;
namespace pg = ::ostrel::postgres;
using internal::Access;
using pg::Param;
using pg::Params;
using pg::PooledConnection;
using pg::Row;

using internal::params;

// The counter is added up as numeric because a bigint sum past the maximum would raise an error;
// LEAST brings it back into range before the cast. With 9223372036854775800 stored and 100 more
// dropped, the row ends at 9223372036854775807. The failure flag is ORed, so a later false does
// not clear it.
constexpr const char* kRecordStatus =
    "INSERT INTO ostrel_trace_projects(project_id,dropped,persistence_failed) "
    "VALUES($1,$2,$3) ON CONFLICT(project_id) DO UPDATE SET "
    "dropped=LEAST(9223372036854775807::numeric,ostrel_trace_projects.dropped::numeric+EXCLUDED.dropped)::bigint,"
    "persistence_failed=ostrel_trace_projects.persistence_failed OR EXCLUDED.persistence_failed";

constexpr const char* kStatus = "SELECT dropped,persistence_failed FROM ostrel_trace_projects WHERE project_id=$1";

constexpr const char* kReadMeta = "SELECT head, pruned, evicted FROM ostrel_trace_projects WHERE project_id = $1";

// Setting head to itself changes no value, but it locks the row until the transaction ends and
// makes RETURNING yield it; DO NOTHING would return no row for an existing project. A new project
// gets its row here, which the UPDATE in kInsertEvents relies on.
constexpr const char* kLockProject =
    "INSERT INTO ostrel_trace_projects (project_id) VALUES ($1) ON CONFLICT (project_id) "
    "DO UPDATE SET head = ostrel_trace_projects.head RETURNING head";

// WITH ORDINALITY counts from 1. With head 10 and three events of which the second is already
// stored, positions 11 and 13 are inserted and head becomes 13. If all are duplicates, MAX over no
// rows is NULL and COALESCE keeps the old head. Positions stay unique only while the project row
// is locked, so kLockProject must run first in the same transaction.
constexpr const char* kInsertEvents =
    "WITH inserted AS ("
    " INSERT INTO ostrel_traces ("
    " project_id, position, event_id, event, started_at_ms, actor_name, actor_id,"
    " outcome, duration_ms, queue_wait_ms, kind, operation, connection_id, host_id, request_id"
    " )"
    " SELECT $1, $2::bigint + ordinal, event_id, event, started_at_ms, actor_name, actor_id,"
    " outcome, duration_ms, queue_wait_ms, kind, operation, connection_id, host_id, request_id"
    " FROM unnest("
    " $3::text[], $4::text[], $5::bigint[], $6::text[], $7::text[], $8::text[],"
    " $9::double precision[], $10::double precision[], $11::text[], $12::text[],"
    " $13::text[], $14::text[], $15::bytea[]"
    " ) WITH ORDINALITY AS batch("
    " event_id, event, started_at_ms, actor_name, actor_id, outcome, duration_ms,"
    " queue_wait_ms, kind, operation, connection_id, host_id, request_id, ordinal"
    " )"
    " ON CONFLICT (event_id) DO NOTHING"
    " RETURNING position"
    ")"
    " UPDATE ostrel_trace_projects"
    " SET head = COALESCE((SELECT MAX(position) FROM inserted), head)"
    " WHERE project_id = $1";

constexpr const char* kReplayAfter =
    "SELECT position, event FROM ostrel_traces WHERE project_id = $1 AND position > $2 AND position <= $3 "
    "ORDER BY position ASC LIMIT $4";

// Sorts by start time, since an event that started earlier can be stored later; position breaks
// ties. The parameters match kReplayAfter, so replay can swap the two.
constexpr const char* kReplayNewest =
    "SELECT position, event FROM ostrel_traces WHERE project_id = $1 AND position > $2 AND position <= $3 "
    "ORDER BY started_at_ms DESC, position DESC LIMIT $4";

// A NULL parameter switches its condition off. The row comparison continues a listing in the order
// of ORDER BY: after (1000, 7) the row (1000, 6) still follows, while (1000, 8) does not. With the
// start time alone, rows that share it could be skipped or repeated at a page border.
constexpr const char* kHistory =
    "SELECT position, event FROM ostrel_traces"
    " WHERE project_id = $1 AND position <= $2"
    " AND ($3::text IS NULL OR actor_name = $3)"
    " AND ($4::text IS NULL OR actor_id = $4)"
    " AND ($5::text IS NULL OR outcome = $5)"
    " AND ($6::bigint IS NULL OR started_at_ms >= $6)"
    " AND ($7::bigint IS NULL OR started_at_ms <= $7)"
    " AND ($8::bigint IS NULL OR (started_at_ms, position) < ($8, $9::bigint))"
    " AND ($11::bytea IS NULL OR request_id = $11)"
    " AND ($12::text IS NULL OR connection_id = $12)"
    " ORDER BY started_at_ms DESC, position DESC LIMIT $10";

// The grouping sets give one row per actor name and one over all rows, which appears even when no
// trace matches. Sorting that row first keeps it inside the limit and leaves room for 499 names.
// Rerouted traces count in total but not in attempts or percentiles. percentile_disc returns a
// value from the data: of 20 durations, the 19th smallest.
constexpr const char* kMetrics =
    "SELECT actor_name, COUNT(*) AS total,"
    " COUNT(*) FILTER (WHERE outcome <> 'rerouted') AS attempts,"
    " COUNT(*) FILTER (WHERE outcome = 'completed') AS completed,"
    " percentile_disc(0.95) WITHIN GROUP (ORDER BY duration_ms) FILTER (WHERE outcome <> 'rerouted'),"
    " percentile_disc(0.95) WITHIN GROUP (ORDER BY queue_wait_ms) FILTER (WHERE outcome <> 'rerouted'),"
    " GROUPING(actor_name) = 1 AS is_total"
    " FROM ostrel_traces"
    " WHERE project_id = $1"
    " AND ($2::bigint IS NULL OR started_at_ms >= $2)"
    " AND ($3::bigint IS NULL OR started_at_ms <= $3)"
    " GROUP BY GROUPING SETS ((actor_name), ())"
    " ORDER BY is_total DESC, actor_name"
    " LIMIT 500";

// Leaving out NULL waits gives every group at least one value, so AVG and MAX are not NULL and
// queue_wait_row can read them as plain doubles. The limit drops the groups with the fewest
// admitted requests.
constexpr const char* kQueueWaits =
    "SELECT actor_name, actor_id, COUNT(*) AS admitted, AVG(queue_wait_ms), MAX(queue_wait_ms)"
    " FROM ostrel_traces"
    " WHERE project_id = $1 AND queue_wait_ms IS NOT NULL AND outcome <> 'rerouted'"
    " AND ($2::bigint IS NULL OR started_at_ms >= $2)"
    " AND ($3::bigint IS NULL OR started_at_ms <= $3)"
    " AND ($4::text IS NULL OR actor_name = $4)"
    " GROUP BY actor_name, actor_id"
    " ORDER BY admitted DESC, actor_name, actor_id"
    " LIMIT 500";

// The range sits in HAVING, not WHERE, so an overlapping session keeps its full counts: one seen
// from 100 to 500 matches the range 200 to 300 with all its messages. The lateral query picks the
// session's onConnect row or, without one, its earliest row, and then connect_event is NULL. The
// outer ORDER BY repeats the sort because a join does not promise to keep it.
constexpr const char* kWebsockets =
    "SELECT s.connection_id, s.actor_name, s.actor_id, first.host_id,"
    " s.opened_at_ms, s.closed_at_ms, s.last_seen_ms,"
    " CASE WHEN first.operation = 'onConnect' THEN first.event END AS connect_event,"
    " s.messages, s.failures"
    " FROM ("
    " SELECT connection_id, actor_name, actor_id,"
    " MIN(started_at_ms) FILTER (WHERE operation = 'onConnect') AS opened_at_ms,"
    " MAX(started_at_ms) FILTER (WHERE operation = 'onDisconnect') AS closed_at_ms,"
    " MAX(started_at_ms) AS last_seen_ms,"
    " COUNT(*) FILTER (WHERE operation = 'onMessage') AS messages,"
    " COUNT(*) FILTER (WHERE outcome NOT IN ('completed', 'rerouted')) AS failures"
    " FROM ostrel_traces"
    " WHERE project_id = $1 AND kind = 'websocket' AND connection_id IS NOT NULL"
    " GROUP BY connection_id, actor_name, actor_id"
    " HAVING ($2::bigint IS NULL OR MAX(started_at_ms) >= $2)"
    " AND ($3::bigint IS NULL OR MIN(started_at_ms) <= $3)"
    " ORDER BY COALESCE(MIN(started_at_ms) FILTER (WHERE operation = 'onConnect'), MAX(started_at_ms)) DESC,"
    " connection_id"
    " LIMIT 500"
    " ) AS s"
    " CROSS JOIN LATERAL ("
    " SELECT host_id, operation, event FROM ostrel_traces"
    " WHERE project_id = $1 AND kind = 'websocket'"
    " AND connection_id = s.connection_id AND actor_name = s.actor_name AND actor_id = s.actor_id"
    " ORDER BY (operation = 'onConnect') DESC, started_at_ms, position"
    " LIMIT 1"
    " ) AS first"
    " ORDER BY COALESCE(s.opened_at_ms, s.last_seen_ms) DESC, s.connection_id";

// Validated query times are at most 2^53 - 1 and positions at most
// 2^63 - 1, so every value fits a signed 64-bit parameter.
Param optional_int64(const std::optional<std::uint64_t>& value) {
  return value ? Param::int64(static_cast<std::int64_t>(*value)) : Param::null(pg::kInt8Oid);
}

Result<std::optional<std::int64_t>> optional_int64(const Row& row, std::size_t i) {
  if (row.is_null(i)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(row.int64(i)));
}

Result<std::optional<double>> optional_double(const Row& row, std::size_t i) {
  if (row.is_null(i)) return std::optional<double>();
  return std::optional<double>(TRY(row.float64(i)));
}

// A plain cast would turn -1 into 18446744073709551615, so negative counters and positions become
// 0 instead.
std::uint64_t unsigned_value(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Uses the caller's connection, so the counters come from the same snapshot as the rows the caller
// reads next. A project without a row gets zero counters, not an error.
asio::awaitable<Result<cursor::TraceMeta>> read_meta(PooledConnection& client, const std::string& project_id) {
  CO_TRY(std::optional<Row> row, co_await client->query_opt(kReadMeta, params(Param::text(project_id))));
  cursor::TraceMeta meta{std::string(kGeneration), 0, 0, 0};
  if (row) {
    CO_TRY(std::int64_t head, row->int64(0));
    CO_TRY(std::int64_t pruned, row->int64(1));
    CO_TRY(std::int64_t evicted, row->int64(2));
    meta.head = unsigned_value(head);
    meta.pruned = unsigned_value(pruned);
    meta.evicted = unsigned_value(evicted);
  }
  co_return meta;
}

Result<std::vector<TraceRecord>> decode_records(const std::vector<Row>& rows) {
  std::vector<TraceRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) {
    TraceRecord record;
    record.sequence = unsigned_value(TRY(row.int64(0)));
    record.event = TRY(trace_event_from_json(TRY(row.text(1))));
    records.push_back(std::move(record));
  }
  return records;
}

// Ends a read transaction, which has nothing to commit. Callers that fail earlier skip this and
// leave the rollback to the pool.
asio::awaitable<Status> rollback(PooledConnection& client) { co_return co_await client->batch("ROLLBACK"); }

// The thirteen arrays of one project's events, in insertion order.
Params event_arrays(const std::vector<const TraceEvent*>& group) {
  std::vector<std::string> event_ids, texts, actor_names, actor_ids, outcomes, kinds, operations, host_ids;
  std::vector<std::optional<std::string>> connection_ids, request_ids;
  std::vector<std::optional<std::int64_t>> started;
  std::vector<std::optional<double>> durations, queue_waits;
  // Each pass must add one entry to all thirteen vectors: unnest pads shorter arrays with NULL, so
  // a missed entry would shift later values into the wrong event's row.
  for (const TraceEvent* event : group) {
    const RequestTrace& trace = event->trace;
    event_ids.push_back(event->event_id);
    // decode_records rebuilds events from this JSON text alone; the separate columns serve the
    // filters, the sorting and the aggregates.
    texts.push_back(to_json(*event));
    started.emplace_back(static_cast<std::int64_t>(trace.started_at_ms));
    actor_names.push_back(trace.actor_name);
    actor_ids.push_back(trace.actor_id);
    outcomes.emplace_back(request_tracking::to_string(trace.outcome));
    durations.emplace_back(trace.duration_ms);
    queue_waits.push_back(trace.queue_wait_ms);
    kinds.emplace_back(to_string(trace.kind));
    operations.push_back(trace.operation);
    connection_ids.push_back(trace.connection_id);
    host_ids.push_back(event->host_id);
    request_ids.emplace_back(trace.request_id);
  }
  // The order is that of $3 to $15 in kInsertEvents. Many neighbours are text arrays, so a swap
  // would be stored without an error.
  return {Param::text_array(event_ids),        Param::text_array(texts),
          Param::int64_array(started),         Param::text_array(actor_names),
          Param::text_array(actor_ids),        Param::text_array(outcomes),
          Param::float64_array(durations),     Param::float64_array(queue_waits),
          Param::text_array(kinds),            Param::text_array(operations),
          Param::optional_text_array(connection_ids), Param::text_array(host_ids),
          Param::bytea_array(request_ids)};
}

Result<metrics::ClassMetrics> class_metrics(const Row& row) {
  metrics::ClassMetrics out;
  out.actor_name = TRY(row.optional_text(0)).value_or("");
  out.count = TRY(row.int64(1));
  const std::int64_t attempts = TRY(row.int64(2));
  const std::int64_t completed = TRY(row.int64(3));
  // Three completed of four attempts give 75.0. With no attempts, as when all traces were
  // rerouted, success keeps its default instead of dividing by zero.
  if (attempts > 0) out.success = static_cast<double>(completed) * 100.0 / static_cast<double>(attempts);
  out.p95 = TRY(optional_double(row, 4));
  out.queue_p95 = TRY(optional_double(row, 5));
  return out;
}

Result<metrics::SocketSession> socket_session(const Row& row) {
  metrics::SocketSession out;
  // Column 7 is NULL unless the session has a stored onConnect event. Metadata then keeps its
  // default, as it does when the event has no such member, but JSON that cannot be parsed fails
  // the row.
  if (auto connect = TRY(row.optional_text(7))) {
    json::Value parsed = TRY(json::read<json::Value>(*connect));
    if (parsed.is_object()) {
      if (auto member = parsed.find("metadata"); member != parsed.end()) out.metadata = *member;
    }
  }
  out.connection_id = TRY(row.text(0));
  out.actor_name = TRY(row.text(1));
  out.actor_id = TRY(row.text(2));
  out.host_id = TRY(row.optional_text(3));
  out.opened_at_ms = TRY(optional_int64(row, 4));
  out.closed_at_ms = TRY(optional_int64(row, 5));
  out.last_seen_ms = TRY(optional_int64(row, 6));
  out.messages = TRY(row.int64(8));
  out.failures = TRY(row.int64(9));
  return out;
}

Result<metrics::OverviewMetrics> overview_metrics(const std::vector<Row>& rows) {
  metrics::OverviewMetrics out;
  for (const Row& row : rows) {
    metrics::ClassMetrics metrics = TRY(class_metrics(row));
    // The total is recognised by its flag, so this loop does not depend on the sort order of
    // kMetrics.
    if (TRY(row.boolean(6))) {
      out.total = std::move(metrics);
    } else {
      out.classes.push_back(std::move(metrics));
    }
  }
  return out;
}

Result<metrics::QueueWaitRow> queue_wait_row(const Row& row) {
  metrics::QueueWaitRow wait;
  wait.actor_name = TRY(row.text(0));
  wait.actor_id = TRY(row.text(1));
  wait.admitted = TRY(row.int64(2));
  wait.average_ms = TRY(row.float64(3));
  wait.max_ms = TRY(row.float64(4));
  return wait;
}

// The element type comes from the decoder's own Result. rows.front() stands only inside decltype
// and is not evaluated, so empty input gives an empty vector. The first row that fails ends the
// loop with its error.
template <class Decode>
auto decode_all(const std::vector<Row>& rows, Decode decode)
    -> Result<std::vector<typename decltype(decode(rows.front()))::value_type>> {
  std::vector<typename decltype(decode(rows.front()))::value_type> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(TRY(decode(row)));
  return out;
}

// The rows of one statement, read in a read transaction of their own.
asio::awaitable<Result<std::vector<Row>>> read_rows(const pg::PostgresDatabase& database, const char* sql,
                                                    Params values) {
  CO_TRY(PooledConnection client, co_await internal::begin(database, Access::read));
  CO_TRY(std::vector<Row> rows, co_await client->query(sql, std::move(values)));
  // The rows are already in memory here, but a failed rollback still discards them and returns its
  // error.
  CO_TRY_VOID(co_await rollback(client));
  co_return rows;
}

}  // namespace

asio::awaitable<Status> PostgresTracePersistence::initialize() {
  // The pool is handed out once the schema is up to date.
  CO_TRY_VOID(co_await database_.pool());
  co_return Status{};
}

asio::awaitable<Status> PostgresTracePersistence::record_status(std::string project_id, std::uint64_t dropped,
                                                                bool persistence_failed) {
  const auto capped = static_cast<std::int64_t>(std::min(dropped, kMaxDroppedTraces));
  CO_TRY_VOID(co_await database_.execute(
      kRecordStatus, params(Param::text(std::move(project_id)), Param::int64(capped), Param::boolean(persistence_failed))));
  co_return Status{};
}

asio::awaitable<Result<TraceStatus>> PostgresTracePersistence::status(std::string project_id) {
  CO_TRY(std::optional<Row> row, co_await database_.query_opt(kStatus, params(Param::text(std::move(project_id)))));
  TraceStatus out;
  if (row) {
    CO_TRY(std::int64_t dropped, row->int64(0));
    CO_TRY(bool failed, row->boolean(1));
    out.dropped = unsigned_value(dropped);
    out.persistence_failed = failed;
  }
  co_return out;
}

asio::awaitable<Status> PostgresTracePersistence::append(std::vector<TraceEvent> events) {
  if (events.empty()) co_return Status{};
  // One group per project, in ascending byte order of the project ID (the
  // lock order retention uses too); events keep their batch order.
  std::map<std::string, std::vector<const TraceEvent*>> groups;
  // The whole batch is checked before a connection is taken, so one start time above 2^63 - 1
  // rejects all events with nothing written. Larger values would not survive the cast in
  // event_arrays.
  for (const TraceEvent& event : events) {
    if (event.trace.started_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      co_return fail("out of range integral type conversion attempted", ErrorKind::invalid_input);
    // The pointers refer to events, which this coroutine holds by value and does not change, so
    // they stay valid across the awaits below.
    groups[event.trace.project_id].push_back(&event);
  }
  CO_TRY(PooledConnection client, co_await internal::begin(database_, Access::write));
  for (const auto& [project_id, group] : groups) {
    // The lock lasts until COMMIT, so no other append can read the same head and hand out the same
    // positions.
    CO_TRY(Row locked, co_await client->query_one(kLockProject, params(Param::text(project_id))));
    CO_TRY(std::int64_t head, locked.int64(0));
    // From here to the end of the loop body this local hides the params helper, so the lock
    // statement has to come before it. The arrays follow as $3 to $15.
    Params params = {Param::text(project_id), Param::int64(head)};
    for (Param& array : event_arrays(group)) params.push_back(std::move(array));
    CO_TRY_VOID(co_await client->execute(kInsertEvents, std::move(params)));
  }
  CO_TRY_VOID(co_await client->batch("COMMIT"));
  co_return Status{};
}

asio::awaitable<Result<cursor::TraceMeta>> PostgresTracePersistence::meta(std::string project_id) const {
  CO_TRY(PooledConnection client, co_await internal::begin(database_, Access::read));
  CO_TRY(cursor::TraceMeta meta, co_await read_meta(client, project_id));
  CO_TRY_VOID(co_await rollback(client));
  co_return meta;
}

asio::awaitable<Result<cursor::TracePage>> PostgresTracePersistence::replay(std::string project_id,
                                                                            cursor::ReplayRequest request) {
  CO_TRY(PooledConnection client, co_await internal::begin(database_, Access::read));
  CO_TRY(cursor::TraceMeta meta, co_await read_meta(client, project_id));
  CO_TRY(cursor::ReplayPlan plan, cursor::plan_replay(project_id, request.cursor, meta));
  // The lower bound is the cursor's position when resuming and 0 otherwise; the upper bound is the
  // head of this snapshot. One row beyond the page is requested, so a limit of 50 asks for 51, and
  // the extra row shows that more remain.
  Params params = {Param::text(project_id),
                   Param::int64(plan.resume ? static_cast<std::int64_t>(plan.position) : 0),
                   Param::int64(static_cast<std::int64_t>(meta.head)),
                   Param::int64(static_cast<std::int64_t>(request.limit + 1))};
  CO_TRY(std::vector<Row> rows, co_await client->query(plan.resume ? kReplayAfter : kReplayNewest, std::move(params)));
  CO_TRY(std::vector<TraceRecord> records, decode_records(rows));
  CO_TRY_VOID(co_await rollback(client));
  co_return cursor::build_replay_page(plan, request.limit, std::move(records));
}

asio::awaitable<Result<cursor::TracePage>> PostgresTracePersistence::history(std::string project_id,
                                                                             history::HistoryQuery query) {
  CO_TRY(PooledConnection client, co_await internal::begin(database_, Access::read));
  CO_TRY(cursor::TraceMeta meta, co_await read_meta(client, project_id));
  CO_TRY(cursor::HistoryPlan plan, cursor::plan_history(project_id, query, meta));
  std::optional<std::string> outcome;
  if (query.outcome) outcome = std::string(request_tracking::to_string(*query.outcome));
  // Both stay empty without a cursor, which switches off the row comparison in kHistory. They must
  // be set together: with a time but a NULL sequence, rows of the same start time would drop out.
  std::optional<std::uint64_t> time, sequence;
  if (plan.cursor) {
    time = plan.cursor->time;
    sequence = plan.cursor->sequence;
  }
  // Listed as $1 to $12, not in the order of the SQL text: the limit is the tenth, before the
  // request and connection filters. It also asks for one row beyond the page.
  Params params = {Param::text(project_id),
                   Param::int64(static_cast<std::int64_t>(plan.watermark)),
                   Param::optional_text(query.actor_name),
                   Param::optional_text(query.actor_id),
                   Param::optional_text(outcome),
                   optional_int64(query.from_ms),
                   optional_int64(query.to_ms),
                   optional_int64(time),
                   optional_int64(sequence),
                   Param::int64(static_cast<std::int64_t>(query.limit + 1)),
                   query.request_id ? Param::bytea(*query.request_id) : Param::null(pg::kByteaOid),
                   Param::optional_text(query.connection_id)};
  CO_TRY(std::vector<Row> rows, co_await client->query(kHistory, std::move(params)));
  CO_TRY(std::vector<TraceRecord> records, decode_records(rows));
  CO_TRY_VOID(co_await rollback(client));
  co_return cursor::build_history_page(plan, query.limit, std::move(records));
}

asio::awaitable<Result<metrics::OverviewMetrics>> PostgresTracePersistence::metrics(std::string project_id,
                                                                                    metrics::TimeRange range) {
  CO_TRY(std::vector<Row> rows,
         co_await read_rows(database_, kMetrics,
                            params(Param::text(std::move(project_id)), optional_int64(range.from_ms),
                                   optional_int64(range.to_ms))));
  co_return overview_metrics(rows);
}

asio::awaitable<Result<std::vector<metrics::QueueWaitRow>>> PostgresTracePersistence::queue_waits(
    std::string project_id, metrics::QueueWaitQuery query) {
  CO_TRY(std::vector<Row> rows,
         co_await read_rows(database_, kQueueWaits,
                            params(Param::text(std::move(project_id)), optional_int64(query.from_ms),
                                   optional_int64(query.to_ms), Param::optional_text(query.actor_name))));
  co_return decode_all(rows, queue_wait_row);
}

asio::awaitable<Result<std::vector<metrics::SocketSession>>> PostgresTracePersistence::websockets(
    std::string project_id, metrics::TimeRange range) {
  CO_TRY(std::vector<Row> rows,
         co_await read_rows(database_, kWebsockets,
                            params(Param::text(std::move(project_id)), optional_int64(range.from_ms),
                                   optional_int64(range.to_ms))));
  // One session whose connect event cannot be parsed fails the whole list.
  co_return decode_all(rows, socket_session);
}

void PostgresTracePersistence::start_retention(asio::any_io_executor executor, async::CancellationToken cancel,
                                               RetentionOptions options) const {
  // The lambda captures copies and not this, so the task may outlive the persistence object.
  RetentionPass pass = [database = database_, retention = retention_] { return retention_pass(database, retention); };
  // With detached nobody receives the outcome of the task, so run_retention logs failed passes
  // itself.
  asio::co_spawn(std::move(executor), run_retention(std::move(pass), std::move(cancel), std::move(options)),
                 asio::detached);
}

}  // namespace ostrel::request_traces::persistence::postgres
