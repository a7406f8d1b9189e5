// Time to store one batch of 64 traces through the PostgreSQL trace
// persistence (pooled connection, write transaction with its limits,
// project row lock, one unnest insert of thirteen arrays that also advances
// the head, commit) beside a raw multi-row INSERT of the same 64 rows into
// the same table on the same database, measured in alternation in the same
// run.
//
//   trace_append_postgres_bench URL [ITERATIONS]
//
// URL names an empty database (or one this program used before; its tables
// are emptied first): postgresql://user@host:port/database.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../bucket/checks.hpp"
#include "../bucket/figures.hpp"
#include "async/runtime.hpp"
#include "postgres/database.hpp"
#include "request_traces/persistence/postgres/persistence.hpp"
#include "trace_batch.hpp"

using namespace ostrel;
using bench::check;
using postgres::Param;
using postgres::Params;
using request_traces::TraceEvent;

namespace {

namespace asio = boost::asio;

// The project that owns the raw rows. The persistence's batches keep trace_batch's default
// project, "bench", so the two sides write under different projects in the same table.
constexpr char kRawProject[] = "raw-bench";

// One INSERT of every row, with fifteen placeholders per row.
std::string raw_statement(std::size_t rows) {
  std::string sql =
      "INSERT INTO ostrel_traces (project_id, position, event_id, event, started_at_ms, actor_name, actor_id, "
      "outcome, duration_ms, queue_wait_ms, kind, operation, connection_id, host_id, request_id) VALUES ";
  // The numbering runs on across rows instead of restarting: row 0 takes $1 to $15, row 1 takes
  // $16 to $30, and a batch of 64 rows ends at $960.
  int next = 1;
  // Needs at least one row; with none the text would end after VALUES, which is not a valid
  // statement.
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < 15; ++c) sql += (c ? ",$" : "$") + std::to_string(next++);
    sql += ")";
  }
  return sql;
}

// Flattens the events row by row into one list. Placeholders bind by position alone, so the
// fifteen pushes per event must keep the order of the column list in raw_statement; a column added
// there needs a push here and a higher placeholder count.
Params raw_params(const std::vector<TraceEvent>& events, std::int64_t first_position) {
  Params params;
  std::int64_t position = first_position;
  for (const TraceEvent& e : events) {
    const request_traces::RequestTrace& t = e.trace;
    params.push_back(Param::text(kRawProject));
    params.push_back(Param::int64(position++));
    params.push_back(Param::text(e.event_id));
    params.push_back(Param::text(request_traces::to_json(e)));
    params.push_back(Param::int64(static_cast<std::int64_t>(t.started_at_ms)));
    params.push_back(Param::text(t.actor_name));
    params.push_back(Param::text(t.actor_id));
    params.push_back(Param::text(std::string(request_tracking::to_string(t.outcome))));
    params.push_back(Param::float64(t.duration_ms));
    // An absent value still pushes a typed null. Skipping the push would shift each later
    // parameter of the statement by one.
    params.push_back(t.queue_wait_ms ? Param::float64(*t.queue_wait_ms) : Param::null(postgres::kFloat8Oid));
    params.push_back(Param::text(std::string(request_traces::to_string(t.kind))));
    params.push_back(Param::text(t.operation));
    params.push_back(t.connection_id ? Param::text(*t.connection_id) : Param::null(postgres::kTextOid));
    params.push_back(Param::text(e.host_id));
    params.push_back(Param::bytea(t.request_id));
  }
  return params;
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions. No transaction is opened here: a lone PostgreSQL statement commits by itself, so
// the 64 rows are stored together or not at all.
asio::awaitable<Status> raw_insert(postgres::PostgresDatabase database, std::string sql, Params params) {
  CO_TRY(postgres::PooledConnection client, co_await database.client());
  CO_TRY_VOID(co_await client->execute(std::move(sql), std::move(params)));
  co_return Status{};
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "trace_append_postgres_bench";
  namespace pgtraces = request_traces::persistence::postgres;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [ITERATIONS]\n", bench::program);
    return 2;
  }
  const std::string url = argv[1];
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 300;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  postgres::PostgresDatabase database = check(postgres::PostgresDatabase::lazy(url));
  pgtraces::PostgresTracePersistence persistence(database, std::chrono::hours(24 * 30));
  // Has to come first, because the statements below name tables that an empty database does not
  // have yet.
  check(runtime.block_on(persistence.initialize()));
  // Event IDs and raw positions start over in each run, so rows left by an earlier run would
  // repeat them.
  check(runtime.block_on(database.execute("DELETE FROM ostrel_traces")));
  check(runtime.block_on(database.execute("DELETE FROM ostrel_trace_projects")));
  // The raw path writes only to ostrel_traces, so its project row is added here, once and outside
  // the timing.
  check(runtime.block_on(database.execute("INSERT INTO ostrel_trace_projects (project_id) VALUES ($1)",
                                          {Param::text(kRawProject)})));

  std::vector<std::vector<TraceEvent>> raw_batches, stored_batches;
  // One batch more than the iterations for each side, so 300 iterations prepare 301. The closures
  // below take a new batch on each call without a bounds check, so neither may be called more than
  // iterations + 1 times.
  for (int i = 0; i <= iterations; ++i) {
    raw_batches.push_back(bench::trace_batch("raw-", i, kRawProject));
    stored_batches.push_back(bench::trace_batch("stored-", i));
  }
  const std::string sql = raw_statement(bench::kTraceBatch);
  std::size_t raw_next = 0, stored_next = 0;
  auto insert = [&] {
    // Gives each batch its own range of positions: batch 0 starts at 1 and ends at 64, batch 1
    // starts at 65. It must be worked out before the next line advances raw_next.
    const std::int64_t first = static_cast<std::int64_t>(raw_next) * bench::kTraceBatch + 1;
    // The parameters, JSON text included, are built inside the timed call, while the SQL text was
    // built once beforehand and is only copied.
    check(runtime.block_on(raw_insert(database, sql, raw_params(raw_batches[raw_next++], first))));
  };
  auto append = [&] { check(runtime.block_on(persistence.append(stored_batches[stored_next++]))); };

  std::printf("append of %d traces through the PostgreSQL trace persistence vs a raw multi-row INSERT of the same "
              "rows, %d iterations\n",
              bench::kTraceBatch, iterations);
  // The figures come back in the order of this list, so index 0 is the raw insert and index 1 the
  // persistence, whose ratio is taken against it.
  const auto figures = bench::measure(iterations, {insert, append});
  bench::print_batch_figures("raw multi-row INSERT, 64", figures[0], nullptr);
  bench::print_batch_figures("persistence append, 64", figures[1], &figures[0]);
  return 0;
}
