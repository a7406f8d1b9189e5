// The host's executor across restarts: one ActorExecutor for the whole life
// of the host, forwarding every call to the executor connection that runs
// now, and replacing the executor process when the actor task asks (a call
// ran past its time limit): the old process is killed and reaped, its
// connection ended (the calls still waiting on it fail), and a new one is
// started, attached and marked ready with the services of the first. The
// admission and residency signals are the running connection's: a receiver
// taken before a restart sees the old executor's go away, and a new one is
// taken afterwards (the actor task does after its restart; the lease
// maintenance at its next renewal).
//
//   auto executor = SupervisedExecutor::create(runtime, std::move(started), relaunch);
//   Status ready = co_await executor->mark_ready(commits, sockets);
//   Status restarted = co_await executor->restart();
//   Status closed = co_await executor->wait_closed(token);  // an end that was not a restart
//   Status exited = co_await executor->wait_exit();
//   co_await executor->stop();                               // kills and reaps the process
//
// A restart that fails leaves no executor: every later call fails, and both
// waits report the restart's error. Thread safety: every member may be used
// from any thread; restarts run one at a time on the supervisor's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/executor.hpp"
#include "actor/executor_connection/startup.hpp"
#include "async/cancel.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/error.hpp"
#include "sys/child.hpp"

namespace ostrel::host::process {

// "JavaScript actor executor exited with <status>" once the child exits, or
// the wait's error. REQUIRES: the child outlives the task (shared).
boost::asio::awaitable<Status> wait_for_executor_exit(std::shared_ptr<sys::Child> child);

class SupervisedExecutor final : public actor::executor_connection::ActorExecutor,
                                 public std::enable_shared_from_this<SupervisedExecutor> {
 public:
  // Starts a new executor process, attached (not yet marked ready).
  using Relaunch = std::function<boost::asio::awaitable<Result<actor::executor_connection::StartedExecutor>>()>;

  static std::shared_ptr<SupervisedExecutor> create(boost::asio::any_io_executor executor,
                                                    actor::executor_connection::StartedExecutor started,
                                                    Relaunch relaunch);
  ~SupervisedExecutor() override;

  bool supports(std::string_view actor_name) const override;
  std::optional<actor::executor_connection::SignalReceiver> invocation_admission() const override;
  std::optional<std::vector<actor::ActorKey>> resident_actors() const override;
  actor::executor_connection::SignalReceiver residency_changes() const override;
  boost::asio::awaitable<Status> hydrate(actor::ActorKey actor,
                                         std::shared_ptr<const actor::executor_connection::SqliteState> sqlite) override;
  boost::asio::awaitable<Result<actor::executor_connection::ActorExecutionOutcome>> invoke_shared(
      actor::ActorInvocation invocation,
      std::shared_ptr<const actor::executor_connection::SqliteState> sqlite) override;
  boost::asio::awaitable<Result<actor::executor_connection::ActorExecutionOutcome>> handle_socket_shared(
      actor::ActorSocketInvocation invocation,
      std::shared_ptr<const actor::executor_connection::SqliteState> sqlite) override;
  boost::asio::awaitable<Status> evict(actor::ActorKey actor) override;

  // Marks the running connection ready and keeps the services for the
  // connections of later restarts.
  boost::asio::awaitable<Status> mark_ready(std::shared_ptr<actor::executor_connection::SqliteCommitHandler> commits,
                                            std::shared_ptr<actor::executor_connection::HostSockets> sockets);
  // Ends the executor process and starts a new one (see the file comment).
  boost::asio::awaitable<Status> restart();
  // Completes when the running connection ends other than by a restart (its
  // result), when a restart fails (its error), or, with success, when the
  // token is cancelled (the connection is ended then).
  boost::asio::awaitable<Status> wait_closed(async::CancellationToken shutdown);
  // Completes when the running executor process exits other than by a
  // restart ("JavaScript actor executor exited with <status>"), or when a
  // restart fails (its error).
  boost::asio::awaitable<Status> wait_exit();
  // Ends the connection, kills the process and reaps it.
  boost::asio::awaitable<void> stop();

  // The number of restarts so far.
  std::uint64_t restarts() const;

  struct Private;
  struct Generation;
  SupervisedExecutor(Private, boost::asio::any_io_executor executor, Relaunch relaunch);

 private:
  std::shared_ptr<actor::executor_connection::ActorExecutor> current() const;
  // Installs a started executor as the running one, with its watchers.
  void install(actor::executor_connection::StartedExecutor started);
  // A watcher's news: the connection's end (or the process's exit).
  void record(const std::weak_ptr<Generation>& generation, Status status, bool exit);
  static boost::asio::awaitable<void> watch_connection(std::weak_ptr<SupervisedExecutor> owner,
                                                       std::weak_ptr<Generation> generation,
                                                       async::TaskHandle<Status> task);
  static boost::asio::awaitable<void> watch_process(std::weak_ptr<SupervisedExecutor> owner,
                                                    std::weak_ptr<Generation> generation);
  static boost::asio::awaitable<Status> restart_steps(std::shared_ptr<SupervisedExecutor> self);
  static boost::asio::awaitable<void> stop_steps(std::shared_ptr<SupervisedExecutor> self);
  // Ends the connection, kills the process and waits until it is reaped.
  boost::asio::awaitable<void> end_generation(std::shared_ptr<Generation> generation);
  void changed();

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor strand_;
  Relaunch relaunch_;
  // A signal whose sender is gone: what residency_changes gives once no
  // executor runs.
  actor::executor_connection::SignalReceiver closed_signal_;
  async::WatchSender<std::uint64_t> changes_;

  mutable std::mutex mu_;
  std::shared_ptr<Generation> running_;                                         // GUARDED_BY(mu_)
  // The latest attached executor, kept while a restart runs: the actor names
  // it loaded still answer supports().
  std::shared_ptr<actor::executor_connection::ActorExecutor> names_;          // GUARDED_BY(mu_)
  bool restarting_ = false;                                                     // GUARDED_BY(mu_)
  std::optional<Error> failure_;                                                // GUARDED_BY(mu_)
  std::uint64_t restarts_ = 0;                                                  // GUARDED_BY(mu_)
  std::shared_ptr<actor::executor_connection::SqliteCommitHandler> commits_;    // GUARDED_BY(mu_)
  std::shared_ptr<actor::executor_connection::HostSockets> sockets_;            // GUARDED_BY(mu_)
};

}  // namespace ostrel::host::process
