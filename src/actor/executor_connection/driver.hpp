// The executor driver: the state machine of one executor connection. It
// numbers commands, keeps them until their replies arrive, serves the
// executor's commit, lookup and publication requests through tasks of their
// own, records residency reports and admission grants, and sends the
// attached message on activation. Every protocol violation ends the
// connection.
//
// On a connection, callers submit their commands and the line reader hands
// over the executor's messages directly, under the driver's lock, and lines
// go to the socket at once while the line writer has none queued; the run
// loop serves the service tasks' completions and the request queue. A caller
// answered by a reply is handed back to the reader, which resumes it inside
// its own handler once it has let go of the driver (see run_connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
// The completion of a caller answered by a reply, for the reader to run.
using ReplyResumption = async::OneshotResumption<Result<ExecutorReply>>;

struct PendingCommand {
  ExecutorCommand command;
  std::shared_ptr<const SqliteState> sqlite;
  std::shared_ptr<ReplySender> reply;  // shared only to keep the item copyable (see OutgoingLine)
  std::optional<std::uint64_t> captured_txid;
  bool resident_only = false;
  bool admission_granted = false;
  bool capture_failed = false;
  // When its commit_sqlite line was read; then how the host served it.
  std::chrono::steady_clock::time_point commit_read_at{};
  std::optional<CommitReportTimes> commit_report;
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

  // Runs until the request queue closes (success) or the first error; the
  // executor's messages are handed over by take_message(). Afterwards every
  // pending reply sender is dropped and the service tasks are cancelled.
  static boost::asio::awaitable<Status> run(std::shared_ptr<ExecutorDriver> driver,
                                            async::Receiver<DriverRequest> requests);

  // Writes lines to the socket directly while the line writer is idle.
  // Before run().
  void write_directly(std::shared_ptr<DirectWrites> direct) { direct_ = std::move(direct); }

  // The calls below may come from any thread while the driver runs.
  // Hands over one reader item. Once the driver has stopped or
  // failed the reader stops; after a failure the driver ends the connection
  // with its own error.
  enum class Taken { yes, failed, stopped };
  Taken take_message(ReaderItem item);
  // As above; a caller that the item answers is not queued to resume but
  // handed back in `resume`, for the reader to run once it has let go of
  // the driver (its reply is already its own either way).
  Taken take_message(ReaderItem item, ReplyResumption& resume);
  // Takes a command as if it came through the request queue: it waits while
  // 64 commands are pending. Once the driver has stopped its reply is "actor
  // executor stopped".
  void submit(PendingCommand command);

  // For tests of the overflow rule.
  void set_next_message_id(std::uint64_t id) { next_message_id_ = id; }

  struct Completion;

 private:
  Status handle_message(ActorExecutorClientMessage message);
  Status handle_request(DriverRequest request);
  Status send(PendingCommand command);
  // Writes or queues one line for the executor.
  Status write_line(OutgoingLine line);
  // Writes `line` directly if nothing is queued or being written and the
  // socket takes all of it now (true); otherwise leaves the rest in `line`
  // for the line writer's queue.
  bool write_at_once(OutgoingLine& line);
  // Records the first failure; the run loop ends with it.
  void fail_with(Status failure);
  // Hands waiting submissions over while fewer than 64 commands are
  // pending, and wakes the run loop when its request queue may go on.
  void after_message(bool was_full);
  Status residency(std::vector<ActorKey> actors);
  Status commit_sqlite(std::uint64_t id);
  Status load_connections(std::uint64_t id, SocketQuery query);
  Status allow_next_invocation(std::uint64_t id);
  Status publish(std::uint64_t id, std::vector<ActorSocketEffect> effects);
  Status deliver(std::uint64_t id, ExecutorReply reply);
  // Completes a caller's wait; into `resume_` while take_message() asks.
  void answer(PendingCommand& command, Result<ExecutorReply> reply);
  // The completion message of a finished service task, or the error that
  // ends the driver.
  Result<std::string> complete(Completion completion);
  void finish();

  // Guards the state below: the run loop, the reader and submitting callers
  // share it.
  mutable std::mutex mu_;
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
  std::shared_ptr<DirectWrites> direct_;
  std::deque<PendingCommand> waiting_;  // submissions held back while 64 commands are pending
  std::optional<Error> failure_;
  bool stopped_ = false;
  ReplyResumption* resume_ = nullptr;  // set during take_message(item, resume)
};

// What a JsActorExecutor reaches its running driver through: set by the
// connection task while it runs.
struct DriverLink {
  std::mutex mu;
  bool started = false;                  // GUARDED_BY(mu)
  std::weak_ptr<ExecutorDriver> driver;  // GUARDED_BY(mu)
};

// The connection task's inputs.
struct ConnectionParts {
  BufferedReader reader;
  SocketWriter writer;
  async::Receiver<DriverRequest> requests;
  DriverShared shared;
  boost::asio::any_io_executor services;
  std::shared_ptr<DriverLink> link;  // optional
};

// The connection task: the line reader, the driver and the line writer on
// the caller's strand until one fails or all three finish. Cancelling it
// (terminal) stops all three. A reply that the reader finds with nothing
// read behind it resumes its caller inside the reader's handler, before the
// reader reads on; replies read together resume their callers queued, in
// the order of the replies.
boost::asio::awaitable<Status> run_connection(ConnectionParts parts);

}  // namespace ostrel::actor::executor_connection
