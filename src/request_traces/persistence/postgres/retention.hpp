// Deleting PostgreSQL traces by age: each replica runs one task that deletes
// the events received longer ago than the retention, oldest first, in
// passes of at most 1000 events. A pass is one write transaction: it picks
// its candidates, then per project (in ascending byte order of the project
// ID, the order appends use) locks the project row, deletes the candidates
// still there and raises the project's `evicted` count by the number deleted
// and its `pruned` position to the highest one deleted. Only what the delete
// actually removed counts, so replicas racing for the same candidates never
// count an event twice.
//
// The task passes once at start and then on a skip-missed 60 s grid; a pass
// that deleted a full batch is followed at once by another. A failed pass
// logs WARN "actor analytics retention failed" and waits for the next tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/time.hpp"
#include "core/error.hpp"
#include "postgres/database.hpp"

namespace ostrel::request_traces::persistence::postgres {

inline constexpr std::int64_t kRetentionBatch = 1000;

struct RetentionOptions {
  async::SteadyClock::duration period = std::chrono::seconds(60);
};

// One pass: deletes up to `batch` events received more than `retention`
// before the transaction's start; returns how many it deleted.
boost::asio::awaitable<Result<std::int64_t>> retention_pass(::ostrel::postgres::PostgresDatabase database,
                                                            std::chrono::nanoseconds retention,
                                                            std::int64_t batch = kRetentionBatch);

// What the loop runs for one pass: the number deleted, or the failure. The
// task's is retention_pass over its database and retention.
using RetentionPass = std::function<boost::asio::awaitable<Result<std::int64_t>>()>;

// The task's loop over `pass`; returns when `cancel` is cancelled,
// abandoning a pass in progress (its transaction is rolled back).
boost::asio::awaitable<void> run_retention(RetentionPass pass, async::CancellationToken cancel,
                                           RetentionOptions options);

}  // namespace ostrel::request_traces::persistence::postgres
