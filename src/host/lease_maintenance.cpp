#include "host/lease_maintenance.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "core/log.hpp"

namespace ostrel::host {

namespace asio = boost::asio;
using host_leases::HostLease;
using Instant = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kLeaseTarget = "ostrel::host::lease_maintenance";

// `at` plus `ms` milliseconds, or nothing when the sum is past the clock's range.
std::optional<Instant> later_by(Instant at, std::uint64_t ms) {
  using Rep = Instant::rep;
  constexpr std::uint64_t kNanosPerMs = 1'000'000;
  // Exact in unsigned arithmetic for every `at`, negative ones included.
  const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) -
                             static_cast<std::uint64_t>(at.time_since_epoch().count());
  if (ms > room / kNanosPerMs) return std::nullopt;
  return at + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// The queues' entries with at most kMaxRecordedWaiting operations in all:
// entries and operations keep their order (the longest-waiting first), and
// an entry left without operations is dropped.
std::vector<host_leases::ActorQueueInventory> recorded_waiting(std::vector<host_leases::ActorQueueInventory> entries) {
  std::vector<host_leases::ActorQueueInventory> kept;
  std::size_t room = HostLeaseMaintainer::kMaxRecordedWaiting;
  for (host_leases::ActorQueueInventory& entry : entries) {
    if (room == 0) break;
    if (entry.waiting.size() > room) entry.waiting.resize(room);
    room -= entry.waiting.size();
    if (!entry.waiting.empty()) kept.push_back(std::move(entry));
  }
  return kept;
}

// The renewal task's own state.
struct Renewal {
  std::shared_ptr<HostLeaseMaintainer> maintainer;
  Instant deadline;
  async::CancellationToken shutdown;
  async::WatchSender<bool> expired;
  async::WatchReceiver<LeaseObservation> observation;
  std::optional<actor::executor_connection::SignalReceiver> residency;
  std::optional<QueueChanges> queue;

  // Subscribes afresh to what the observation holds now, so changes made
  // before this point do not wake the next wait.
  void follow(const LeaseObservation& current) {
    residency.reset();
    queue.reset();
    if (current.executor) residency.emplace(current.executor->residency_changes());
    if (current.queues) queue.emplace(current.queues->changes());
  }

  void fence(std::string_view message) {
    log::warn(kLeaseTarget, message, {{"host_id", maintainer->host_id()}});
    expired.send(true);  // nobody may be left to see it
  }
};

enum class Next { renew, stop };

asio::awaitable<Next> wait_until_renewal(Renewal& r, async::Interval& interval) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  interval.reset();  // counted from the start of this wait
  const Instant began = async::now(executor);
  async::Deadline deadline(executor, r.deadline);
  // Armed by the first change of the queues: the renewal that covers it.
  std::optional<async::Deadline> settled;
  for (;;) {
    async::When<QueueChanges> queue(settled || !r.queue ? nullptr : &*r.queue);
    auto event = co_await async::select(r.shutdown, r.observation, deadline, interval, async::when(r.residency),
                                        queue, async::when(settled));
    switch (event.index()) {
      case 0:
        co_return Next::stop;
      case 1:
        // The maintainer, and with it the sender, lives as long as this task.
        co_return Next::renew;
      case 2:
        r.fence("locally confirmed host lease expired; permanently self-fencing this process");
        co_return Next::stop;
      case 3:
        co_return Next::renew;
      case 4:
        if (std::get<4>(event)) co_return Next::renew;
        r.residency.reset();  // its executor is gone
        continue;
      case 5: {
        if (!std::get<5>(event)) {
          r.queue.reset();  // the queues are gone
          continue;
        }
        // Let a burst of queue changes settle into one renewal that covers
        // all, and keep such renewals a gap apart.
        // (A gap past the interval changes nothing: the interval renews first.)
        const auto gap = std::min(r.maintainer->queue_renewal_gap(), r.maintainer->renewal_interval());
        const Instant due = std::max(async::now(executor) + HostLeaseMaintainer::kQueueDelay, began + gap);
        settled.emplace(executor, due);
        continue;
      }
      default:
        break;
    }
    if (r.queue) r.queue->mark_seen();
    co_return Next::renew;
  }
}

// A registration that owns its maintainer: once abandoned, it may still run
// until its abort reaches it, after the renewal task let go of everything.
asio::awaitable<Result<ConfirmedLease>> registration_of(std::shared_ptr<HostLeaseMaintainer> maintainer) {
  co_return co_await maintainer->renew_once_with_deadline();
}

asio::awaitable<Next> renew_before_deadline(Renewal& r) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  r.follow(r.observation.borrow_and_update());
  async::OwnedTask<Result<ConfirmedLease>> registration = async::spawn_owned(executor, registration_of(r.maintainer));
  async::Deadline deadline(executor, r.deadline);
  auto event = co_await async::select(r.shutdown, deadline, registration);
  if (event.index() != 2) {
    if (event.index() == 1) {
      r.fence("host lease expired while its renewal request was still pending; permanently self-fencing this process");
    }
    // The abandoned registration is aborted and waited for: a write of it
    // already under way (one the abort cannot stop) lands before the task
    // ends, never beside what follows the stop, such as the release of the
    // ownership record at shutdown.
    (void)co_await registration.abort_and_join();
    co_return Next::stop;
  }
  Result<Result<ConfirmedLease>> ended = std::get<2>(std::move(event));
  Result<ConfirmedLease> renewed = ended ? std::move(*ended) : Result<ConfirmedLease>(std::unexpect, ended.error());
  if (renewed) {
    r.deadline = renewed->deadline;
  } else {
    log::warn(kLeaseTarget, "host lease renewal failed; ownership checks will self-fence after expiry",
              {{"host_id", r.maintainer->host_id()}, {"error", renewed.error()}});
  }
  co_return Next::renew;
}

asio::awaitable<void> run_renewal(Renewal r) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Interval interval(executor, r.maintainer->renewal_interval(), async::MissedTicks::skip);
  for (;;) {
    if (co_await wait_until_renewal(r, interval) == Next::stop) co_return;
    if (co_await renew_before_deadline(r) == Next::stop) co_return;
  }
}

}  // namespace

// ---- HostLeaseMaintainer ------------------------------------------------------

HostLeaseMaintainer::HostLeaseMaintainer(LeaseMaintainerSettings settings, std::uint64_t lease_ms)
    : host_id_(std::move(settings.host_id)),
      route_(std::move(settings.route)),
      session_id_(std::move(settings.session_id)),
      renewal_interval_(settings.renewal_interval),
      queue_renewal_gap_(settings.queue_renewal_gap),
      registry_(std::move(settings.registry)),
      clock_(std::move(settings.clock)),
      lease_ms_(lease_ms),
      observation_(async::watch<LeaseObservation>({}).first) {}

Result<std::shared_ptr<HostLeaseMaintainer>> HostLeaseMaintainer::create(LeaseMaintainerSettings settings) {
  // Whole milliseconds; a nanosecond count always fits 64 bits of them.
  const auto lease_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.lease).count();
  if (lease_ms <= 0) return fail("host lease duration must be positive", ErrorKind::invalid_input);
  if (settings.renewal_interval <= std::chrono::nanoseconds::zero()) {
    return fail("host lease renewal interval must be positive", ErrorKind::invalid_input);
  }
  if (settings.renewal_interval >= settings.lease) {
    return fail("host lease renewal interval must be shorter than its duration", ErrorKind::invalid_input);
  }
  if (settings.session_id.empty()) return fail("host session ID must not be empty", ErrorKind::invalid_input);
  if (settings.queue_renewal_gap < std::chrono::nanoseconds::zero()) {
    return fail("host lease queue renewal gap must not be negative", ErrorKind::invalid_input);
  }
  return std::shared_ptr<HostLeaseMaintainer>(
      new HostLeaseMaintainer(std::move(settings), static_cast<std::uint64_t>(lease_ms)));
}

asio::awaitable<Result<LeaseRenewalTask>> HostLeaseMaintainer::start(std::shared_ptr<HostLeaseMaintainer> self) {
  Renewal renewal{.maintainer = self,
                  .deadline = {},
                  .shutdown = {},
                  .expired = async::watch<bool>(false).first,
                  .observation = self->observation_.subscribe(),
                  .residency = {},
                  .queue = {}};
  renewal.follow(renewal.observation.borrow_and_update());
  CO_TRY(ConfirmedLease first, co_await self->renew_once_with_deadline());
  log::info(kLeaseTarget, "host lease registered",
            {{"host_id", self->host_id_}, {"route", first.lease.route}, {"expires_at_ms", first.lease.expires_at_ms}});
  renewal.deadline = first.deadline;
  async::WatchReceiver<bool> expired = renewal.expired.subscribe();
  async::CancellationToken shutdown = renewal.shutdown;
  async::TaskHandle<void> task = async::spawn(co_await asio::this_coro::executor, run_renewal(std::move(renewal)));
  co_return LeaseRenewalTask(std::move(shutdown), std::move(task), std::move(expired));
}

void HostLeaseMaintainer::observe(std::shared_ptr<actor::executor_connection::ActorExecutor> executor,
                                  ActorQueues queues) {
  observation_.send(LeaseObservation{std::move(executor), std::move(queues)});
}

asio::awaitable<Status> HostLeaseMaintainer::unregister() {
  CO_TRY_VOID(co_await registry_->unregister(host_id_, session_id_));
  log::info(kLeaseTarget, "host lease unregistered", {{"host_id", host_id_}});
  co_return Status{};
}

asio::awaitable<Result<ConfirmedLease>> HostLeaseMaintainer::renew_once_with_deadline() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Instant sent = async::now(executor);
  CO_TRY(const std::uint64_t send_ms, clock_->now_ms());
  if (send_ms > std::numeric_limits<std::uint64_t>::max() - lease_ms_) {
    co_return fail("host lease expiration overflow", ErrorKind::invalid_input);
  }
  const std::uint64_t expiry_ms = send_ms + lease_ms_;
  host_leases::HostLeaseRequest request{host_id_, session_id_, route_, lease_ms_};
  const LeaseObservation seen = observation_.borrow();
  std::optional<std::vector<actor::ActorKey>> residents;
  if (seen.executor) residents = seen.executor->resident_actors();
  std::optional<std::vector<host_leases::ActorQueueInventory>> waiting;
  if (seen.queues) waiting = recorded_waiting(seen.queues->inventory());

  CO_TRY(HostLease lease,
         co_await registry_->register_with_inventory(std::move(request), std::move(residents), std::move(waiting)));
  log::debug(kLeaseTarget, "host lease renewed",
             {{"host_id", lease.id}, {"route", lease.route}, {"expires_at_ms", lease.expires_at_ms}});

  const Instant replied = async::now(executor);
  CO_TRY(const std::uint64_t reply_ms, clock_->now_ms());
  if (expiry_ms <= reply_ms) {
    co_return fail("host lease expired before its registration response arrived", ErrorKind::timed_out);
  }
  // What the wall clock leaves of the lease, counted from the reply; but
  // never past the lease counted from the send on monotonic time, which a
  // wall clock stepped back meanwhile would otherwise lengthen.
  const std::optional<Instant> by_wall = later_by(replied, expiry_ms - reply_ms);
  const std::optional<Instant> by_send = later_by(sent, lease_ms_);
  if (!by_wall && !by_send) co_return fail("local host lease deadline overflow", ErrorKind::invalid_input);
  const Instant deadline = by_wall && by_send ? std::min(*by_wall, *by_send) : by_wall ? *by_wall : *by_send;
  co_return ConfirmedLease{std::move(lease), deadline};
}

// ---- LeaseRenewalTask ---------------------------------------------------------

LeaseRenewalTask::LeaseRenewalTask(async::CancellationToken shutdown, async::TaskHandle<void> task,
                                   async::WatchReceiver<bool> lease_expired)
    : shutdown_(std::move(shutdown)), task_(std::move(task)), lease_expired_(std::move(lease_expired)) {}

LeaseRenewalTask& LeaseRenewalTask::operator=(LeaseRenewalTask&& other) noexcept {
  if (this != &other) {
    drop();
    shutdown_ = std::move(other.shutdown_);
    task_ = std::move(other.task_);
    lease_expired_ = std::move(other.lease_expired_);
  }
  return *this;
}

LeaseRenewalTask::~LeaseRenewalTask() { drop(); }

void LeaseRenewalTask::drop() {
  if (!task_.valid()) return;
  shutdown_.cancel();
  task_.abort();  // no effect once it ended
}

asio::awaitable<Status> LeaseRenewalTask::shutdown(LeaseRenewalTask task) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  task.shutdown_.cancel();
  async::Deadline limit(executor, async::now(executor) + kStopLimit);
  auto event = co_await async::select(task.task_, limit);
  if (event.index() == 0) {
    CO_TRY_VOID(std::get<0>(std::move(event)));
    log::info(kLeaseTarget, "host lease renewal stopped");
    co_return Status{};
  }
  task.task_.abort();
  Status aborted = co_await task.task_.join();
  (void)aborted;  // the outcome of a task that had to be aborted tells nothing more
  co_return fail("host lease renewal did not stop within " + std::to_string(kStopLimit.count()) + "ms",
                 ErrorKind::timed_out);
}

}  // namespace ostrel::host
