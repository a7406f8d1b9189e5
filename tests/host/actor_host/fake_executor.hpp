// An in-process ActorExecutor for ordering tests: every call is handed to the
// test (next_call) with a one-shot for its reply, so the test decides when
// and in which order calls end; admission grants are sent by the test.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "actor/executor_connection/executor.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "host/actor_host.hpp"
#include "json/text.hpp"
#include "support/fake_actor_storage.hpp"
#include "support/settle.hpp"

namespace ostrel::testing {

namespace ec = actor::executor_connection;

// Builds the reply of a call that left state behind. `sequence` is the place of that state in the
// publication order and `txid` the SQLite position it reached, so state_outcome(2, 4, ...) is the
// second state, at position 4. The two move independently: replies (1, 2) and (2, 2) are two calls
// of which the second wrote nothing.
inline ec::ActorExecutionOutcome state_outcome(std::uint64_t sequence, std::uint64_t txid, nlohmann::json result,
                                               std::vector<actor::ActorSocketEffect> effects = {}) {
  return {ec::ActorInterleavedOutcome{sequence, std::move(result), ec::ActorState{{txid, "/fake/actor.sqlite"}},
                                      std::move(effects)}};
}
// A failure the actor reported: it travels as a value inside a reply that did arrive. `fail(...)`
// in its place stands for the executor itself failing, and the runtime maps the two differently.
inline ec::ActorExecutionOutcome failure_outcome(std::string code, std::string message) {
  return {actor::ActorInvocationFailure{std::move(code), std::move(message)}};
}

// A call travels from the runtime through call() into a channel, and from there to the test by
// next_call or try_call. The runtime's coroutine stays suspended until the test sends a reply or
// drops the Call. Whether the host runs the actor sequentially or interleaved is settled at
// construction, by whether invocation_admission has a receiver to offer.
class FakeExecutor final : public ec::ActorExecutor {
 public:
  // Owns the sending end of the reply, so it is moved rather than copied. A Call that is destroyed
  // without a reply ends the runtime's wait with an error.
  struct Call {
    std::string request_id;
    std::string method;
    bool socket = false;
    // Empty when the runtime passed no state at all, which differs from 0, the position of a new
    // actor's empty database.
    std::optional<std::uint64_t> txid;  // the SQLite state handed along
    async::OneshotSender<host::ExecutorReply> reply;
  };

  FakeExecutor(std::shared_ptr<EventLog> log, bool interleaving, std::set<std::string> names = {"counter"})
      : log_(std::move(log)), names_(std::move(names)) {
    // call() ignores the result of try_send, so the capacity has to stay well above the few calls
    // a test leaves untaken.
    auto [tx, rx] = async::channel<std::shared_ptr<Call>>(1000);
    calls_tx_ = std::move(tx);
    calls_rx_ = std::move(rx);
    auto [atx, arx] = async::watch<std::monostate>({});
    admission_tx_ = std::move(atx);
    admission_rx_.emplace(std::move(arx));
    // From here on the receiver serves as the mode flag: invocation_admission looks at whether it
    // is present and hands out a fresh subscription from the sender.
    if (!interleaving) admission_rx_.reset();
    // Nothing is sent on this watch. Its sender is kept as a member all the same, because a watch
    // ends when its sender goes away, which is what close_admission relies on for the other one.
    auto [rtx, rrx] = async::watch<std::monostate>({});
    residency_tx_ = std::move(rtx);
    residency_rx_.emplace(std::move(rrx));
  }

  bool supports(std::string_view name) const override { return names_.contains(std::string(name)); }
  // No receiver means sequential mode. The subscription comes from the sender, so it has to be
  // taken before close_admission drops that.
  std::optional<ec::SignalReceiver> invocation_admission() const override {
    if (!admission_rx_) return std::nullopt;
    return admission_tx_->subscribe();
  }
  std::optional<std::vector<actor::ActorKey>> resident_actors() const override { return std::nullopt; }
  ec::SignalReceiver residency_changes() const override { return *residency_rx_; }

  boost::asio::awaitable<Status> hydrate(actor::ActorKey, std::shared_ptr<const host::ExecutorSqliteState> s) override {
    // Logged before the throw below, so a failed hydration still leaves its event. A new actor
    // gives "hydrate 0".
    log_->add("hydrate " + (s ? std::to_string(s->txid) : std::string("none")));
    // Thrown rather than returned as a Status, so that it escapes through the runtime's coroutine
    // and ends the actor task.
    if (hydrate_throws) throw std::runtime_error(*hydrate_throws);
    co_return Status{};
  }
  boost::asio::awaitable<host::ExecutorReply> invoke_shared(
      actor::ActorInvocation invocation, std::shared_ptr<const host::ExecutorSqliteState> s) override {
    // This function is no coroutine itself; it passes on the awaitable of call(). Nothing is
    // logged or queued until the runtime awaits it.
    return call(invocation.request_id, invocation.method, false, std::move(s));
  }
  boost::asio::awaitable<host::ExecutorReply> handle_socket_shared(
      actor::ActorSocketInvocation invocation, std::shared_ptr<const host::ExecutorSqliteState> s) override {
    // The method name is derived from the event, so a message shows up in the test as "onMessage"
    // and a disconnect as "onDisconnect".
    return call(invocation.request_id, std::string(host::socket_method(invocation.event)), true, std::move(s));
  }
  boost::asio::awaitable<Status> evict(actor::ActorKey) override {
    ++evictions;
    log_->add("evict");
    co_return Status{};
  }

  // Grants admission of one more interleaved call.
  void grant() { admission_tx_->send({}); }
  // The executor connection ends: the admission sender goes away.
  void close_admission() { admission_tx_.reset(); }

  // The next call the runtime made (waits for it).
  boost::asio::awaitable<Call> next_call() {
    // There is no check for an empty result: the channel's sender is a member of this object, so
    // the channel stays open while the executor lives. The Call is moved out of the shared pointer
    // because it owns the reply sender.
    std::optional<std::shared_ptr<Call>> call = co_await calls_rx_.recv();
    co_return std::move(**call);
  }
  // Does not wait, so an empty result means only that no call has arrived yet. To show that a call
  // is held back, let the runtime run first, with settle() or by awaiting another answer. A call
  // found here is taken from the queue.
  std::optional<Call> try_call() {
    std::optional<std::shared_ptr<Call>> call = calls_rx_.try_recv();
    if (!call) return std::nullopt;
    return std::move(**call);
  }

  int evictions = 0;
  // When set, hydrate throws this text: the actor task ends with a failure.
  std::optional<std::string> hydrate_throws;

 private:
  // Takes its arguments by value: the invocation they come from is gone once the calling function
  // returns, while this coroutine may wait much longer.
  boost::asio::awaitable<host::ExecutorReply> call(std::string request_id, std::string method, bool socket,
                                                   std::shared_ptr<const host::ExecutorSqliteState> s) {
    auto [tx, rx] = async::oneshot<host::ExecutorReply>();
    // Logged before the test can see the call, so its position in the log can be compared with
    // storage events such as "stored 1".
    log_->add("call " + request_id);
    std::optional<std::uint64_t> txid;
    if (s) txid = s->txid;
    calls_tx_.try_send(std::make_shared<Call>(Call{request_id, method, socket, txid, std::move(tx)}));
    // Suspends here until the test replies; an empty result means that the sender was destroyed
    // unused.
    std::optional<host::ExecutorReply> reply = co_await rx.recv();
    if (!reply) co_return fail("fake executor dropped the call");
    co_return std::move(*reply);
  }

  std::shared_ptr<EventLog> log_;
  std::set<std::string> names_;
  async::Sender<std::shared_ptr<Call>> calls_tx_;
  async::Receiver<std::shared_ptr<Call>> calls_rx_;
  // Optional so that close_admission can destroy the sender while the executor object lives on.
  std::optional<async::WatchSender<std::monostate>> admission_tx_;
  std::optional<async::WatchReceiver<std::monostate>> admission_rx_;
  std::optional<async::WatchSender<std::monostate>> residency_tx_;
  std::optional<async::WatchReceiver<std::monostate>> residency_rx_;
};

// Assertions that end a coroutine test body.
#define CO_ASSERT_TRUE(...)                                   \
  if (!(__VA_ARGS__)) {                                       \
    ADD_FAILURE() << "assertion failed: " #__VA_ARGS__;       \
    co_return;                                                \
  }
// gtest's own ASSERT macros leave with a plain return, which a coroutine may not contain. The
// failure text shows the compared expressions, not their values.
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))


// Runs `body` on `ctx` (single-threaded) until it returns.
inline void run_to_end(boost::asio::io_context& ctx, boost::asio::awaitable<void> body) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
    // Ends run() even though dispatcher and actor tasks may still be waiting; without it the run
    // would last until they had finished too.
    ctx.stop();
  });
  ctx.run();
  // run() also returns when the context has no work left. A body that waits for something nobody
  // will send is then reported here instead of passing unnoticed.
  ASSERT_TRUE(done) << "test body did not finish";
  if (error) std::rethrow_exception(error);
}

// Runs a test body on a single-threaded context until it returns.
template <class Body, class... Args>
void run_async(Body body, Args... args) {
  boost::asio::io_context ctx;
  // `body` stays in this frame for the whole run, which a coroutine lambda needs, as it reaches
  // its captures through the closure object. The context is a local and so is destroyed before
  // `body`.
  run_to_end(ctx, body(ctx.get_executor(), std::move(args)...));
}

// "counter" is the name FakeExecutor supports by default; another name is refused before it
// reaches the executor.
inline actor::ActorKey counter_key(std::string id = "a1") { return {"p1", "counter", std::move(id)}; }

inline host::ActorOperation invoke_op(std::string request_id, std::string method = "increment",
                                      actor::ActorKey key = counter_key()) {
  return {host::ActorOperation::Invoke{actor::ActorInvocation(std::move(request_id), std::move(key),
                                                              std::move(method), {})}};
}

inline host::ActorOperation socket_op(std::string request_id, actor::ActorSocketEvent event,
                                      actor::ActorKey key = counter_key()) {
  return {host::ActorOperation::SocketEvent{actor::ActorSocketInvocation{std::move(request_id), std::move(key),
                                                                          std::move(event), {}}}};
}

// The event that a draining host still runs, which is why the drain tests use it.
inline actor::ActorSocketEvent disconnect_event(std::string connection = "c1") {
  return {actor::ActorSocketEvent::Disconnect{{std::move(connection), nullptr, {}}, 1000, "bye", true}};
}
inline actor::ActorSocketEvent message_event(std::string connection = "c1") {
  return {actor::ActorSocketEvent::Message{std::move(connection), actor::ActorSocketMessage::text("hi")}};
}

// The host with its fakes.
struct HostRig {
  // Shared by the storage, captures, executor and publisher, so their events form one ordered
  // list.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeActorStorage> storage;
  std::shared_ptr<FakeCaptures> captures;
  std::shared_ptr<FakeExecutor> executor;
  std::shared_ptr<ec::ActorSocketPublisher> sockets;
  // Optional so that a test can drop its handle while the fakes stay alive.
  std::optional<host::ActorHost> host;

  // The one storage object fills two of the services. Tests that run an actor task without a
  // dispatcher call this as well, to build an ActorRuntime over the same fakes.
  host::RuntimeServices services() const {
    return {host::HostId{"host-1"}, "session-1", executor, storage, storage, sockets, captures, nullptr};
  }
};

class RecordingPublisher final : public ec::ActorSocketPublisher {
 public:
  explicit RecordingPublisher(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<Status> publish(actor::ActorKey, std::vector<actor::ActorSocketEffect> effects) override {
    std::string event = "publish";
    for (const auto& e : effects) {
      event += " " + std::string(e.type());
      if (const auto* u = std::get_if<actor::ActorSocketEffect::StateUpdate>(&e.value)) {
        // The version is part of the event text: an update stamped with version 1 gives "publish
        // state_update@1", one without a version "@none". Other effects show their type alone.
        event += "@" + (u->version ? std::to_string(*u->version) : std::string("none"));
      }
      if (const auto* s = std::get_if<actor::ActorSocketEffect::StateSnapshot>(&e.value)) {
        event += "@" + (s->version ? std::to_string(*s->version) : std::string("none"));
      }
    }
    log_->add(event);
    // Checked after logging, so a failed attempt is recorded too. The error stays set and fails
    // later publishes as well.
    if (error) co_return std::unexpected(*error);
    co_return Status{};
  }
  std::optional<Error> error;

 private:
  std::shared_ptr<EventLog> log_;
};

// To put a second host over existing storage, pass the storage together with its log. With the
// storage alone, the new fakes would write to a log of their own and orders could not be compared.
inline HostRig make_rig(boost::asio::any_io_executor executor, bool interleaving,
                        std::shared_ptr<FakeActorStorage> storage = nullptr,
                        std::shared_ptr<EventLog> log = nullptr) {
  HostRig rig;
  if (log) rig.log = log;
  rig.storage = storage ? storage : std::make_shared<FakeActorStorage>(rig.log);
  rig.captures = std::make_shared<FakeCaptures>(rig.log);
  rig.executor = std::make_shared<FakeExecutor>(rig.log, interleaving);
  rig.sockets = std::make_shared<RecordingPublisher>(rig.log);
  // Comes last because services() copies the pointers set above.
  rig.host = host::ActorHost::create(executor, rig.services());
  return rig;
}

// Starts a submit as its own task.
inline async::TaskHandle<host::SubmitResult> start_submit(boost::asio::any_io_executor executor,
                                                          const host::ActorHost& host, host::ActorOperation op,
                                                          std::uint64_t epoch = 1) {
  // Runs as a separate task so that a test can have several operations waiting at once and look at
  // the executor in between.
  return async::spawn(executor, host.submit(host::Submission{std::move(op), std::chrono::steady_clock::now(), epoch,
                                                             0.0, request_tracking::HostState::warm}));
}

// Gives one line to compare: "completed 41", "failed actor_error: boom", "host_error ...", or the
// bare label, as in "reroute". Results are dumped as JSON, so a string keeps its quotes and an
// empty result reads "completed null".
inline std::string describe(const host::OperationOutcome& outcome) {
  std::string out(outcome.label());
  if (const auto* c = std::get_if<host::OperationOutcome::Completed>(&outcome.value))
    out += " " + json::dump_value(c->result);
  if (const auto* f = std::get_if<host::OperationOutcome::Failed>(&outcome.value)) {
    out += " " + f->failure.code + ": " + f->failure.message;
  }
  if (const auto* e = std::get_if<host::OperationOutcome::HostError>(&outcome.value)) out += " " + e->error.to_string();
  return out;
}

// Index of the first event equal to `event`, or -1.
inline int position(const std::vector<std::string>& events, const std::string& event) {
  // A missing event gives -1, which is smaller than every index. Where the presence of an event
  // matters, compare with -1 as well as with the other position.
  auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

// How a submitted operation ended, as `describe` puts it.
inline boost::asio::awaitable<std::string> result_of(async::TaskHandle<host::SubmitResult>& task) {
  // The outer Result tells how the task ended, the inner one how the operation ended. The "task
  // error" prefix keeps the two apart in a failed comparison.
  Result<host::SubmitResult> r = co_await task.join();
  if (!r) co_return "task error: " + r.error().to_string();
  co_return describe(r->outcome);
}

// The answer when the executor may have changed state and the host cannot say whether it was
// published. Tests compare the whole text, so it has to match the runtime's wording as describe
// prints it.
inline const std::string kUnknown =
    "failed outcome_unknown: actor execution completed, but its durable publication outcome could not be confirmed";

}  // namespace ostrel::testing
