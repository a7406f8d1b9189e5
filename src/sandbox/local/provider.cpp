/*
 * Hands out local child processes as actor hosts by driving the runtime and reading the host rows
 * of its store. ensure_host checks the request, starts or joins a host, follows its row until it
 * is ready, and compares its lease with the actor's ownership record before returning a handle.
 * Waiting follows one pattern: subscribe, read the row, then wait for the runtime's change signal
 * and read again. Starting and retiring run as tasks of their own, so they outlast a caller that
 * gives up.
 */
#include "sandbox/local/provider.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "core/log.hpp"

namespace ostrel::sandbox::local {

namespace asio = boost::asio;

namespace {

using local_store::LocalHostState;

Error shutting_down() { return Error(std::string(kShuttingDown), ErrorKind::unavailable); }

// Why a ready host's lease is not the actor's current owner lease, or none
// when it is.
std::optional<std::string> unconfirmed_reason(const std::optional<placement::ObjectPlacement>& owner,
                                              const host_leases::HostLease& lease,
                                              const clock::Clock& clock) {
  if (!owner) return "the actor has no ownership record";
  // Both ids must match: the same host id under another session is another lease.
  if (owner->lease.id != lease.id || owner->lease.session_id != lease.session_id) {
    return "the ownership record holds the lease of host " + owner->lease.id + " session " +
           owner->lease.session_id;
  }
  // A clock that fails counts as unconfirmed, since the expiry cannot be judged then. The end is
  // exclusive: a lease with expires_at_ms 5000 has expired at 5000.
  auto now = clock.now_ms();
  if (!now) return "the clock failed: " + now.error().to_string();
  if (owner->lease.expires_at_ms <= *now) return "the owner lease has expired";
  return std::nullopt;
}

}  // namespace

// Walks both paths in step and skips empty components, which a trailing separator leaves: "/a/b/"
// iterates as "/", "a", "b", "". The comparison is of text alone: links, "." and ".." are not
// resolved, so "/a/./b" differs from "/a/b".
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  return ia == a.end() && ib == b.end();
}

LocalSandboxProvider::LocalSandboxProvider(LocalRuntime runtime, std::filesystem::path project_dir,
                                           std::shared_ptr<placement::ObjectPlacementStore> placement,
                                           std::shared_ptr<const clock::Clock> clock)
    : runtime_(std::move(runtime)),
      store_(runtime_.store()),
      project_dir_(std::move(project_dir)),
      placement_(std::move(placement)),
      clock_(std::move(clock)) {}

asio::awaitable<Status> LocalSandboxProvider::wait_ready(std::string host_id) {
  // Subscribed before the first read, so a change between reading the row and waiting still wakes
  // the loop.
  LocalRuntime::Subscription subscription = runtime_.subscribe();
  for (;;) {
    CO_TRY(std::optional<LocalHostState> row, co_await store_.host_by_id(host_id));
    if (!row) co_return fail(host_not_ready());
    if (row->status == "ready") co_return Status();
    // Only a starting host can still become ready; for any other status waiting would be
    // pointless.
    if (row->status != "starting") co_return fail(host_not_ready());
    CO_TRY_VOID(co_await runtime_.changed(subscription));
  }
}

asio::awaitable<Result<std::vector<std::string>>> LocalSandboxProvider::stopped_spares(
    std::vector<SpareHandle>) {
  co_return fail(std::string(kOwnRegistry), ErrorKind::invalid_input);
}

asio::awaitable<Result<ActorHostHandle>> LocalSandboxProvider::ensure_host(ActorHostRequest request) {
  if (runtime_.cancellation_token().is_cancelled()) co_return fail(shutting_down());
  if (!same_directory(request.project_dir, project_dir_)) {
    co_return fail("local deployments must use the current project directory", ErrorKind::invalid_input);
  }
  if (!request.secret_refs.empty()) {
    co_return fail("Kubernetes secret references are unavailable in local mode", ErrorKind::invalid_input);
  }
  if (!request.actor) co_return fail(std::string(local_store::kActorMissing), ErrorKind::invalid_input);
  CO_TRY_VOID(request.actor->validate());

  // One subscription serves every wait below and is older than the first start, so no change of a
  // row falls between a read and the wait after it.
  LocalRuntime::Subscription subscription = runtime_.subscribe();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (int started_hosts = 1;; ++started_hosts) {
    // The start runs as a task of its own, so that a reservation and the start
    // of its host task complete even when this caller stops waiting.
    async::TaskHandle<Result<std::string>> start = async::spawn(executor, runtime_.start_host(request));
    // Two layers of result: the outer one fails when the task itself ended abnormally, the inner
    // one carries the error of start_host.
    Result<Result<std::string>> started = co_await start.join();
    if (!started)
      co_return fail(std::move(started).error().context("local actor startup task ended abnormally"));
    CO_TRY(std::string token, std::move(*started));

    std::optional<LocalHostState> row;
    // Leaves with the row only when it is ready. A missing or retiring row means the start was
    // called off, a failed one passes on its stored error, and a starting one waits for the next
    // change.
    for (;;) {
      if (runtime_.cancellation_token().is_cancelled()) co_return fail(shutting_down());
      CO_TRY(row, co_await store_.host(token));
      if (!row || row->status == "retiring") co_return fail(std::string(kStartupRetired));
      if (row->status == "failed") co_return fail(row->error.value_or("local actor startup failed"));
      if (row->status == "ready") break;
      CO_TRY_VOID(co_await runtime_.changed(subscription));
    }

    if (!row->lease) co_return fail("local readiness omitted lease", ErrorKind::invalid_data);
    CO_TRY(std::optional<placement::ObjectPlacement> owner, co_await placement_->get_owner(row->actor));
    std::optional<std::string> reason = unconfirmed_reason(owner, *row->lease, *clock_);
    // The handle takes the lease from the ownership record, not from the row, because that is the
    // one whose expiry was just checked.
    if (!reason) co_return LocalRuntime::handle(owner->lease, row->region, row->epoch);

    log::info(kLogTarget, "retiring an unconfirmed local actor host",
              {{"host_id", row->lease->id}, {"session_id", row->lease->session_id}, {"reason", *reason}});
    // The row is marked first and the signal sent after it, so that the host's watch, once woken,
    // reads the retirement and ends the host.
    CO_TRY_VOID(co_await store_.retire_host(token));
    runtime_.bump();
    // The next start waits until this host's row is gone or has left the retiring state.
    for (;;) {
      CO_TRY(std::optional<LocalHostState> current, co_await store_.host(token));
      if (!current || current->status != "retiring") break;
      CO_TRY_VOID(co_await runtime_.changed(subscription));
    }
    // A mismatch that outlasts a few fresh hosts is not one a new host
    // mends: the caller hears of it instead of hosts being started forever.
    if (started_hosts == kHostStartsPerEnsure) {
      co_return fail("local actor host was not confirmed as the actor's owner after " +
                         std::to_string(kHostStartsPerEnsure) + " starts: " + *reason,
                     ErrorKind::unavailable);
    }
  }
}

asio::awaitable<Result<HostTermination>> LocalSandboxProvider::terminate_hosts(
    HostTerminationRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::TaskHandle<Result<HostTermination>> retire =
      async::spawn(executor, runtime_.retire_hosts(std::move(request.host_config_key)));
  Result<Result<HostTermination>> retired = co_await retire.join();
  if (!retired)
    co_return fail(std::move(retired).error().context("local host retirement task ended abnormally"));
  co_return std::move(*retired);
}

asio::awaitable<void> LocalSandboxProvider::shutdown() {
  // Cancelled first: the watches of running hosts end, which makes their tasks stop the children,
  // and new starts are refused before the store retires its rows. The host tasks are not awaited
  // here; join_hosts of the runtime does that.
  runtime_.cancel();
  Status stopped = co_await store_.stop();
  if (!stopped)
    log::warn(kLogTarget, "failed to retire local host reservations", {{"error", stopped.error()}});
}

}  // namespace ostrel::sandbox::local
