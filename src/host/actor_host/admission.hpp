// The actor's mailbox on a host whose executor interleaves calls: takes the
// queued operations one at a time, lets the next one in only when the
// executor grants admission of one more call (or the running ones end),
// publishes the returned states strictly in the executor's snapshot
// sequence, and completes every operation on the dispatcher's completion
// channel. Anything that makes the published order or the ownership of the
// state doubtful stops the mailbox (and with it the actor task).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/driver.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "host/operations.hpp"
#include "host/actor_runtime.hpp"

namespace ostrel::host {

// The unbounded queue of the actor's operations.
using OperationQueue = async::Receiver<QueuedOperationBox>;
// Boxed so that the channel can carry it.
using CompletionBox = std::shared_ptr<OperationCompletion>;
using CompletionSender = async::Sender<CompletionBox>;
using AcceptingReceiver = async::WatchReceiver<bool>;

// Completes one operation: state version on the tracker, tracker finished,
// invocation logged, completion sent (waiting for room). False when the
// dispatcher has gone and the completion was dropped.
boost::asio::awaitable<bool> finish_operation(ActorRuntime* runtime, std::string actor, CompletionSender completions,
                                              QueuedOperationBox op, OperationOutcome outcome);

class Mailbox {
 public:
  // Runs the admission loop until it ends (see the file comment).
  static boost::asio::awaitable<void> run(ActorRuntime runtime, std::string actor, OperationQueue queue,
                                          CompletionSender completions, AcceptingReceiver accepting,
                                          actor::executor_connection::SignalReceiver admission);
};

}  // namespace ostrel::host
