/*
 * Deletes traces older than the retention age in batches and keeps each project's pruned and
 * evicted counters in step. run_retention calls the pass on every tick and repeats it while full
 * batches come back. A pass picks the oldest candidates across projects, then locks, deletes and
 * counts project by project, and commits everything at once.
 */
#include "request_traces/persistence/postgres/retention.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/interval.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "request_traces/persistence/postgres/internal/transaction.hpp"

namespace ostrel::request_traces::persistence::postgres {
namespace {

namespace asio = boost::asio;
namespace pg = ::ostrel::postgres;
using pg::Param;
using pg::Params;
using pg::PooledConnection;
using pg::Row;

using internal::params;

constexpr std::string_view kLogTarget = "ostrel::request_traces::persistence::postgres::retention";

// Age is measured by received_at against the database clock, not by the start time in the event.
// No rows are locked here, so another pass may pick the same candidates.
constexpr const char* kCandidates =
    "SELECT project_id, position FROM ostrel_traces"
    " WHERE received_at < now() - $1::double precision * interval '1 second'"
    " ORDER BY received_at"
    " LIMIT $2";

constexpr const char* kLockRetainedProject = "SELECT project_id FROM ostrel_trace_projects WHERE project_id = $1 FOR UPDATE";

// An aggregate without GROUP BY yields exactly one row, so query_one also works when nothing was
// left to delete: the row is then 0 and NULL.
constexpr const char* kDelete =
    "WITH deleted AS ("
    " DELETE FROM ostrel_traces"
    " WHERE project_id = $1 AND position = ANY($2)"
    " RETURNING position"
    ")"
    " SELECT COUNT(*), MAX(position) FROM deleted";

// GREATEST ignores NULL in PostgreSQL, so a pass that deleted nothing leaves pruned as it was.
constexpr const char* kCount =
    "UPDATE ostrel_trace_projects SET pruned = GREATEST(pruned, $2), evicted = evicted + $3 WHERE project_id = $1";

// Keeps the fraction: 1500 ms becomes 1 + 0.5 = 1.5.
double seconds_of(std::chrono::nanoseconds retention) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(retention);
  return static_cast<double>(whole.count()) + static_cast<double>((retention - whole).count()) / 1e9;
}

}  // namespace

asio::awaitable<Result<std::int64_t>> retention_pass(pg::PostgresDatabase database, std::chrono::nanoseconds retention,
                                                     std::int64_t batch) {
  CO_TRY(PooledConnection client, co_await internal::begin(database, internal::Access::write));
  CO_TRY(std::vector<Row> candidates,
         co_await client->query(kCandidates, params(Param::float64(seconds_of(retention)), Param::int64(batch))));
  // Projects in ascending byte order of their IDs, positions in row order.
  std::map<std::string, std::vector<std::optional<std::int64_t>>> projects;
  for (const Row& row : candidates) {
    CO_TRY(std::string project_id, row.text(0));
    CO_TRY(std::int64_t position, row.int64(1));
    projects[std::move(project_id)].emplace_back(position);
  }
  std::int64_t total = 0;
  for (const auto& [project_id, positions] : projects) {
    // Locking in the same ascending order as append keeps the two from deadlocking on project
    // rows.
    CO_TRY_VOID(co_await client->query_one(kLockRetainedProject, params(Param::text(project_id))));
    CO_TRY(Row deleted, co_await client->query_one(kDelete, params(Param::text(project_id), Param::int64_array(positions))));
    CO_TRY(std::int64_t count, deleted.int64(0));
    Param highest = Param::null(pg::kInt8Oid);
    if (!deleted.is_null(1)) {
      CO_TRY(std::int64_t position, deleted.int64(1));
      highest = Param::int64(position);
    }
    CO_TRY_VOID(co_await client->execute(kCount, params(Param::text(project_id), std::move(highest), Param::int64(count))));
    total += count;
  }
  CO_TRY_VOID(co_await client->batch("COMMIT"));
  co_return total;
}

asio::awaitable<void> run_retention(RetentionPass pass_once, async::CancellationToken cancel,
                                    RetentionOptions options) {
  // First tick at once; a pass that outlasts the period skips missed ticks.
  async::Interval ticks(co_await asio::this_coro::executor, options.period, async::MissedTicks::skip);
  while (!cancel.is_cancelled()) {
    auto ticked = co_await async::with_cancel(cancel, ticks.tick());
    if (!ticked) co_return;
    for (;;) {
      auto pass = co_await async::with_cancel(cancel, pass_once());
      // Checked before the result, so a cancelled pass is not logged as a failure.
      if (cancel.is_cancelled()) co_return;
      if (!pass) {
        log::warn(kLogTarget, "actor analytics retention failed", {{"error", pass.error()}});
        break;
      }
      // A full batch suggests that more is waiting, so the next pass runs at once; after a smaller
      // one or an error the loop waits for the next tick.
      if (*pass < kRetentionBatch) break;
    }
  }
}

}  // namespace ostrel::request_traces::persistence::postgres
