/*
 * Runs each persistence call as one blocking job on a single shared SQLite connection. A public
 * method moves its arguments into a lambda, which is paired with the connection slot and sent to
 * the blocking pool; there the slot is locked, the database opened if needed, and the matching
 * internal function called. Jobs of one persistence therefore run one at a time. A job shares
 * ownership of the slot, so it can finish after the persistence object is gone.
 */
#include "request_traces/persistence/sqlite/persistence.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "async/runtime.hpp"
#include "request_traces/persistence/sqlite/database.hpp"
#include "request_traces/persistence/sqlite/internal/queries.hpp"

namespace ostrel::request_traces::persistence::sqlite {
namespace internal {
namespace {

constexpr char kCreateStatus[] =
    "CREATE TABLE IF NOT EXISTS trace_status(project_id TEXT PRIMARY KEY,dropped INTEGER NOT NULL DEFAULT 0,"
    "persistence_failed INTEGER NOT NULL DEFAULT 0)";

// Only a repeated event_id is skipped quietly; a breach of another constraint still fails the
// batch.
constexpr char kInsertEvent[] =
    "INSERT INTO traces (event_id, event, started_at_ms, actor_name, actor_id, outcome, project_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (event_id) DO NOTHING";
constexpr char kCountInserted[] = "UPDATE trace_meta SET total = total + ?1";
// Finds the newest event that no longer fits. With a capacity of 3 and positions 1 to 5, skipping
// the three newest lands on 2, so 1 and 2 are to go. With no more rows than the capacity the
// subquery is NULL and counts as 0, and MAX keeps the earlier mark, so pruned does not move back.
constexpr char kRaisePruned[] =
    "UPDATE trace_meta SET pruned = MAX(pruned, COALESCE((SELECT position FROM traces ORDER BY position DESC "
    "LIMIT 1 OFFSET ?1), 0))";
// Relies on the mark having been raised just before. Each deleted row also fires the trigger that
// raises its project's own pruned position.
constexpr char kPrune[] = "DELETE FROM traces WHERE position <= (SELECT pruned FROM trace_meta)";

// The dropped count saturates: an integer sum that overflows becomes a floating-point value in
// SQLite, MIN then picks the largest 64-bit integer, and the cast keeps the column an integer. The
// failure flag is sticky: once set, a later report without a failure does not clear it.
constexpr char kRecordStatus[] =
    "INSERT INTO trace_status(project_id,dropped,persistence_failed) VALUES(?1,?2,?3) "
    "ON CONFLICT(project_id) DO UPDATE SET dropped=CAST(MIN(9223372036854775807,dropped+excluded.dropped) AS "
    "INTEGER),persistence_failed=persistence_failed OR excluded.persistence_failed";
constexpr char kStatus[] = "SELECT dropped,persistence_failed FROM trace_status WHERE project_id=?1";

// For statements that have one integer parameter and return no rows, so a single step completes
// them.
Status run_statement(sys::SqliteConnection& connection, const char* sql, std::int64_t value) {
  sys::SqliteStatement statement = TRY(connection.prepare(sql));
  TRY(statement.bind_int64(1, value));
  TRY(statement.step());
  return {};
}

}  // namespace

// A connection without a handle has no transaction to leave open, so it counts as being in
// autocommit.
bool in_autocommit(const sys::SqliteConnection& connection) {
  return connection.handle() == nullptr || sqlite3_get_autocommit(connection.handle()) != 0;
}

// The caller must hold the slot's mutex. The connection is stored only after every step has
// succeeded, so a failure leaves the slot empty and the next call starts again from the opening.
Status open_slot(ConnectionSlot& slot) {
  if (slot.connection) return {};
  sys::SqliteConnection connection = TRY_CTX(open_connection(slot.path), "open request trace database");
  TRY(initialize(connection, slot.path));
  TRY(connection.exec(kCreateStatus));
  slot.connection = std::move(connection);
  return {};
}

// The order matters: the insert count goes into the total, the pruned mark is computed with the
// new rows in place, and the delete then follows that mark. Any early return leaves the
// transaction uncommitted, so a batch is stored whole or not at all.
Status append(sys::SqliteConnection& connection, const std::vector<TraceEvent>& events,
              std::size_t capacity) {
  sys::SqliteTransaction write = TRY(sys::SqliteTransaction::begin(connection));
  std::int64_t inserted = 0;
  {
    sys::SqliteStatement insert = TRY(connection.prepare(kInsertEvent));
    for (const TraceEvent& event : events) {
      const RequestTrace& trace = event.trace;
      // SQLite integers are signed 64-bit, so a larger time would turn negative in the cast. One
      // such event rejects the whole batch.
      if (trace.started_at_ms > static_cast<std::uint64_t>(INT64_MAX))
        return fail("out of range integral type conversion attempted", ErrorKind::invalid_input);
      TRY(insert.reset());
      TRY(insert.bind_text(1, event.event_id));
      TRY(insert.bind_text(2, to_json(event)));
      TRY(insert.bind_int64(3, static_cast<std::int64_t>(trace.started_at_ms)));
      TRY(insert.bind_text(4, trace.actor_name));
      TRY(insert.bind_text(5, trace.actor_id));
      TRY(insert.bind_text(6, request_tracking::to_string(trace.outcome)));
      TRY(insert.bind_text(7, trace.project_id));
      TRY(insert.step());
      // Adds 1 for a new event and 0 for a skipped duplicate; SQLite leaves rows changed by
      // triggers out of this number, so the project bookkeeping does not inflate it.
      inserted += connection.changes();
    }
  }
  TRY(run_statement(connection, kCountInserted, inserted));
  TRY(run_statement(connection, kRaisePruned, static_cast<std::int64_t>(capacity)));
  TRY(connection.exec(kPrune));
  return write.commit();
}

Status record_status(sys::SqliteConnection& connection, std::string_view project_id, std::uint64_t dropped,
                     bool persistence_failed) {
  sys::SqliteStatement statement = TRY(connection.prepare(kRecordStatus));
  TRY(statement.bind_text(1, project_id));
  // The clamp comes before the cast so that a huge count is cut down first and not turned
  // negative.
  TRY(statement.bind_int64(2, static_cast<std::int64_t>(std::min(dropped, kMaxDroppedTraces))));
  TRY(statement.bind_int64(3, persistence_failed ? 1 : 0));
  TRY(statement.step());
  return {};
}

Result<TraceStatus> status(sys::SqliteConnection& connection, std::string_view project_id) {
  sys::SqliteStatement statement = TRY(connection.prepare(kStatus));
  TRY(statement.bind_text(1, project_id));
  // A project without a row has had nothing reported, so it gets the default status and not an
  // error.
  if (!TRY(statement.step())) return TraceStatus{};
  const std::int64_t dropped = statement.column_int64(0);
  return TraceStatus{dropped < 0 ? 0 : static_cast<std::uint64_t>(dropped), statement.column_int64(1) != 0};
}

}  // namespace internal

namespace {

namespace asio = boost::asio;

// One operation as a blocking job: the slot shared with the persistence and
// the operation's own copies of its arguments.
template <class Work>
struct Job {
  std::shared_ptr<internal::ConnectionSlot> slot;
  Work work;
  auto operator()() { return internal::with_connection(*slot, work); }
};

// T cannot be deduced from the work, so each caller names the result type. The work is moved into
// the job and owned by it, because it runs later on another thread.
template <class T, class Work>
asio::awaitable<Result<T>> run(const std::shared_ptr<internal::ConnectionSlot>& slot, Work work) {
  Job<Work> job{slot, std::move(work)};
  co_return co_await async::spawn_blocking_result<T>(std::move(job), "request trace database task");
}

}  // namespace

// Opens nothing, so a bad path first shows up as the error of the first call.
SqliteTracePersistence::SqliteTracePersistence(std::string path, std::size_t capacity)
    : slot_(std::make_shared<internal::ConnectionSlot>()) {
  slot_->path = std::move(path);
  slot_->capacity = capacity;
}

SqliteTracePersistence::~SqliteTracePersistence() = default;

// The empty work is enough: with_connection opens the slot and brings the schema up to date before
// running it. The other calls open the slot in the same way, so calling this first only makes an
// opening error appear early.
asio::awaitable<Status> SqliteTracePersistence::initialize() {
  auto work = [](sys::SqliteConnection&) { return Status{}; };
  co_return co_await run<void>(slot_, std::move(work));
}

asio::awaitable<Status> SqliteTracePersistence::record_status(std::string project_id, std::uint64_t dropped,
                                                              bool persistence_failed) {
  auto work = [project_id = std::move(project_id), dropped,
               persistence_failed](sys::SqliteConnection& connection) {
    return internal::record_status(connection, project_id, dropped, persistence_failed);
  };
  co_return co_await run<void>(slot_, std::move(work));
}

asio::awaitable<Result<TraceStatus>> SqliteTracePersistence::status(std::string project_id) {
  auto work = [project_id = std::move(project_id)](sys::SqliteConnection& connection) {
    return internal::status(connection, project_id);
  };
  co_return co_await run<TraceStatus>(slot_, std::move(work));
}

asio::awaitable<Status> SqliteTracePersistence::append(std::vector<TraceEvent> events) {
  // The capacity is read here without the slot's mutex; it is set in the constructor and not
  // changed afterwards.
  auto work = [events = std::move(events), capacity = slot_->capacity](sys::SqliteConnection& connection) {
    return internal::append(connection, events, capacity);
  };
  co_return co_await run<void>(slot_, std::move(work));
}

asio::awaitable<Result<cursor::TracePage>> SqliteTracePersistence::history(std::string project_id,
                                                                           history::HistoryQuery query) {
  auto work = [project_id = std::move(project_id),
               query = std::move(query)](sys::SqliteConnection& connection) {
    return internal::history(connection, project_id, query);
  };
  co_return co_await run<cursor::TracePage>(slot_, std::move(work));
}

asio::awaitable<Result<metrics::OverviewMetrics>> SqliteTracePersistence::metrics(std::string project_id,
                                                                                  metrics::TimeRange range) {
  auto work = [project_id = std::move(project_id), range](sys::SqliteConnection& connection) {
    return internal::overview_metrics(connection, project_id, range);
  };
  co_return co_await run<metrics::OverviewMetrics>(slot_, std::move(work));
}

asio::awaitable<Result<std::vector<metrics::QueueWaitRow>>> SqliteTracePersistence::queue_waits(
    std::string project_id, metrics::QueueWaitQuery query) {
  auto work = [project_id = std::move(project_id),
               query = std::move(query)](sys::SqliteConnection& connection) {
    return internal::queue_waits(connection, project_id, query);
  };
  co_return co_await run<std::vector<metrics::QueueWaitRow>>(slot_, std::move(work));
}

asio::awaitable<Result<std::vector<metrics::SocketSession>>> SqliteTracePersistence::websockets(
    std::string project_id, metrics::TimeRange range) {
  auto work = [project_id = std::move(project_id), range](sys::SqliteConnection& connection) {
    return internal::socket_sessions(connection, project_id, range);
  };
  co_return co_await run<std::vector<metrics::SocketSession>>(slot_, std::move(work));
}

asio::awaitable<Result<cursor::TracePage>> SqliteTracePersistence::replay(std::string project_id,
                                                                          cursor::ReplayRequest request) {
  auto work = [project_id = std::move(project_id),
               request = std::move(request)](sys::SqliteConnection& connection) {
    return internal::replay(connection, project_id, request);
  };
  co_return co_await run<cursor::TracePage>(slot_, std::move(work));
}

// Each call makes a separate in-memory database, whose events last only as long as its connection:
// if a failed operation closes it, the next call starts with an empty one.
TraceStore default_trace_store() {
  return TraceStore(std::make_shared<SqliteTracePersistence>(kInMemoryPath));
}

}  // namespace ostrel::request_traces::persistence::sqlite
