// The spare pool's maintenance loop, one background task per control-plane
// process.
//
// Two skip-missed timers drive it: cleanup every 30 s and replenishment
// every 1 s, each firing at once the first time. Each turn takes the first
// ready of, always in this order:
//   1. the cancellation token: the loop ends, aborting its unfinished tasks
//      and waiting for them to end;
//   2. a finished task: its running mark (cleanup, retirement) is cleared and
//      its error reported; a task that ended abnormally is logged as WARN
//      "spare maintenance task stopped" with `error` (its mark is cleared too,
//      so that job runs again);
//   3. the cleanup timer, while no cleanup runs: a cleanup task starts;
//   4. the replenishment timer: one pass runs inside the loop, raced against
//      the token (when the token wins the loop ends at once and the pass is
//      abandoned); one creation task starts per planned spare, in order, or
//      the pass's error is reported; then a retirement task starts unless
//      one runs.
// The loop never ends on an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "core/error.hpp"

namespace ostrel::sandbox::pool {

// One new 'starting' row that still needs its sandbox.
struct PlannedSpare {
  std::string key;  // the pool key of the row
  std::string image;
  std::string zone;
  std::string name;

  friend bool operator==(const PlannedSpare&, const PlannedSpare&) = default;
};

struct MaintenanceTiming {
  std::chrono::steady_clock::duration cleanup_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration replenish_period = std::chrono::seconds(1);
};

// The jobs the loop drives; the pool's own, or scripted ones in tests.
class MaintenanceJobs {
 public:
  virtual ~MaintenanceJobs() = default;
  virtual boost::asio::awaitable<Result<std::vector<PlannedSpare>>> replenish() = 0;
  virtual boost::asio::awaitable<Status> create_spare(PlannedSpare planned) = 0;
  virtual boost::asio::awaitable<Status> remove_stopped() = 0;
  virtual boost::asio::awaitable<Status> retire_spares() = 0;
};

// Runs the loop on the caller's executor until `token` is cancelled.
boost::asio::awaitable<void> run_maintenance(std::shared_ptr<MaintenanceJobs> jobs, async::CancellationToken token,
                                             MaintenanceTiming timing = {});

// A failed maintenance step: WARN "generic spare reconciliation failed" with
// `error` = the error's whole chain. Nothing without an error.
void report(const std::optional<Error>& error);

}  // namespace ostrel::sandbox::pool
