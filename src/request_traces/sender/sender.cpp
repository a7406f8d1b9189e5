/*
 * Carries traces from request handling to the control plane without making the reporter wait.
 * TraceRecorder fills a trace in two steps, identity at construction and measurements in record,
 * then hands it to a TraceSender, which puts it on a bounded queue. A background task drains that
 * queue in batches and makes one call at a time. Sender and task share an atomic count of lost
 * traces, which travels with the next call and is restored, along with the batch's size, when that
 * call fails or times out.
 */
#include "request_traces/sender/sender.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "json/value.hpp"

namespace ostrel::request_traces {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Compares with the room left instead of adding first, since the sum could wrap. With a at the
// maximum minus 1 and b = 3, 3 exceeds the room of 1 and the result is the maximum.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// One batch's call; holds the client for as long as the call runs, which
// may be past the send task's wait for it.
asio::awaitable<Status> send_trace_batch(std::shared_ptr<control_plane::client::ControlPlaneClient> client,
                                         std::vector<RequestTrace> batch, std::uint64_t dropped) {
  co_return co_await client->request_traces(std::move(batch), dropped);
}

// The send task: one batch per tick, one batch in flight.
asio::awaitable<void> run_trace_sender(async::Receiver<RequestTrace> queue,
                                       std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                       std::shared_ptr<control_plane::client::ControlPlaneClient> client,
                                       async::CancellationToken cancel) {
  async::Interval ticks(co_await asio::this_coro::executor, kTraceSendInterval, async::MissedTicks::burst);
  for (;;) {
    auto event = co_await async::select(cancel, ticks);
    if (event.index() == 0) break;
    std::vector<RequestTrace> batch;
    // Takes only what is already queued, up to the batch limit; the rest waits for a later tick.
    while (batch.size() < kTraceSendBatch) {
      auto trace = queue.try_recv();
      if (!trace) break;
      batch.push_back(std::move(*trace));
    }
    // Reads and zeroes the count in one step. With a separate load and store, a drop counted
    // between the two would vanish.
    const std::uint64_t batch_dropped = dropped->exchange(0, std::memory_order_acq_rel);
    // A count without traces is still sent, so losses are reported even when nothing new arrives.
    if (batch.empty() && batch_dropped == 0) continue;
    // Computed before the batch is moved into the call. If a call with 40 traces and 3 earlier
    // drops fails, 43 goes back to the counter; the traces themselves are not queued again.
    const std::uint64_t lost = saturating_sum(batch.size(), batch_dropped);
    // The call runs as a task of its own, abandoned (aborted) when the 3 s
    // pass or the sender is cancelled first.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The bound counts from before the call starts.
    async::Deadline deadline(executor, async::now(executor) + kTraceSendTimeout);
    auto send = async::spawn_owned(executor, send_trace_batch(client, std::move(batch), batch_dropped));
    auto outcome = co_await async::select(cancel, send, deadline);
    if (outcome.index() == 0) break;
    // Delivered means that the call finished first, that its task produced a result and that this
    // result is a success.
    const bool delivered = outcome.index() == 1 && std::get<1>(outcome) && *std::get<1>(outcome);
    if (!delivered) saturating_add(*dropped, lost);
  }
  // Later reports find the queue closed and count as dropped.
  queue.close();
}

}  // namespace

// A plain fetch_add could wrap to a small number. When another thread changes the counter first,
// the failed exchange reloads current and the sum is computed afresh.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, saturating_sum(current, n), std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
  }
}

TraceSender TraceSender::start(asio::any_io_executor executor,
                               std::shared_ptr<control_plane::client::ControlPlaneClient> client,
                               async::CancellationToken cancel, DroppedCounter dropped) {
  auto [tx, rx] = async::channel<RequestTrace>(kTraceQueueCapacity);
  // A caller may pass its own counter to share it; otherwise one is made, because both the task
  // and submit dereference it.
  if (!dropped) dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The task gets a copy of the counter pointer, which leaves the original to be moved into the
  // sender below.
  asio::co_spawn(executor, run_trace_sender(std::move(rx), dropped, std::move(client), std::move(cancel)),
                 asio::detached);
  return TraceSender(std::move(tx), std::move(dropped));
}

// Never waits: a trace that the queue does not take is discarded and counted as one drop.
void TraceSender::submit(RequestTrace trace) const {
  if (queue_.try_send(std::move(trace)) != async::TrySend::sent) saturating_add(*dropped_, 1);
}

TraceRecorder::TraceRecorder(TraceSender sender, const actor::ActorInvocation& invocation, RequestKind kind,
                             std::optional<std::string> connection_id, std::optional<nlohmann::json> metadata)
    : sender_(std::move(sender)) {
  trace_.project_id = invocation.actor.project_id;
  trace_.request_id = invocation.request_id;
  trace_.actor_name = invocation.actor.actor_name;
  trace_.actor_id = invocation.actor.actor_id;
  trace_.kind = kind;
  trace_.operation = invocation.method;
  trace_.connection_id = std::move(connection_id);
  // Metadata the control plane would refuse is left out; the trace stays.
  if (metadata && json::dump(*metadata).size() <= kMaxTraceMetadataBytes) trace_.metadata = std::move(metadata);
}

// Submits at most once; later calls return at the first test.
void TraceRecorder::record(request_tracking::RequestObservation observation) {
  if (!sender_) return;
  trace_.state_version = observation.state_version;
  trace_.queue_wait_ms = observation.queue_admitted_at_ms;
  trace_.started_at_ms = observation.started_at_ms;
  trace_.routing_ms = observation.routing_ms;
  trace_.duration_ms = observation.duration_ms;
  trace_.host_state = observation.host_state;
  trace_.outcome = observation.outcome;
  auto sender = std::move(*sender_);
  // Moving from the optional's value leaves the optional engaged, so this reset is what turns a
  // second record into a no-op and keeps the moved-from trace from being sent.
  sender_.reset();
  sender.submit(std::move(trace_));
}

}  // namespace ostrel::request_traces
