// The host side of request tracing: a recorder per traced request, and the
// sender that ships the finished traces to the control plane.
//
//   auto sender = TraceSender::start(executor, client, shutdown.child());
//   auto recorder = std::make_unique<TraceRecorder>(sender, invocation, RequestKind::method,
//                                                   std::nullopt, std::nullopt);
//   // the request's tracker calls recorder->record(observation) once
//
// Recording never waits: the trace goes into a queue of 1024 without
// waiting, or, when the queue is full or the send task has ended, is counted
// in the dropped counter. Every 200 ms (missed ticks fired back to back) the
// send task takes at most 64 queued traces and the dropped count and sends
// them in one request_traces command, bounded by 3 s; a failed or timed-out
// batch is counted as dropped (its traces plus the count that rode with it)
// and reported with the next one. Cancellation ends the task at once:
// queued traces are abandoned, nothing is flushed. The sender never logs
// and never retries.
//
// Thread safety: recorders run on any thread; copies of a TraceSender share
// the queue and the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "control_plane/client/client.hpp"
#include "request_traces/record/trace.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::request_traces {

inline constexpr std::size_t kTraceQueueCapacity = 1024;
inline constexpr std::size_t kTraceSendBatch = 64;
inline constexpr std::chrono::milliseconds kTraceSendInterval{200};
inline constexpr std::chrono::seconds kTraceSendTimeout{3};

// Adds `n` to `counter`, stopping at 2^64 - 1 instead of wrapping.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n);

// The count of traces lost since the last batch was taken, shared by the
// sender's copies and its send task.
using DroppedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class TraceSender {
 public:
  // Creates the queue and starts the send task on `executor`, which nobody
  // awaits; it runs until `cancel` is cancelled. Lost traces are counted in
  // `dropped` (a fresh counter at 0 when none is given), which whoever
  // passes it may also count other losses in (saturating_add).
  static TraceSender start(boost::asio::any_io_executor executor,
                           std::shared_ptr<control_plane::client::ControlPlaneClient> client,
                           async::CancellationToken cancel, DroppedCounter dropped = nullptr);

  // Queues the trace without waiting; a full or closed queue counts it as
  // dropped instead.
  void submit(RequestTrace trace) const;

  // Traces lost since the last batch was taken.
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_acquire); }

 private:
  TraceSender(async::Sender<RequestTrace> queue, DroppedCounter dropped)
      : queue_(std::move(queue)), dropped_(std::move(dropped)) {}

  async::Sender<RequestTrace> queue_;
  DroppedCounter dropped_;
};

class TraceRecorder final : public request_tracking::RequestObserver {
 public:
  // The request's part of the trace: the invocation's request ID, actor
  // key and method (for a socket event its handler name), the kind and the
  // connection. Metadata whose compact JSON text exceeds 4096 bytes is left
  // out.
  TraceRecorder(TraceSender sender, const actor::ActorInvocation& invocation, RequestKind kind,
                std::optional<std::string> connection_id, std::optional<nlohmann::json> metadata);

  // Completes the trace from the observation and submits it; once.
  void record(request_tracking::RequestObservation observation) override;

  const RequestTrace& trace() const { return trace_; }

 private:
  RequestTrace trace_;
  std::optional<TraceSender> sender_;
};

}  // namespace ostrel::request_traces
