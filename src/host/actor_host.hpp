// The host's facade for running operations of its one actor, and the
// dispatcher task behind it.
//
//   ActorHost host = ActorHost::create(executor, {host_id, session_id, ...});
//   SubmitResult r = co_await host.submit(Submission{std::move(op), start, epoch, routing_ms, HostState::warm});
//   Result<std::uint64_t> epoch = co_await host.activate(actor_key);
//   Status drained = co_await host.drain(std::chrono::seconds(5));
//
// Every operation goes through one dispatcher task: it validates it, claims
// the host for the first actor that passes admission, routes operations into
// the actor's mailbox (creating the actor task on first use) and relays each
// completion to the waiting caller. The first drain stops new work (socket
// disconnect events still run) and completes once nothing is in flight.
// Copies of an ActorHost share the dispatcher; it ends when the last copy is
// dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "host/actor_host/admission.hpp"
#include "host/operations.hpp"
#include "host/actor_runtime.hpp"
#include "host/queues.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::host {

struct HostActivity {
  std::uint64_t in_flight = 0;
  std::chrono::steady_clock::time_point last_change;
};

struct DispatcherMessage {
  struct Operation {
    QueuedOperationBox op;
  };
  struct Drain {
    async::OneshotSender<std::monostate> done;
  };
  std::variant<Operation, Drain> value;
};

// Builds the per-request observer (traces); may return null.
using ObserverFactory = std::function<std::unique_ptr<request_tracking::RequestObserver>(const ActorOperation&)>;

struct ActorHostOptions {
  // Monotonic time source of trackers and activity; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

// The actor task: sequential when the executor offers no admission signal,
// otherwise the mailbox loop.
boost::asio::awaitable<void> run_actor(ActorRuntime runtime, std::string actor, OperationQueue queue,
                                       CompletionSender completions, AcceptingReceiver accepting);

class ActorHost {
 public:
  static ActorHost create(boost::asio::any_io_executor executor, RuntimeServices services,
                          ActorHostOptions options = {});

  // Attaches the per-request observer source (the trace sender); none for
  // activations.
  ActorHost with_traces(ObserverFactory observers) &&;
  std::unique_ptr<request_tracking::RequestObserver> observer(const ActorOperation& operation) const;

  boost::asio::awaitable<SubmitResult> submit(Submission submission) const;
  // The owner epoch of the activation.
  boost::asio::awaitable<Result<std::uint64_t>> activate(actor::ActorKey actor) const;
  boost::asio::awaitable<Status> drain(std::chrono::steady_clock::duration timeout) const;

  const HostId& host_id() const { return host_id_; }
  const std::string& session_id() const { return session_id_; }
  const ActorQueues& queues() const { return queues_; }
  async::WatchReceiver<HostActivity> activity() const { return activity_; }
  async::WatchReceiver<bool> actor_stopped() const { return actor_stopped_; }

 private:
  ActorHost(HostId host_id, std::string session_id, ActorQueues queues, async::Sender<std::shared_ptr<DispatcherMessage>> inbox,
            async::WatchReceiver<HostActivity> activity, async::WatchReceiver<bool> actor_stopped,
            ActorHostOptions options)
      : host_id_(std::move(host_id)),
        session_id_(std::move(session_id)),
        queues_(std::move(queues)),
        inbox_(std::move(inbox)),
        activity_(std::move(activity)),
        actor_stopped_(std::move(actor_stopped)),
        options_(std::move(options)) {}

  HostId host_id_;
  std::string session_id_;
  ActorQueues queues_;
  async::Sender<std::shared_ptr<DispatcherMessage>> inbox_;
  async::WatchReceiver<HostActivity> activity_;
  async::WatchReceiver<bool> actor_stopped_;
  ActorHostOptions options_;
  ObserverFactory traces_;
};

// The host endpoints' view of `host`: their submissions go to its dispatcher.
std::shared_ptr<const HostInvoker> http_invoker(ActorHost host);

}  // namespace ostrel::host
