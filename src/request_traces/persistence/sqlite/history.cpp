// The request history listing: one statement per call, joined only from the
// fixed conditions below, with every value bound as a parameter.
#include <sqlite3.h>

#include <utility>

#include "request_traces/persistence/sqlite/internal/queries.hpp"

namespace ostrel::request_traces::persistence::sqlite::internal {

// The placeholders are plain question marks, which SQLite numbers from left to right, so values
// must be pushed in the order their conditions appear in the text, with the limit last. With no
// filters, no cursor and a limit of 50 there are two conditions but three parameters: the project,
// the watermark and 51.
HistoryStatement history_statement(std::string_view project_id, const cursor::HistoryPlan& plan,
                                   const history::HistoryQuery& query) {
  HistoryStatement out;
  auto add = [&out](const char* condition, auto value) {
    out.conditions.emplace_back(condition);
    out.parameters.emplace_back(std::move(value));
  };
  // Query times are at most 2^53 - 1 and positions at most 2^63 - 1 once
  // checked, so every integer fits.
  auto integer = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
  add("project_id = ?", std::string(project_id));
  // Positions grow with each insert, so events stored past the watermark stay out of the listing.
  add("position <= ?", integer(plan.watermark));
  // The request and connection IDs have no column of their own and are read from each candidate's
  // JSON; the filters after them use real columns.
  if (query.request_id) add("json_extract(event, '$.requestId') = ?", *query.request_id);
  if (query.connection_id) add("json_extract(event, '$.connectionId') = ?", *query.connection_id);
  if (query.actor_name) add("actor_name = ?", *query.actor_name);
  if (query.actor_id) add("actor_id = ?", *query.actor_id);
  if (query.outcome) add("outcome = ?", std::string(request_tracking::to_string(*query.outcome)));
  if (query.from_ms) add("started_at_ms >= ?", integer(*query.from_ms));
  if (query.to_ms) add("started_at_ms <= ?", integer(*query.to_ms));
  if (plan.cursor) {
    // Continues in the listing's own sort order. After time 500 and position 12, it admits any
    // time below 500, and at 500 exactly the positions below 12, so events sharing a time are
    // neither repeated nor skipped. This one condition takes two values.
    add("(started_at_ms, position) < (?, ?)", integer(plan.cursor->time));
    out.parameters.emplace_back(integer(plan.cursor->sequence));
  }
  // Asks for one row beyond the page, so that a surplus row can show that more follow.
  out.parameters.emplace_back(integer(query.limit + 1));

  out.sql = "SELECT position, event FROM traces WHERE ";
  for (std::size_t i = 0; i < out.conditions.size(); ++i) {
    if (i > 0) out.sql += " AND ";
    out.sql += out.conditions[i];
  }
  out.sql += " ORDER BY started_at_ms DESC, position DESC LIMIT ?";
  return out;
}

Result<cursor::TracePage> history(sys::SqliteConnection& connection, std::string_view project_id,
                                  const history::HistoryQuery& query) {
  // Never committed: the bookkeeping and the rows come from one snapshot.
  sys::SqliteTransaction read = TRY(sys::SqliteTransaction::begin(connection));
  cursor::TraceMeta meta = TRY(read_meta(connection, project_id));
  cursor::HistoryPlan plan = TRY(cursor::plan_history(project_id, query, meta));
  HistoryStatement built = history_statement(project_id, plan, query);
  sys::SqliteStatement statement = TRY(connection.prepare(built.sql.c_str()));
  // SQLite treats an unbound parameter as NULL, which would make a comparison match nothing and
  // look like an empty history; a mismatch is reported as an error instead.
  if (sqlite3_bind_parameter_count(statement.handle()) != static_cast<int>(built.parameters.size()))
    return fail("history statement parameters do not match its placeholders", ErrorKind::internal);
  for (std::size_t i = 0; i < built.parameters.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* number = std::get_if<std::int64_t>(&built.parameters[i])) {
      TRY(statement.bind_int64(index, *number));
    } else {
      TRY(statement.bind_text(index, std::get<std::string>(built.parameters[i])));
    }
  }
  std::vector<TraceRecord> rows = TRY(read_records(statement));
  cursor::TracePage page = cursor::build_history_page(plan, query.limit, std::move(rows));
  TRY(read.rollback());
  return page;
}

}  // namespace ostrel::request_traces::persistence::sqlite::internal
