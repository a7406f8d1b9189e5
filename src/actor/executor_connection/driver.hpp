// The executor driver: the state machine of one executor connection. It
// numbers commands, keeps them until their replies arrive, serves the
// executor's commit, lookup and publication requests through tasks of their
// own, records residency reports and admission grants, and sends the
// attached message on activation. Every protocol violation ends the
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/connection.hpp"
#include "actor/executor_connection/messages.hpp"
#include "actor/executor_connection/services.hpp"
#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "core/error.hpp"

namespace ostrel::actor::executor_connection {

inline constexpr std::size_t kRequestQueue = 64;
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kReaderQueue = 64;
inline constexpr std::size_t kWriterQueue = 65;
inline constexpr std::size_t kMaxResidentActors = 32;
inline constexpr std::size_t kMaxLoadedActors = 4096;

using MonotonicSource = std::function<std::chrono::steady_clock::time_point()>;

// The runtime's monotonic time of `executor`'s context (async/time.hpp).
MonotonicSource runtime_clock(boost::asio::any_io_executor executor);

// A value-less change signal.
using Signal = async::WatchSender<std::monostate>;
using SignalReceiver = async::WatchReceiver<std::monostate>;

// The executor's latest list of resident actors; `actors` is absent until
// its first residency message.
struct ResidencyReport {
  std::mutex mu;
  std::chrono::steady_clock::time_point reported_at;         // GUARDED_BY(mu)
  std::optional<std::vector<ActorKey>> actors;               // GUARDED_BY(mu)
};

using ReplySender = async::OneshotSender<Result<ExecutorReply>>;

struct PendingCommand {
  ExecutorCommand command;
  std::shared_ptr<const SqliteState> sqlite;
  std::shared_ptr<ReplySender> reply;  // shared only to keep the item copyable (see OutgoingLine)
  std::optional<std::uint64_t> captured_txid;
  bool resident_only = false;
  bool admission_granted = false;
  bool capture_failed = false;
};

struct ActivateRequest {
  std::shared_ptr<SqliteCommitHandler> replicator;
  std::shared_ptr<ActorSocketPublisher> publisher;
  std::shared_ptr<ActorSocketSource> source;
  std::shared_ptr<async::OneshotSender<Status>> done;
};

// Submit (a PendingCommand) or Activate.
struct DriverRequest {
  std::variant<PendingCommand, ActivateRequest> value;
};

// What the driver shares with JsActorExecutor.
struct DriverShared {
  std::shared_ptr<ResidencyReport> residency;
  Signal admission;
  Signal residency_changes;
  MonotonicSource clock;
};

class ExecutorDriver {
 public:
  // `services` runs the capture, lookup and publication tasks.
  ExecutorDriver(DriverShared shared, async::Sender<OutgoingLine> writer, boost::asio::any_io_executor services);
  ~ExecutorDriver();

  // Runs until the request queue closes (success) or the first error.
  // Afterwards every pending reply sender is dropped and the service tasks
  // are cancelled.
  static boost::asio::awaitable<Status> run(std::shared_ptr<ExecutorDriver> driver,
                                            async::Receiver<ReaderItem> reader,
                                            async::Receiver<DriverRequest> requests);

  // For tests of the overflow rule.
  void set_next_message_id(std::uint64_t id) { next_message_id_ = id; }

  struct Completion;

 private:
  Status handle_message(ActorExecutorClientMessage message);
  Status handle_request(DriverRequest request);
  Status send(PendingCommand command);
  Status residency(std::vector<ActorKey> actors);
  Status commit_sqlite(std::uint64_t id);
  Status load_connections(std::uint64_t id, SocketQuery query);
  Status allow_next_invocation(std::uint64_t id);
  Status publish(std::uint64_t id, std::vector<ActorSocketEffect> effects);
  Status deliver(std::uint64_t id, ExecutorReply reply);
  // The completion message of a finished service task, or the error that
  // ends the driver.
  Result<std::string> complete(Completion completion);
  void finish();

  DriverShared shared_;
  async::Sender<OutgoingLine> writer_;
  boost::asio::any_io_executor services_;
  async::CancellationToken tasks_;
  std::unordered_map<std::uint64_t, PendingCommand> pending_;
  struct KeyHash {
    std::size_t operator()(const ActorKey& k) const;
  };
  std::unordered_set<ActorKey, KeyHash> loaded_actors_;
  std::unordered_set<std::uint64_t> commits_in_flight_;
  std::unordered_set<std::uint64_t> lookups_in_flight_;
  std::unordered_set<std::uint64_t> publications_in_flight_;
  std::uint64_t next_message_id_ = 1;
  std::shared_ptr<SqliteCommitHandler> replicator_;
  std::shared_ptr<ActorSocketPublisher> publisher_;
  std::shared_ptr<ActorSocketSource> source_;
  struct Results;
  std::unique_ptr<Results> results_;
};

// The connection task's inputs.
struct ConnectionParts {
  BufferedReader reader;
  SocketWriter writer;
  async::Receiver<DriverRequest> requests;
  DriverShared shared;
  boost::asio::any_io_executor services;
};

// The connection task: the line reader, the driver and the line writer on
// the caller's strand until one fails or all three finish. Cancelling it
// (terminal) stops all three.
boost::asio::awaitable<Status> run_connection(ConnectionParts parts);

}  // namespace ostrel::actor::executor_connection
