// The host's lease maintenance: the first registration of its lease at
// start-up, renewals in the background, and the self-fence when the lease
// can no longer be confirmed.
//
//   auto maintainer = HostLeaseMaintainer::create(settings);   // checks the durations
//   Result<LeaseRenewalTask> task = co_await HostLeaseMaintainer::start(*maintainer);
//   (*maintainer)->observe(executor, queues);    // renews at once, then follows both
//   ... stop the host once task->lease_expired() turns true ...
//   Status stopped = co_await LeaseRenewalTask::shutdown(std::move(*task));
//
// Every registration gets a local deadline on the runtime's monotonic time:
// the lease counted from just before the request was sent. It is the reply
// instant plus what is left of the lease on the wall clock at the reply, but
// never later than the send instant plus the lease, so a wall clock stepped
// back while the request was out cannot lengthen it. The expiry the registry
// wrote is only logged.
//
// The renewal task waits for the first of, in this order when several are
// ready at once: the shutdown token (the task ends); a new observation (renew
// at once); the local deadline (WARN, the lease-expired flag turns true, the
// task ends for good); the renewal interval since the wait began (renew); a
// residency change of the executor (renew at once); a change of the actor
// queues (renew 100 ms later, so a burst of changes makes one renewal, and
// never sooner than the queue renewal gap, 1 s by default, after the end of
// the previous registration: every renewal rewrites the actor's ownership
// record, and a store such as Cloud Storage takes about one update per
// second of one object). While a queue renewal waits, the shutdown, an
// observation, the deadline, the interval and a residency change are still
// taken as above. A renewal that fails keeps the old deadline running; one still pending at the
// deadline is abandoned and the task fences itself. A registration pending at
// the shutdown or the deadline is aborted and waited for before the task
// ends, so none of its writes can land beside what the host does next (its
// release of the actor's ownership record). The flag's channel closes
// whenever the task ends.
//
// A registration carries at most kMaxRecordedWaiting waiting operations, the
// longest-waiting first: the list is written into the ownership record at
// every renewal, and a long queue must not make that record grow without
// bound.
//
// The maintainer never touches the host storage's own lease fence.
//
// Thread safety: observe may be called from any thread; the renewal task is
// one task and never runs two registrations at once. LeaseRenewalTask is
// used by one coroutine at a time; copies of its flag receiver may be
// watched from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/executor.hpp"
#include "async/cancel.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "clock.hpp"
#include "core/error.hpp"
#include "host/queues.hpp"
#include "host_leases/records.hpp"

namespace ostrel::host {

// What the host hands the maintainer once it serves; both absent before.
struct LeaseObservation {
  std::shared_ptr<actor::executor_connection::ActorExecutor> executor;  // null: absent
  std::optional<ActorQueues> queues;
};

struct LeaseMaintainerSettings {
  std::string host_id;
  std::string route;
  std::string session_id;  // never empty
  std::shared_ptr<host_leases::HostLeaseRegistry> registry;
  std::shared_ptr<const clock::Clock> clock;  // wall-clock milliseconds
  std::chrono::nanoseconds lease;             // whole milliseconds count
  std::chrono::nanoseconds renewal_interval;  // > 0 and shorter than the lease
  // The least time from the end of one registration to a renewal that a
  // change of the queues causes (not negative).
  std::chrono::nanoseconds queue_renewal_gap = std::chrono::seconds(1);
};

// A registration's outcome: the lease the registry wrote and the local
// deadline on the runtime's monotonic time.
struct ConfirmedLease {
  host_leases::HostLease lease;
  std::chrono::steady_clock::time_point deadline;
};

class LeaseRenewalTask;

class HostLeaseMaintainer {
 public:
  // The delay between a change of the actor queues and the renewal it causes.
  static constexpr std::chrono::milliseconds kQueueDelay{100};
  // The most waiting operations one registration reports.
  static constexpr std::size_t kMaxRecordedWaiting = 100;

  // Fails with the first violated rule: "host lease duration must be
  // positive" (under 1 ms), "host lease renewal interval must be positive",
  // "host lease renewal interval must be shorter than its duration", "host
  // session ID must not be empty", "host lease queue renewal gap must not be
  // negative".
  static Result<std::shared_ptr<HostLeaseMaintainer>> create(LeaseMaintainerSettings settings);

  // The first registration, awaited without a limit of its own; its failure
  // fails start and nothing runs. Then the renewal task is spawned on the
  // caller's executor.
  static boost::asio::awaitable<Result<LeaseRenewalTask>> start(std::shared_ptr<HostLeaseMaintainer> self);

  // Hands over the executor and the queues; the renewal task renews at once
  // and from then on follows their changes.
  void observe(std::shared_ptr<actor::executor_connection::ActorExecutor> executor, ActorQueues queues);

  // Gives up the lease through the registry.
  boost::asio::awaitable<Status> unregister();

  // One registration with its local deadline (see the file comment):
  // the clock's error, "host lease expiration overflow", the registry's
  // error unchanged, "host lease expired before its registration response
  // arrived", "local host lease deadline overflow". REQUIRES: the
  // maintainer outlives the call (as it does unregister's).
  boost::asio::awaitable<Result<ConfirmedLease>> renew_once_with_deadline();

  const std::string& host_id() const { return host_id_; }
  std::uint64_t lease_ms() const { return lease_ms_; }
  std::chrono::nanoseconds renewal_interval() const { return renewal_interval_; }
  std::chrono::nanoseconds queue_renewal_gap() const { return queue_renewal_gap_; }
  async::WatchReceiver<LeaseObservation> observations() const { return observation_.subscribe(); }

 private:
  HostLeaseMaintainer(LeaseMaintainerSettings settings, std::uint64_t lease_ms);

  std::string host_id_;
  std::string route_;
  std::string session_id_;
  std::chrono::nanoseconds renewal_interval_;
  std::chrono::nanoseconds queue_renewal_gap_;
  std::shared_ptr<host_leases::HostLeaseRegistry> registry_;
  std::shared_ptr<const clock::Clock> clock_;
  std::uint64_t lease_ms_;
  async::WatchSender<LeaseObservation> observation_;
};

// The handle on the running renewal task. Dropping it without shutdown
// cancels the token and aborts the task at once.
class LeaseRenewalTask {
 public:
  // How long shutdown waits for the task after cancelling it.
  static constexpr std::chrono::milliseconds kStopLimit{2000};

  LeaseRenewalTask(async::CancellationToken shutdown, async::TaskHandle<void> task,
                   async::WatchReceiver<bool> lease_expired);
  LeaseRenewalTask(LeaseRenewalTask&&) noexcept = default;
  LeaseRenewalTask& operator=(LeaseRenewalTask&& other) noexcept;
  LeaseRenewalTask(const LeaseRenewalTask&) = delete;
  LeaseRenewalTask& operator=(const LeaseRenewalTask&) = delete;
  ~LeaseRenewalTask();

  // The lease-expired flag: true once the task fenced itself; the channel
  // closes when the task ends.
  async::WatchReceiver<bool> lease_expired() const { return lease_expired_; }

  // Cancels the token and waits for the task, at most 2000 ms: success after
  // a normal end, the task's failure after an abnormal one; past the limit
  // the task is aborted and the result is "host lease renewal did not stop
  // within 2000ms".
  static boost::asio::awaitable<Status> shutdown(LeaseRenewalTask task);

 private:
  void drop();

  async::CancellationToken shutdown_;
  async::TaskHandle<void> task_;
  async::WatchReceiver<bool> lease_expired_;
};

}  // namespace ostrel::host
