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
#include "request_traces/persistence/sqlite/database.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"

using namespace ostrel;
using bench::check;
using request_traces::TraceEvent;

namespace {

constexpr int kBatch = 64;

std::vector<TraceEvent> batch(const std::string& prefix, int index) {
  std::vector<TraceEvent> events;
  for (int i = 0; i < kBatch; ++i) {
    TraceEvent e;
    e.event_id = prefix + std::to_string(index) + "-" + std::to_string(i);
    e.host_id = "h-1";
    e.session_id = "s-1";
    request_traces::RequestTrace& t = e.trace;
    t.project_id = "bench";
    t.request_id = "request-" + std::to_string(i);
    t.actor_name = "Counter";
    t.actor_id = "actor-" + std::to_string(i % 8);
    t.operation = "increment";
    t.started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(index * kBatch + i);
    t.routing_ms = 0.25;
    t.duration_ms = 3.5;
    t.queue_wait_ms = 0.5;
    events.push_back(std::move(e));
  }
  return events;
}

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
    raw_batches.push_back(batch("raw-", i));
    stored_batches.push_back(batch("stored-", i));
  }
  std::size_t raw_next = 0, stored_next = 0;
  auto insert = [&] { raw_insert(raw, raw_batches[raw_next++]); };
  auto append = [&] { check(runtime.block_on(persistence.append(stored_batches[stored_next++]))); };

  std::printf("append of %d traces through the SQLite trace persistence vs a raw insert of the same rows in one "
              "transaction, %d iterations, %s\n",
              kBatch, iterations, dir.c_str());
  const auto figures = bench::measure(iterations, {insert, append});
  auto line = [](const char* what, const bench::Figures& f, const bench::Figures* base) {
    std::printf("%-28s median %8.1f us  p90 %8.1f us  mean %8.1f us", what, f.median_us, f.p90_us, f.mean_us);
    if (base != nullptr) std::printf("  (%.2fx raw median)", f.median_us / base->median_us);
    std::printf("\n");
  };
  line("raw insert, 64 rows", figures[0], nullptr);
  line("persistence append, 64", figures[1], &figures[0]);
  std::filesystem::remove_all(dir);
  return 0;
}
