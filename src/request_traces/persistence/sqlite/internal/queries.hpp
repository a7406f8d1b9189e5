// The statements of the SQLite trace persistence, each run on the one
// connection by the blocking task that holds its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "request_traces/history.hpp"
#include "request_traces/metrics.hpp"
#include "request_traces/persistence/cursor.hpp"
#include "request_traces/persistence/persistence.hpp"
#include "request_traces/record/trace.hpp"
#include "sys/sqlite.hpp"

namespace ostrel::request_traces::persistence::sqlite::internal {

// The project's bookkeeping; run inside the read's transaction.
Result<cursor::TraceMeta> read_meta(sys::SqliteConnection& connection, std::string_view project_id);

// Rows of (position, stored event text) as records; a text that does not
// parse fails the read.
Result<std::vector<TraceRecord>> read_records(sys::SqliteStatement& statement);

// A statement's value as an optional double or integer (NULL: absent).
std::optional<double> optional_double(const sys::SqliteStatement& statement, int column);
std::optional<std::int64_t> optional_int64(const sys::SqliteStatement& statement, int column);

// Binds an optional value, NULL when absent.
Status bind_optional(sys::SqliteStatement& statement, int index, const std::optional<std::uint64_t>& value);
Status bind_optional(sys::SqliteStatement& statement, int index, const std::optional<std::string>& value);

// The batch in one transaction: new events inserted (known event IDs
// skipped), the counters raised, then everything but the newest `capacity`
// events removed.
Status append(sys::SqliteConnection& connection, const std::vector<TraceEvent>& events, std::size_t capacity);
Status record_status(sys::SqliteConnection& connection, std::string_view project_id, std::uint64_t dropped,
                     bool persistence_failed);
Result<TraceStatus> status(sys::SqliteConnection& connection, std::string_view project_id);

Result<cursor::TracePage> replay(sys::SqliteConnection& connection, std::string_view project_id,
                                 const cursor::ReplayRequest& request);

// The history statement: the fixed conditions joined with " AND ", and the
// values bound to them in the same order.
struct HistoryStatement {
  std::string sql;
  std::vector<std::string> conditions;
  std::vector<std::variant<std::int64_t, std::string>> parameters;
};
HistoryStatement history_statement(std::string_view project_id, const cursor::HistoryPlan& plan,
                                   const history::HistoryQuery& query);
Result<cursor::TracePage> history(sys::SqliteConnection& connection, std::string_view project_id,
                                  const history::HistoryQuery& query);

Result<metrics::OverviewMetrics> overview_metrics(sys::SqliteConnection& connection, std::string_view project_id,
                                                  const metrics::TimeRange& range);
Result<std::vector<metrics::QueueWaitRow>> queue_waits(sys::SqliteConnection& connection,
                                                       std::string_view project_id,
                                                       const metrics::QueueWaitQuery& query);
Result<std::vector<metrics::SocketSession>> socket_sessions(sys::SqliteConnection& connection,
                                                            std::string_view project_id,
                                                            const metrics::TimeRange& range);

}  // namespace ostrel::request_traces::persistence::sqlite::internal

namespace ostrel::request_traces::persistence::sqlite::internal {

// The one connection of a persistence and what opens it.
struct ConnectionSlot {
  std::string path;
  std::size_t capacity = 0;
  std::mutex mutex;
  std::optional<sys::SqliteConnection> connection;  // guarded by mutex
};

// Opens the slot's connection when it has none ("open request trace
// database" over a failed open), then runs `work` on it under the lock.
// When `work` throws or leaves a transaction open, the connection is closed
// before the exception or result goes on.
Status open_slot(ConnectionSlot& slot);
// False while a transaction is open on the connection.
bool in_autocommit(const sys::SqliteConnection& connection);
template <class Work>
auto with_connection(ConnectionSlot& slot, Work& work) -> decltype(work(*slot.connection)) {
  std::lock_guard lock(slot.mutex);
  TRY(open_slot(slot));
  try {
    auto result = work(*slot.connection);
    if (!in_autocommit(*slot.connection)) slot.connection.reset();
    return result;
  } catch (...) {
    slot.connection.reset();
    throw;
  }
}

}  // namespace ostrel::request_traces::persistence::sqlite::internal
