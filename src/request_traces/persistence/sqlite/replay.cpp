// Reading a project's trace stream back: its bookkeeping and the replay page.
#include <sqlite3.h>

#include <utility>

#include "request_traces/persistence/sqlite/internal/queries.hpp"

namespace ostrel::request_traces::persistence::sqlite::internal {
namespace {

// The LEFT JOIN keeps the trace_meta row even for a project without bookkeeping, so an unknown
// project reads as zeros plus the current generation. Column 2 is what was counted but is no
// longer stored: a total of 120 with 100 rows left gives 20, and MAX stops it from going below 0.
constexpr char kReadMeta[] =
    "SELECT generation, COALESCE(p.pruned, 0), "
    "MAX(0, COALESCE(p.total, 0) - (SELECT COUNT(*) FROM traces WHERE project_id = ?1)), COALESCE(p.head, 0) "
    "FROM trace_meta LEFT JOIN trace_projects p ON p.project_id = ?1";

// Resuming goes oldest first, so a page cut by the limit leaves its remainder after the last
// position returned.
constexpr char kReplayAfter[] =
    "SELECT position, event FROM traces WHERE project_id = ?4 AND position > ?1 AND position <= ?2 "
    "ORDER BY position ASC LIMIT ?3";

constexpr char kReplayNewest[] =
    "SELECT position, event FROM traces WHERE project_id = ?4 AND position > ?1 AND position <= ?2 "
    "ORDER BY started_at_ms DESC, position DESC LIMIT ?3";

// Clamps before the cast, since -1 cast to unsigned would become 2^64 - 1.
std::uint64_t unsigned_column(const sys::SqliteStatement& statement, int column) {
  std::int64_t value = statement.column_int64(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// The select's column order differs from TraceMeta's: head is column 3 but fills the second
// member. Change the query and these indexes together.
Result<cursor::TraceMeta> read_meta(sys::SqliteConnection& connection, std::string_view project_id) {
  sys::SqliteStatement statement = TRY(connection.prepare(kReadMeta));
  TRY(statement.bind_text(1, project_id));
  if (!TRY(statement.step())) return fail("no row from trace_meta", ErrorKind::invalid_data);
  return cursor::TraceMeta{statement.column_text(0), unsigned_column(statement, 3), unsigned_column(statement, 1),
                           unsigned_column(statement, 2)};
}

// Expects a bound statement with the position in column 0 and the event text in column 1. One
// unreadable event fails the whole read.
Result<std::vector<TraceRecord>> read_records(sys::SqliteStatement& statement) {
  std::vector<TraceRecord> records;
  while (TRY(statement.step())) {
    TraceRecord record;
    record.sequence = unsigned_column(statement, 0);
    record.event = TRY(trace_event_from_json(statement.column_text(1)));
    records.push_back(std::move(record));
  }
  return records;
}

// SQLite reads a NULL column as 0.0, so the null test is what keeps "no value" apart from a real
// zero.
std::optional<double> optional_double(const sys::SqliteStatement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  return sqlite3_column_double(statement.handle(), column);
}

std::optional<std::int64_t> optional_int64(const sys::SqliteStatement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  return statement.column_int64(column);
}

Status bind_optional(sys::SqliteStatement& statement, int index, const std::optional<std::uint64_t>& value) {
  // Query times are at most 2^53 - 1 once validated.
  return value ? statement.bind_int64(index, static_cast<std::int64_t>(*value)) : statement.bind_null(index);
}

// An empty string that is present is still bound as text; NULL stands for absence alone.
Status bind_optional(sys::SqliteStatement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

Result<cursor::TracePage> replay(sys::SqliteConnection& connection, std::string_view project_id,
                                 const cursor::ReplayRequest& request) {
  // Never committed: the bookkeeping and the rows come from one snapshot.
  sys::SqliteTransaction read = TRY(sys::SqliteTransaction::begin(connection));
  // Read first because the plan needs it and its head becomes the rows' upper bound.
  cursor::TraceMeta meta = TRY(read_meta(connection, project_id));
  cursor::ReplayPlan plan = TRY(cursor::plan_replay(project_id, request.cursor, meta));
  sys::SqliteStatement statement = TRY(connection.prepare(plan.resume ? kReplayAfter : kReplayNewest));
  TRY(statement.bind_int64(1, plan.resume ? static_cast<std::int64_t>(plan.position) : 0));
  TRY(statement.bind_int64(2, static_cast<std::int64_t>(meta.head)));
  // One row more than the page holds: with a limit of 50, a 51st row shows that more remain.
  TRY(statement.bind_int64(3, static_cast<std::int64_t>(request.limit + 1)));
  TRY(statement.bind_text(4, project_id));
  std::vector<TraceRecord> rows = TRY(read_records(statement));
  cursor::TracePage page = cursor::build_replay_page(plan, request.limit, std::move(rows));
  // The page owns its rows by now, yet a failed rollback still fails the call.
  TRY(read.rollback());
  return page;
}

}  // namespace ostrel::request_traces::persistence::sqlite::internal
