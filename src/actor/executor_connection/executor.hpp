// The host runtime's view of its actor executor: `ActorExecutor`, its
// implementation over one executor connection `JsActorExecutor`, and the
// connection handle `ActorExecutorConnection` (mark_ready, wait_closed).
//
//   ActorExecutorConnection conn = JsActorExecutor::start(std::move(reader), std::move(writer), names, options);
//   co_await conn.mark_ready(replicator, host_sockets);       // sends "attached"
//   auto outcome = co_await conn.executor()->invoke_shared(invocation, state);
//   Status closed = co_await wait_closed(std::move(conn), shutdown_token);
//
// Calls have no time limit; a caller that needs one abandons its call (the
// command already handed over still runs). Dropping the connection handle
// aborts the connection; waiting calls then fail with "customer actor
// executor disconnected before replying", later ones with "actor executor
// stopped".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/driver.hpp"
#include "actor/executor_connection/messages.hpp"
#include "actor/executor_connection/services.hpp"
#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "async/task.hpp"
#include "core/error.hpp"

namespace ostrel::actor::executor_connection {

class ActorExecutor {
 public:
  virtual ~ActorExecutor() = default;

  // Whether the executor loaded code for this actor name (byte for byte).
  virtual bool supports(std::string_view actor_name) const = 0;
  // A receiver of the executor's grants of one more interleaved call; none
  // when the executor cannot interleave.
  virtual std::optional<SignalReceiver> invocation_admission() const = 0;
  // The resident actors of a report younger than 5 seconds, else none.
  virtual std::optional<std::vector<ActorKey>> resident_actors() const = 0;
  virtual SignalReceiver residency_changes() const = 0;

  virtual boost::asio::awaitable<Status> hydrate(ActorKey actor, std::shared_ptr<const SqliteState> sqlite) = 0;
  virtual boost::asio::awaitable<Result<ActorExecutionOutcome>> invoke_shared(
      ActorInvocation invocation, std::shared_ptr<const SqliteState> sqlite) = 0;
  virtual boost::asio::awaitable<Result<ActorExecutionOutcome>> handle_socket_shared(
      ActorSocketInvocation invocation, std::shared_ptr<const SqliteState> sqlite) = 0;
  virtual boost::asio::awaitable<Status> evict(ActorKey actor) = 0;

  // As the shared variants, with the state copied into a new shared record.
  boost::asio::awaitable<Result<ActorExecutionOutcome>> invoke(ActorInvocation invocation,
                                                               std::optional<SqliteState> sqlite);
  boost::asio::awaitable<Result<ActorExecutionOutcome>> handle_socket(ActorSocketInvocation invocation,
                                                                      std::optional<SqliteState> sqlite);
};

struct ExecutorOptions {
  // Runs the connection task (on a strand of its own) and the service tasks.
  boost::asio::any_io_executor executor;
  // The monotonic clock of the residency report; when empty, the runtime's
  // monotonic time of `executor` (async/time.hpp).
  MonotonicSource clock;
};

class ActorExecutorConnection;

class JsActorExecutor final : public ActorExecutor, public std::enable_shared_from_this<JsActorExecutor> {
 public:
  // Starts the connection task over an attached executor's socket.
  static ActorExecutorConnection start(BufferedReader reader, SocketWriter writer, std::vector<std::string> actor_names,
                                       ExecutorOptions options);

  bool supports(std::string_view actor_name) const override;
  std::optional<SignalReceiver> invocation_admission() const override;
  std::optional<std::vector<ActorKey>> resident_actors() const override;
  SignalReceiver residency_changes() const override;
  boost::asio::awaitable<Status> hydrate(ActorKey actor, std::shared_ptr<const SqliteState> sqlite) override;
  boost::asio::awaitable<Result<ActorExecutionOutcome>> invoke_shared(
      ActorInvocation invocation, std::shared_ptr<const SqliteState> sqlite) override;
  boost::asio::awaitable<Result<ActorExecutionOutcome>> handle_socket_shared(
      ActorSocketInvocation invocation, std::shared_ptr<const SqliteState> sqlite) override;
  boost::asio::awaitable<Status> evict(ActorKey actor) override;

  // The reply to one command, unmapped.
  boost::asio::awaitable<Result<ExecutorReply>> request(ExecutorCommand command,
                                                        std::shared_ptr<const SqliteState> sqlite);

  // The attached names, sorted, for messages and log fields.
  std::string actor_names_text() const;

  struct Private;
  JsActorExecutor(Private, std::vector<std::string> names, async::Sender<DriverRequest> requests,
                  DriverShared shared);

 private:
  friend class ActorExecutorConnection;
  std::unordered_set<std::string> actor_names_;
  async::Sender<DriverRequest> requests_;
  DriverShared shared_;
  std::shared_ptr<DriverLink> link_ = std::make_shared<DriverLink>();
};

class ActorExecutorConnection {
 public:
  // An empty handle (no executor, no task).
  ActorExecutorConnection() = default;
  ActorExecutorConnection(std::shared_ptr<JsActorExecutor> executor, async::TaskHandle<Status> task);
  ActorExecutorConnection(ActorExecutorConnection&&) noexcept = default;
  ActorExecutorConnection& operator=(ActorExecutorConnection&&) noexcept;
  // Aborts the connection task.
  ~ActorExecutorConnection();

  const std::shared_ptr<JsActorExecutor>& executor() const { return executor_; }

  // Hands the driver its services and waits until "attached" is written.
  // Fails with "actor executor stopped", "actor executor disconnected before
  // readiness" or the write error.
  boost::asio::awaitable<Status> mark_ready(std::shared_ptr<SqliteCommitHandler> replicator,
                                            std::shared_ptr<HostSockets> sockets);

  // Ends the connection task (no effect once it ended).
  void abort();
  async::TaskHandle<Status>& task() { return task_; }

 private:
  std::shared_ptr<JsActorExecutor> executor_;
  async::TaskHandle<Status> task_;
};

// Waits for the connection to end (its result) or the token (abort, wait,
// success). The connection handle is dropped afterwards.
boost::asio::awaitable<Status> wait_closed(ActorExecutorConnection connection, async::CancellationToken shutdown);

}  // namespace ostrel::actor::executor_connection
