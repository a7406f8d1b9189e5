#include "sandbox/pool/maintenance.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"

namespace ostrel::sandbox::pool {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "ostrel::sandbox::pool";

// Keeps the jobs alive for as long as one of their tasks runs: an aborted
// task may still be unwinding after the loop has gone.
asio::awaitable<Status> holding(std::shared_ptr<MaintenanceJobs> jobs, asio::awaitable<Status> job) {
  (void)jobs;
  co_return co_await std::move(job);
}

// A maintenance task's end: its job's error, or the abnormal end itself.
void reap(const Result<Status>& ended) {
  if (!ended) {
    log::warn(kLogTarget, "spare maintenance task stopped", {{"error", ended.error()}});
    return;
  }
  if (!*ended) report(ended->error());
}

}  // namespace

void report(const std::optional<Error>& error) {
  if (!error) return;
  log::warn(kLogTarget, "generic spare reconciliation failed", {{"error", *error}});
}

asio::awaitable<void> run_maintenance(std::shared_ptr<MaintenanceJobs> jobs, async::CancellationToken token,
                                      MaintenanceTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  async::Interval cleanup_timer(executor, timing.cleanup_period, async::MissedTicks::skip);
  async::Interval replenish_timer(executor, timing.replenish_period, async::MissedTicks::skip);
  // A running cleanup or retirement is its task's slot being filled (the
  // running mark), so each task's job is known however the task ended.
  async::OwnedTask<Status> cleanup;
  async::OwnedTask<Status> retirement;
  async::TaskSet<Status> creations;
  for (bool running = true; running;) {
    auto event = co_await async::select(token, async::when(cleanup.valid(), cleanup),
                                        async::when(retirement.valid(), retirement),
                                        async::when(!creations.empty(), creations),
                                        async::when(!cleanup.valid(), cleanup_timer), replenish_timer);
    switch (event.index()) {
      case 0:
        running = false;
        break;
      case 1:
        cleanup = {};
        reap(std::get<1>(event));
        break;
      case 2:
        retirement = {};
        reap(std::get<2>(event));
        break;
      case 3:
        reap(std::get<3>(event));
        break;
      case 4:
        cleanup = async::spawn_owned(executor, holding(jobs, jobs->remove_stopped()));
        break;
      case 5: {
        auto pass = co_await async::with_cancel(token, jobs->replenish());
        if (token.is_cancelled()) {  // the pass is abandoned with its connection
          running = false;
          break;
        }
        if (pass) {
          for (auto& planned : *pass) creations.spawn(executor, holding(jobs, jobs->create_spare(std::move(planned))));
        } else {
          report(pass.error());
        }
        if (!retirement.valid()) retirement = async::spawn_owned(executor, holding(jobs, jobs->retire_spares()));
        break;
      }
    }
  }
  // The unfinished tasks are aborted and waited for, so that what they set
  // going as they unwind (a pod's deletion when its start is cut short) has
  // begun before the loop's end is reported.
  if (cleanup.valid()) cleanup.abort();
  if (retirement.valid()) retirement.abort();
  creations.abort_all();
  if (cleanup.valid()) (void)co_await cleanup.join();
  if (retirement.valid()) (void)co_await retirement.join();
  co_await creations.abort_and_join_all();
}

}  // namespace ostrel::sandbox::pool
