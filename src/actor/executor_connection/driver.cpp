/*
 * Runs one executor connection: commands go out as numbered lines, and messages come back to be
 * matched with the pending command they name. The line reader enters through take_message(), while
 * run() waits for requests, wake-ups and the results of detached service tasks; both work on the
 * shared state under mu_. complete() turns an ordinary task result into a line for the executor. A
 * broken protocol rule is a failed Status that ends the driver, whereas an ordinary service
 * failure is only reported to the executor. run_connection() starts the reader, driver and writer
 * and returns once all three have ended.
 */
#include "actor/executor_connection/driver.hpp"

#include <array>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"

namespace ostrel::actor::executor_connection {

namespace asio = boost::asio;

namespace {

// `abnormal`: the task itself failed (an exception, or cancellation); its
// error then ends the driver instead of being reported to the executor.
struct CaptureDone {
  std::uint64_t id = 0;
  // An ordinary error here goes to the executor as text and marks the command as failed to
  // capture; the driver carries on.
  Result<std::uint64_t> txid;
  bool abnormal = false;
  std::chrono::nanoseconds took{0};  // the capture's run on the blocking pool
  std::optional<std::chrono::nanoseconds> publication;
};
struct LookupDone {
  std::uint64_t id = 0;
  Result<SocketQueryResult> result;
  bool abnormal = false;
};
struct PublishDone {
  std::uint64_t id = 0;
  Status result;
  bool abnormal = false;
};

// Turns a task's exception into an Error that names the task. `error` must not be null, since
// rethrowing a null pointer is undefined. An aborted Asio operation gets the kind `cancelled`;
// everything else becomes `internal`. The system_error handler has to come first because that type
// derives from std::exception.
Error task_failure(std::string_view task, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return Error(std::string(task) + " was cancelled", ErrorKind::cancelled);
    return Error(std::string(task) + " failed: " + e.what(), ErrorKind::internal);
  } catch (const std::exception& e) {
    return Error(std::string(task) + " failed: " + e.what(), ErrorKind::internal);
  } catch (...) {
    return Error(std::string(task) + " failed", ErrorKind::internal);
  }
}

// Runs one capture on the blocking pool and sends exactly one CaptureDone, whether it succeeds,
// fails or throws. The parameters are taken by value because the task is detached and runs on
// after the function that spawned it has returned. It gets no cancellation token: a capture that
// is under way when the driver ends goes on, and its result meets a closed channel.
asio::awaitable<void> capture_task(std::shared_ptr<SqliteCommitHandler> replicator, std::string path,
                                   std::uint64_t id, async::Sender<CaptureDone> done) {
  Result<std::uint64_t> txid = fail("SQLite capture task did not run");
  bool abnormal = false;
  std::chrono::nanoseconds took{0};
  std::optional<std::chrono::nanoseconds> publication;
  try {
    auto work = [replicator, path, &took] {
      // The clock starts inside the work, so time spent waiting for a thread of the pool is not
      // part of `took`.
      const auto start = std::chrono::steady_clock::now();
      Result<SqliteSync> synced = replicator->sync_reporting(path);
      took = std::chrono::steady_clock::now() - start;
      return synced;
    };
    Result<SqliteSync> synced = co_await async::spawn_blocking(std::move(work));
    if (synced) {
      txid = synced->txid;
      publication = synced->publication;
    } else {
      txid = std::unexpected(std::move(synced.error()));
    }
  } catch (...) {
    txid = std::unexpected(task_failure("SQLite capture task", std::current_exception()));
    abnormal = true;
  }
  CaptureDone item{id, std::move(txid), abnormal, took, publication};
  co_await done.send(std::move(item));
}

// Asks the source for connections and sends exactly one LookupDone. Without a source the initial
// error stands and is not abnormal, so the executor hears of it and the connection lives on. An
// exception, cancellation through `token` included, is abnormal and ends the driver.
asio::awaitable<void> lookup_task(std::shared_ptr<ActorSocketSource> source, ActorKey actor, SocketQuery query,
                                  std::uint64_t id, async::CancellationToken token, async::Sender<LookupDone> done) {
  Result<SocketQueryResult> result = fail("actor connection lookup is unavailable");
  bool abnormal = false;
  if (source) {
    try {
      auto op = source->query(std::move(actor), std::move(query));
      result = co_await async::with_cancel(token, std::move(op));
    } catch (...) {
      result = std::unexpected(task_failure("connection lookup task", std::current_exception()));
      abnormal = true;
    }
  }
  LookupDone item{id, std::move(result), abnormal};
  co_await done.send(std::move(item));
}

// Publishes the effects of one command and sends exactly one PublishDone. The refusals are tried
// in order before the publisher is called: a connect event not yet accepted, invalid effects, no
// publisher. They are ordinary failures, reported to the executor, so only an exception from the
// publisher ends the driver.
asio::awaitable<void> publish_task(std::shared_ptr<ActorSocketPublisher> publisher, ActorKey actor,
                                   std::vector<ActorSocketEffect> effects, bool connect_pending, std::uint64_t id,
                                   async::CancellationToken token, async::Sender<PublishDone> done) {
  // A default Status means success, so every branch below has to assign it.
  Status result;
  bool abnormal = false;
  if (connect_pending) {
    result = fail("socket output cannot precede connection acceptance");
  } else if (Status valid = validate_socket_effects(effects); !valid) {
    result = std::move(valid);
  } else if (!publisher) {
    result = fail("actor socket publishing is unavailable");
  } else {
    try {
      auto op = publisher->publish(std::move(actor), std::move(effects));
      result = co_await async::with_cancel(token, std::move(op));
    } catch (...) {
      result = std::unexpected(task_failure("socket publication task", std::current_exception()));
      abnormal = true;
    }
  }
  PublishDone item{id, std::move(result), abnormal};
  co_await done.send(std::move(item));
}

// The completions channels hold at most one result per pending command and
// service; this leaves room for every one of them.
constexpr std::size_t kCompletionQueue = kMaxPending + 1;

}  // namespace

// The three kinds of result under one type, so that run() can pass whichever arrived to
// complete().
struct ExecutorDriver::Completion {
  std::variant<CaptureDone, PublishDone, LookupDone> value;
};

// The driver holds both ends of each channel and gives the tasks copies of the senders, so a
// channel stays open while no task is running. finish() closes the receiving ends.
struct ExecutorDriver::Results {
  std::pair<async::Sender<CaptureDone>, async::Receiver<CaptureDone>> captures =
      async::channel<CaptureDone>(kCompletionQueue);
  std::pair<async::Sender<PublishDone>, async::Receiver<PublishDone>> publications =
      async::channel<PublishDone>(kCompletionQueue);
  std::pair<async::Sender<LookupDone>, async::Receiver<LookupDone>> lookups =
      async::channel<LookupDone>(kCompletionQueue);
  // Rung when the run loop must look again: a failure was recorded, or the
  // request queue may go on.
  std::pair<async::Sender<std::monostate>, async::Receiver<std::monostate>> wake =
      async::channel<std::monostate>(1);
};

// Folds the fields into the seed one after another. Each step depends on the seed so far, so the
// same two strings swapped between actor_name and actor_id normally give different hashes.
std::size_t ExecutorDriver::KeyHash::operator()(const ActorKey& k) const {
  std::hash<std::string> h;
  std::size_t seed = h(k.project_id);
  seed ^= h(k.actor_name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.actor_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

MonotonicSource runtime_clock(asio::any_io_executor executor) {
  return [executor = std::move(executor)] { return async::now(executor); };
}

ExecutorDriver::ExecutorDriver(DriverShared shared, async::Sender<OutgoingLine> writer,
                               asio::any_io_executor services)
    : shared_(std::move(shared)),
      writer_(std::move(writer)),
      services_(std::move(services)),
      results_(std::make_unique<Results>()) {
  // A clock supplied in `shared` is kept; the executor's own time is only the default.
  if (!shared_.clock) shared_.clock = runtime_clock(services_);
}

ExecutorDriver::~ExecutorDriver() {
  std::lock_guard lock(mu_);
  finish();
}

// Ends the driver for good; the caller must hold mu_. Lookups and publications are cancelled
// through tasks_, and the commands still pending or held back are dropped along with their reply
// senders. It runs at the end of run() and again in the destructor, so it has to bear being called
// twice.
void ExecutorDriver::finish() {
  stopped_ = true;
  tasks_.cancel();
  pending_.clear();
  waiting_.clear();
  if (results_) {
    results_->captures.second.close();
    results_->publications.second.close();
    results_->lookups.second.close();
    results_->wake.second.close();
  }
}

// The driver's loop. `d` is taken by value so that the coroutine frame keeps the driver alive
// while it is suspended. mu_ is held only between suspensions, never across a co_await, because
// the reader and submit() need it in the meantime.
asio::awaitable<Status> ExecutorDriver::run(std::shared_ptr<ExecutorDriver> d,
                                            async::Receiver<DriverRequest> requests) {
  Status result;
  Results& r = *d->results_;
  for (;;) {
    bool take_requests = false;
    {
      std::lock_guard lock(d->mu_);
      // Failures recorded by take_message() or submit() are picked up here, after the wake channel
      // has brought the loop round.
      if (d->failure_) {
        result = std::unexpected(std::move(*d->failure_));
        break;
      }
      // Requests wait in their queue while 64 commands are pending, and
      // behind the submissions held back for the same reason.
      take_requests = d->pending_.size() < kMaxPending && d->waiting_.empty();
    }
    // (Named sources: no temporaries inside the co_await expression.)
    auto gated_requests = async::when(take_requests, requests);
    // The position of a source in this list is its case number in the switch below: captures 0,
    // publications 1, lookups 2, wake 3, requests 4.
    auto event = co_await async::select(r.captures.second, r.publications.second, r.lookups.second, r.wake.second,
                                        gated_requests);
    Status step;
    // Carries a line that found the writer's queue full out of the locked block, since waiting for
    // room must happen without mu_.
    std::optional<OutgoingLine> queued;
    {
      std::lock_guard lock(d->mu_);
      std::optional<Completion> completion;
      switch (event.index()) {
        case 0:
          if (auto& c = std::get<0>(event)) completion = Completion{std::move(*c)};
          break;
        case 1:
          if (auto& c = std::get<1>(event)) completion = Completion{std::move(*c)};
          break;
        case 2:
          if (auto& c = std::get<2>(event)) completion = Completion{std::move(*c)};
          break;
        case 3:
          break;  // looks again
        case 4: {
          auto& request = std::get<4>(event);
          // No value means that the request queue has closed: the driver ends with success, and
          // whatever is still pending is dropped by finish().
          if (!request) {
            d->finish();
            co_return Status{};
          }
          step = d->handle_request(std::move(*request));
          break;
        }
      }
      if (completion) {
        Result<std::string> line = d->complete(std::move(*completion));
        if (!line) {
          step = std::unexpected(std::move(line.error()));
        } else {
          OutgoingLine out{{}, std::move(*line)};
          if (!d->write_at_once(out) && d->writer_.try_send(std::move(out)) != async::TrySend::sent) {
            queued = std::move(out);
          }
        }
      }
    }
    // A completion waits for room in the writer's queue if it has to.
    if (queued && !co_await d->writer_.send(std::move(*queued))) {
      step = std::unexpected(Error("channel closed").context("actor executor writer stopped"));
    }
    if (!step) {
      result = std::move(step);
      break;
    }
  }
  {
    std::lock_guard lock(d->mu_);
    d->finish();
  }
  requests.close();
  co_return result;
}

ExecutorDriver::Taken ExecutorDriver::take_message(ReaderItem item) {
  ReplyResumption queued;  // dropped: the caller resumes in a handler of its own
  return take_message(std::move(item), queued);
}

// Handles one item from the reader under mu_. If the message answers a caller, `resume` receives
// that caller's continuation for use after this call returns, so that the caller's code does not
// run with mu_ held. An error item, end of input included, becomes the driver's failure.
ExecutorDriver::Taken ExecutorDriver::take_message(ReaderItem item, ReplyResumption& resume) {
  std::lock_guard lock(mu_);
  resume_ = &resume;
  // Declared after the lock and so destroyed before it: resume_ is cleared while mu_ is still
  // held, and no other thread can see a pointer to the caller's local variable.
  struct Unset {
    ReplyResumption*& slot;
    ~Unset() { slot = nullptr; }
  } unset{resume_};
  if (stopped_) return Taken::stopped;
  if (failure_) return Taken::failed;
  if (!item) {
    fail_with(std::unexpected(std::move(item.error())));
    return Taken::failed;
  }
  // Must be read before the message is handled, because a reply removes its command from pending_.
  bool was_full = pending_.size() >= kMaxPending;
  Status step = handle_message(std::move(*item));
  if (!step) {
    fail_with(std::move(step));
    return Taken::failed;
  }
  after_message(was_full);
  return failure_ ? Taken::failed : Taken::yes;
}

// Sends a command at once, without a trip through the request queue, when there is room. It is
// held back when the limit is reached, and also when others are already waiting, so that commands
// keep their order. After a failure commands are held as well, and finish() drops them. A stopped
// driver answers with an error instead.
void ExecutorDriver::submit(PendingCommand command) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    command.reply->send(fail("actor executor stopped"));
    return;
  }
  if (failure_ || pending_.size() >= kMaxPending || !waiting_.empty()) {
    waiting_.push_back(std::move(command));
    return;
  }
  if (Status step = handle_request(DriverRequest{std::move(command)}); !step) fail_with(std::move(step));
}

// Records the failure for run() to return. Only the first one counts, and `failure` must hold an
// error. The result of the wake-up is ignored: the channel holds one item, and one that is already
// there makes the loop look again just as well.
void ExecutorDriver::fail_with(Status failure) {
  if (failure_ || stopped_) return;
  failure_ = std::move(failure.error());
  (void)results_->wake.first.try_send(std::monostate{});
}

// Uses the room a message has made. With 64 pending and two commands waiting, one reply brings the
// count to 63, the first waiting command takes it back to 64, and the loop stops with one left.
void ExecutorDriver::after_message(bool was_full) {
  while (!waiting_.empty() && pending_.size() < kMaxPending && !failure_) {
    PendingCommand next = std::move(waiting_.front());
    waiting_.pop_front();
    if (Status step = handle_request(DriverRequest{std::move(next)}); !step) fail_with(std::move(step));
  }
  // run() may be asleep with its request queue gated off, and a reply handled on the reader's side
  // would not rouse it. The wake-up is needed only when the limit was reached before and is not
  // now.
  if (was_full && pending_.size() < kMaxPending) (void)results_->wake.first.try_send(std::monostate{});
}

// Tries to write the whole line past the queue and tells `done` on success. On false with direct
// writes enabled, `line` holds just the bytes not yet taken and has been counted in `queued`, so
// the caller must hand it to the line writer, which counts it off again.
bool ExecutorDriver::write_at_once(OutgoingLine& line) {
  if (!direct_) return false;
  std::lock_guard lock(direct_->mu);
  if (direct_->queued == 0) {
    direct_->write_now(line.line);
    if (line.line.empty()) {
      if (line.done) line.done->send(Status{});
      return true;
    }
  }
  // Counted before the line is queued: nothing may be written directly past
  // a queued line.
  ++direct_->queued;
  return false;
}

// Writes or queues a line without waiting, as its callers hold mu_. A full queue is therefore an
// error here and ends the driver, while run() can wait for room with a completion's line.
Status ExecutorDriver::write_line(OutgoingLine line) {
  if (write_at_once(line)) return {};
  if (writer_.try_send(std::move(line)) != async::TrySend::sent) {
    return fail("actor executor writer stopped or filled its queue");
  }
  return {};
}

Status ExecutorDriver::handle_message(ActorExecutorClientMessage message) {
  using M = ActorExecutorClientMessage;
  return std::visit(
      [this](auto&& m) -> Status {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Attach> || std::is_same_v<T, M::Warm>) {
          // Attaching is over by the time the driver gets messages, so either of these is a
          // protocol error.
          return fail("customer actor executor attached more than once");
        } else if constexpr (std::is_same_v<T, M::Residency>) {
          return residency(std::move(m.actors));
        } else if constexpr (std::is_same_v<T, M::CommitSqlite>) {
          return commit_sqlite(m.message_id);
        } else if constexpr (std::is_same_v<T, M::GetConnections>) {
          return load_connections(m.message_id, std::move(m.query));
        } else if constexpr (std::is_same_v<T, M::ReadyForInvocation>) {
          return allow_next_invocation(m.message_id);
        } else if constexpr (std::is_same_v<T, M::SocketEffects>) {
          return publish(m.message_id, std::move(m.effects));
        } else {
          // What remains is taken to be a reply; an alternative added to the message type needs
          // its own branch above, or it must have `message_id` and `reply`.
          return deliver(m.message_id, std::move(m.reply));
        }
      },
      std::move(message.value));
}

Status ExecutorDriver::handle_request(DriverRequest request) {
  if (auto* submit = std::get_if<PendingCommand>(&request.value)) {
    // An actor the executor is believed to have loaded is sent without its state. If the belief is
    // wrong the executor answers StateRequired, and deliver() sends the command again in full.
    submit->resident_only = submit->command.is_invocation() && loaded_actors_.contains(submit->command.actor());
    return send(std::move(*submit));
  }
  auto& activate = std::get<ActivateRequest>(request.value);
  // The services are set before the Attached line goes out, so a commit or lookup sent in response
  // to it finds them in place.
  replicator_ = std::move(activate.replicator);
  publisher_ = std::move(activate.publisher);
  source_ = std::move(activate.source);
  std::string line = TRY(encode_server_message({ServerMessage::Attached{}}));
  return write_line(OutgoingLine{std::move(activate.done), std::move(line)});
}

// Numbers, writes and records a command. An encoding failure concerns this command alone: its
// caller gets the error and the driver goes on. A write failure is returned and ends the driver.
Status ExecutorDriver::send(PendingCommand command) {
  // The last number given out is UINT64_MAX - 1, so the increment cannot wrap round to an ID that
  // is in use.
  if (next_message_id_ == UINT64_MAX) return fail("actor executor message ID overflow");
  std::uint64_t id = next_message_id_++;
  const SqliteState* sqlite = (command.resident_only || command.command.is_evict()) ? nullptr : command.sqlite.get();
  Result<std::string> line =
      encode_server_message({ServerMessage::Command{id, &command.command, sqlite, command.resident_only}});
  if (!line) {
    command.reply->send(std::unexpected(std::move(line.error())));
    return {};
  }
  TRY(write_line(OutgoingLine{{}, std::move(*line)}));
  // Recorded only after the write, which leaves no gap for a fast reply: the reader needs mu_ to
  // handle it, and mu_ is held until the command is here.
  pending_.emplace(id, std::move(command));
  return {};
}

// Replaces the reported set of resident actors. The size and all keys are checked first, so a bad
// report leaves the previous one untouched.
Status ExecutorDriver::residency(std::vector<ActorKey> actors) {
  if (actors.size() > kMaxResidentActors) return fail("too many resident actors");
  for (const auto& key : actors) TRY(key.validate());
  bool changed = false;
  {
    std::lock_guard lock(shared_.residency->mu);
    // A first report counts as a change even if it is empty. An unchanged report still renews
    // reported_at but sends no notice.
    changed = !shared_.residency->actors || *shared_.residency->actors != actors;
    shared_.residency->reported_at = shared_.clock();
    shared_.residency->actors = std::move(actors);
  }
  if (changed) shared_.residency_changes.send({});
  return {};
}

// Starts the one capture an invocation may ask for. The in-flight set refuses a second request
// while the capture runs, and captured_txid or capture_failed refuses it afterwards.
Status ExecutorDriver::commit_sqlite(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail("SQLite commit has no active invocation");
  PendingCommand& command = it->second;
  if (!command.command.is_invocation()) return fail("SQLite commit requires an invocation");
  if (command.captured_txid || command.capture_failed || commits_in_flight_.contains(id)) {
    return fail("SQLite commit was already requested");
  }
  if (!command.sqlite || !command.sqlite->path) return fail("invocation has no registered SQLite database");
  if (!replicator_) return fail("executor is not ready for SQLite commits");
  commits_in_flight_.insert(id);
  command.commit_read_at = std::chrono::steady_clock::now();
  asio::co_spawn(services_, capture_task(replicator_, *command.sqlite->path, id, results_->captures.first),
                 asio::detached);
  return {};
}

Status ExecutorDriver::load_connections(std::uint64_t id, SocketQuery query) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail("connection lookup has no active actor invocation");
  if (it->second.command.is_evict()) return fail("cannot load connections during eviction");
  // The in-flight entry goes in only once the command is known to be pending. complete() removes
  // it, so one lookup may follow another within a command but two may not overlap.
  if (!lookups_in_flight_.insert(id).second) return fail("actor sent concurrent connection lookups");
  // On a strand of its own: the driver's end cancels it from another
  // thread, and that cancellation must reach it between its steps.
  asio::co_spawn(asio::make_strand(services_),
                 lookup_task(source_, it->second.command.actor(), std::move(query), id, tasks_,
                             results_->lookups.first),
                 asio::detached);
  return {};
}

// Lets an invocation admit the next call while it is itself still running. It may do so once; the
// flag stays with the command.
Status ExecutorDriver::allow_next_invocation(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail("invocation admission has no active call");
  if (!it->second.command.is_invocation()) return fail("only invocations can admit another call");
  if (it->second.admission_granted) return fail("invocation admission was already granted");
  it->second.admission_granted = true;
  shared_.admission.send({});
  return {};
}

Status ExecutorDriver::publish(std::uint64_t id, std::vector<ActorSocketEffect> effects) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail("socket output has no active actor invocation");
  if (!publications_in_flight_.insert(id).second) return fail("actor sent concurrent socket publications");
  const ExecutorCommand& command = it->second.command;
  // On a strand of its own, as a lookup.
  asio::co_spawn(asio::make_strand(services_),
                 publish_task(publisher_, command.actor(), std::move(effects), command.is_connect_event(), id, tasks_,
                              results_->publications.first),
                 asio::detached);
  return {};
}

// Matches a reply with its command and answers the caller. A reply that overtakes a running
// capture, lookup or publication is refused, and this is why complete() can count on a capture's
// command still being pending.
Status ExecutorDriver::deliver(std::uint64_t id, ExecutorReply reply) {
  if (commits_in_flight_.contains(id)) return fail("actor replied before SQLite capture completed");
  if (lookups_in_flight_.contains(id)) return fail("actor completed before connection lookup finished");
  if (publications_in_flight_.contains(id)) return fail("actor completed before socket output was acknowledged");
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail("actor executor replied to unknown message " + std::to_string(id));
  PendingCommand command = std::move(it->second);
  pending_.erase(it);
  using R = ExecutorReply;
  // The executor was told that the capture failed, so the only reply it may give is a failure.
  if (command.capture_failed && !std::holds_alternative<R::Failed>(reply.value)) {
    return fail("actor returned success after SQLite capture failed");
  }
  if (command.captured_txid) {
    // A reply that carries state must stand at the captured position: after a capture at txid 42,
    // a state at 41 ends the driver. Replies without state are not compared.
    if (const ActorState* state = reply.state(); state && state->sqlite.txid != *command.captured_txid) {
      return fail("actor reply differs from its captured SQLite position");
    }
  }
  reply.commit_report = std::move(command.commit_report);
  if (std::holds_alternative<R::Hydrated>(reply.value) || std::holds_alternative<R::Invoked>(reply.value) ||
      std::holds_alternative<R::WebsocketHandled>(reply.value)) {
    // The set is only a guess at what is loaded, so emptying it at the limit costs no correctness:
    // the next invocation of each actor is merely sent with its state again.
    if (loaded_actors_.size() >= kMaxLoadedActors) loaded_actors_.clear();
    loaded_actors_.insert(command.command.actor());
    answer(command, std::move(reply));
    return {};
  }
  if (std::holds_alternative<R::StateRequired>(reply.value)) {
    if (command.resident_only) {
      // The command goes out a second time under a new ID, now with its state. As resident_only is
      // false from here on, another StateRequired is answered with an error and cannot loop.
      command.resident_only = false;
      return send(std::move(command));
    }
    answer(command, fail("actor executor refused explicit hydration"));
    return {};
  }
  answer(command, std::move(reply));
  return {};
}

// Inside take_message() the caller's continuation is put into the free slot instead of being
// resumed. With no slot, or one already filled, the reply is sent the ordinary way.
void ExecutorDriver::answer(PendingCommand& command, Result<ExecutorReply> reply) {
  if (resume_ && !*resume_) {
    *resume_ = command.reply->send_resuming(std::move(reply));
  } else {
    command.reply->send(std::move(reply));
  }
}

// Turns a finished task into the line that tells the executor, with mu_ held. An abnormal result
// comes back as an error and ends the driver. The in-flight entry is removed before the line is
// written, because the executor may reply or start the next request as soon as it has read it.
Result<std::string> ExecutorDriver::complete(Completion completion) {
  if (auto* capture = std::get_if<CaptureDone>(&completion.value)) {
    if (capture->abnormal) return std::unexpected(std::move(capture->txid.error()));
    commits_in_flight_.erase(capture->id);
    auto it = pending_.find(capture->id);
    if (it == pending_.end()) return fail("SQLite commit lost its invocation");
    // Exactly one of the two optional fields is filled below: the txid on success, the error text
    // otherwise.
    ServerMessage::SqliteCommitted message{capture->id, std::nullopt, std::nullopt};
    PendingCommand& command = it->second;
    if (capture->txid) {
      command.captured_txid = *capture->txid;
      message.txid = *capture->txid;
    } else {
      command.capture_failed = true;
      message.error = capture->txid.error().to_string();
    }
    Result<std::string> line = encode_server_message({std::move(message)});
    // Its write follows at once: the report counts up to here.
    command.commit_report = CommitReportTimes{std::chrono::steady_clock::now() - command.commit_read_at,
                                              capture->took, capture->publication};
    return line;
  }
  if (auto* publication = std::get_if<PublishDone>(&completion.value)) {
    if (publication->abnormal) return std::unexpected(std::move(publication->result.error()));
    publications_in_flight_.erase(publication->id);
    ServerMessage::SocketEffectsPublished message{publication->id, std::nullopt};
    if (!publication->result) message.error = publication->result.error().to_string();
    return encode_server_message({std::move(message)});
  }
  auto& lookup = std::get<LookupDone>(completion.value);
  if (lookup.abnormal) return std::unexpected(std::move(lookup.result.error()));
  lookups_in_flight_.erase(lookup.id);
  ServerMessage::SocketConnections message{lookup.id, std::vector<ActorSocketConnection>{}, std::nullopt};
  if (lookup.result) {
    message.connections = std::move(*lookup.result);
  } else {
    message.error = lookup.result.error().to_string();
  }
  return encode_server_message({std::move(message)});
}

// ---- The connection task -------------------------------------------------------------

namespace {

// What run_connection() shares with its three children: a cancellation signal for each, picked by
// index, and a channel with room for one result from each, so that no result is turned away. The
// completion handlers hold the group, so the signals outlive the children bound to them.
struct ChildGroup {
  std::array<asio::cancellation_signal, 3> signals;
  std::pair<async::Sender<Status>, async::Receiver<Status>> done = async::channel<Status>(3);
};

// Spawns a child whose end, by return or by exception, puts one Status into the group's channel.
// `name` is kept as a view until then, so it must refer to text that lasts, such as a literal.
void start_child(const std::shared_ptr<ChildGroup>& group, asio::any_io_executor strand, std::size_t index,
                 std::string_view name, asio::awaitable<Status> child) {
  asio::co_spawn(strand, std::move(child),
                 asio::bind_cancellation_slot(
                     group->signals[index].slot(), [group, name](std::exception_ptr error, Status result) {
                       if (error) result = std::unexpected(task_failure(name, error));
                       (void)group->done.first.try_send(std::move(result));
                     }));
}

// The line reader of a connection: hands each message to the driver as it
// is read, until end of input, an error (both handed over as the driver's
// failure) or the driver's end.
asio::awaitable<Status> read_messages_into_driver(BufferedReader reader, std::shared_ptr<ExecutorDriver> driver) {
  std::string line;
  // Whether a caller answered from the bytes of the latest read was queued
  // to resume: the callers answered after it are queued too, so that they
  // resume in the order of their replies.
  bool answered_queued = false;
  for (;;) {
    // Lines are taken from the buffer in this frame; only a read suspends.
    line.clear();
    std::optional<Result<bool>> got = reader.buffered_line(line, 0);
    while (!got) {
      answered_queued = false;  // what was queued runs before this read completes
      if (Status filled = co_await reader.fill(); !filled) {
        // A read error takes the same path as a line, so that the driver gets it as its failure.
        got = Result<bool>(std::unexpected(std::move(filled.error())));
      } else {
        // `line` is not cleared between attempts, since it may hold the start of a line that is
        // split over several reads; the line's start is still 0.
        got = reader.buffered_line(line, 0);
      }
    }
    bool last = true;
    ReaderItem item = reader_item(decode_read_line(std::move(*got), line), last);
    ReplyResumption resume;
    const ExecutorDriver::Taken taken = driver->take_message(std::move(item), resume);
    // A caller was just answered and nothing more is buffered: it goes on
    // here, inside this handler, before the next read, as a coroutine that
    // wrote a line and read the answer itself would (its continuation is
    // often the next command's write). No second handler is queued for it,
    // so no other thread is woken to share the work. With more lines
    // buffered it is queued instead (dropping the resumption queues it), and
    // the reader goes on with them. Run or dropped with no lock held: the
    // reader holds nothing here that the caller's code could disturb.
    if (resume) {
      // Suppose one read brings replies A and B. After A, B is still buffered, so A's caller is
      // queued; after B the buffer is empty, but running B's caller here would put it ahead of
      // A's, so it is queued too. The next read clears the flag.
      if (!answered_queued && !reader.has_buffered()) {
        resume.run();
      } else {
        answered_queued = true;
        resume = ReplyResumption();
      }
    }
    switch (taken) {
      case ExecutorDriver::Taken::stopped:
        co_return std::unexpected(Error("channel closed").context("actor executor driver stopped"));
      case ExecutorDriver::Taken::failed:
        co_return Status{};  // the driver ends the connection with its failure
      case ExecutorDriver::Taken::yes:
        if (last) co_return Status{};
        break;
    }
  }
}

// Clears the executor's way to the driver when the connection task ends.
struct DriverLinkReset {
  std::shared_ptr<DriverLink> link;
  ~DriverLinkReset() {
    if (!link) return;
    std::lock_guard lock(link->mu);
    link->driver.reset();
  }
};

}  // namespace

// Runs a connection to its end. It returns the first failure among the children, or success if all
// three end well, and in either case not before the last child has finished.
asio::awaitable<Status> run_connection(ConnectionParts parts) {
  // All three children are spawned on this executor. It has to be a strand, as the cancellation
  // signals emitted below must not be used while a child runs on another thread.
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto [lines_tx, lines_rx] = async::channel<OutgoingLine>(kWriterQueue);
  auto driver = std::make_shared<ExecutorDriver>(std::move(parts.shared), std::move(lines_tx), parts.services);
  // Must come before parts.reader is moved into the reading child, because it takes its share of
  // the socket from there.
  auto direct = std::make_shared<DirectWrites>(parts.reader.shared_socket());
  driver->write_directly(direct);
  // Set up before the driver is published in the link, so that any way out of this function takes
  // it back.
  DriverLinkReset link_reset{parts.link};
  if (parts.link) {
    std::lock_guard lock(parts.link->mu);
    parts.link->started = true;
    parts.link->driver = driver;
  }
  auto group = std::make_shared<ChildGroup>();
  start_child(group, strand, 0, "actor executor reader", read_messages_into_driver(std::move(parts.reader), driver));
  // The driver is moved, not copied: it owns the sender of the line queue, and a reference kept in
  // this frame would keep that queue open for the writer.
  start_child(group, strand, 1, "actor executor driver",
              ExecutorDriver::run(std::move(driver), std::move(parts.requests)));
  start_child(group, strand, 2, "actor executor writer",
              write_commands(std::move(parts.writer), std::move(lines_rx), std::move(direct)));

  int remaining = 3;
  Status result;
  bool aborted = false;
  try {
    while (remaining > 0) {
      // A child that ends well does not stop the others; only a failure leaves the loop early. If
      // this coroutine is itself cancelled, recv() throws before the count is lowered, so
      // `remaining` still matches the children that have not been accounted for.
      std::optional<Status> ended = co_await group->done.second.recv();
      --remaining;
      if (ended && !*ended) {
        result = std::move(*ended);
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  if (remaining > 0) {
    // Signals go to all three, including any child that has already ended, for which emitting does
    // nothing.
    for (auto& signal : group->signals) signal.emit(asio::cancellation_type::terminal);
    // Without the reset, an aborted coroutine would throw again at its next co_await and leave
    // before its children have ended.
    co_await asio::this_coro::reset_cancellation_state();
    while (remaining > 0) {
      // Results that arrive during the wait are dropped: they mostly follow from the cancellation,
      // and the first failure is already kept.
      co_await group->done.second.recv();
      --remaining;
    }
  }
  if (aborted) co_return fail("actor executor connection was aborted", ErrorKind::cancelled);
  co_return result;
}

}  // namespace ostrel::actor::executor_connection
