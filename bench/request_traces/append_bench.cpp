// Time to store one batch of 64 traces through the SQLite trace persistence
// (blocking-pool hop, connection lock, insert with de-duplication, counters
// and capacity pruning, one transaction) beside a raw insert of the same 64
// rows into the same schema in one transaction on a connection of its own,
// measured in alternation in the same run.
//
//   trace_append_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./trace-append-bench.tmp) holds the two database files
// and should be on the disk of interest; it is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../bucket/checks.hpp"
#include "../bucket/figures.hpp"
#include "async/runtime.hpp"
#include "trace_batch.hpp"
#include "request_traces/persistence/sqlite/database.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"

using namespace ostrel;
using bench::check;
using request_traces::TraceEvent;

namespace {

constexpr int kBatch = bench::kTraceBatch;

// The same rows in one transaction, the statement prepared once.
void raw_insert(sys::SqliteConnection& db, const std::vector<TraceEvent>& events) {
  check(db.exec("BEGIN"));
  sys::SqliteStatement insert = check(db.prepare(
      "INSERT INTO traces (event_id, event, started_at_ms, actor_name, actor_id, outcome, project_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const TraceEvent& e : events) {
    check(insert.reset());
    check(insert.bind_text(1, e.event_id));
    check(insert.bind_text(2, request_traces::to_json(e)));
    check(insert.bind_int64(3, static_cast<std::int64_t>(e.trace.started_at_ms)));
    check(insert.bind_text(4, e.trace.actor_name));
    check(insert.bind_text(5, e.trace.actor_id));
    check(insert.bind_text(6, request_tracking::to_string(e.trace.outcome)));
    check(insert.bind_text(7, e.trace.project_id));
    check(insert.step());
  }
  check(db.exec("COMMIT"));
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "trace_append_bench";
  namespace sqlite = request_traces::persistence::sqlite;
  std::filesystem::path dir = argc > 1 ? argv[1] : "trace-append-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 300;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  const std::string raw_path = (dir / "raw.sqlite3").string();
  sys::SqliteConnection raw = check(sqlite::open_connection(raw_path));
  check(sqlite::initialize(raw, raw_path));
  sqlite::SqliteTracePersistence persistence((dir / "request-traces.sqlite3").string());
  check(runtime.block_on(persistence.initialize()));

  std::vector<std::vector<TraceEvent>> raw_batches, stored_batches;
  for (int i = 0; i <= iterations; ++i) {
    raw_batches.push_back(bench::trace_batch("raw-", i));
    stored_batches.push_back(bench::trace_batch("stored-", i));
  }
  std::size_t raw_next = 0, stored_next = 0;
  auto insert = [&] { raw_insert(raw, raw_batches[raw_next++]); };
  auto append = [&] { check(runtime.block_on(persistence.append(stored_batches[stored_next++]))); };

  std::printf("append of %d traces through the SQLite trace persistence vs a raw insert of the same rows in one "
              "transaction, %d iterations, %s\n",
              kBatch, iterations, dir.c_str());
  const auto figures = bench::measure(iterations, {insert, append});
  bench::print_batch_figures("raw insert, 64 rows", figures[0], nullptr);
  bench::print_batch_figures("persistence append, 64", figures[1], &figures[0]);
  std::filesystem::remove_all(dir);
  return 0;
}
