// Request tracking: one tracker per request a host runs. It measures the
// request on the monotonic clock from its receipt, collects its phase times
// and closes exactly once with an outcome, handing the observation to the
// request's observer and the timing to whoever waits for the reply. A
// tracker destroyed while open closes itself as interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/oneshot.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::request_tracking {

// How the request found its actor host, as the control plane routed it.
enum class HostState { cold = 0, warm = 1 };

enum class RequestOutcome { completed = 0, failed = 1, rejected = 2, rerouted = 3, interrupted = 4 };

// "cold", "warm"; "completed", "failed", "rejected", "rerouted", "interrupted".
std::string_view to_string(HostState state);
std::string_view to_string(RequestOutcome outcome);
// Case-sensitive; any other text fails with the reader's unknown-variant
// message naming the accepted values.
Result<HostState> parse_host_state(std::string_view text);
Result<RequestOutcome> parse_request_outcome(std::string_view text);

// Bare JSON strings; reading rejects other names with the reader's
// unknown-variant message.
bool read_json(json::Decoder& d, HostState& out);
void write_json(json::Writer& w, HostState state);
bool read_json(json::Decoder& d, RequestOutcome& out);
void write_json(json::Writer& w, RequestOutcome outcome);

// The phases whose end the host runtime records, in order.
enum class Phase {
  state_cache_checked,
  state_downloaded,
  state_decoded,
  pending_commit_resolved,
  actor_execution_completed,
  state_publication_completed,
};

// Elapsed milliseconds since the start instant at which each phase ended.
struct PhaseTimes {
  std::optional<double> state_cache_checked_at_ms;
  std::optional<double> state_downloaded_at_ms;
  std::optional<double> state_decoded_at_ms;
  std::optional<double> pending_commit_resolved_at_ms;
  std::optional<double> actor_execution_completed_at_ms;
  std::optional<double> state_publication_completed_at_ms;

  std::optional<double>& at(Phase phase);
  friend bool operator==(const PhaseTimes&, const PhaseTimes&) = default;
};

// Durations (milliseconds) of the steps of a request's commit path that
// happen apart from the phases: the executor's commit report as the host
// served it (from its receipt to the answer's write), and within it the
// capture of the write-ahead log and the publication of its TXF files; the
// publication of the state snapshot. They are not part of the request's
// trace record; the host logs them beside it (host/traces.hpp).
enum class Stage { commit_report, wal_capture, txf_publication, snapshot_publication };

struct StageTimes {
  std::optional<double> commit_report_ms;
  std::optional<double> wal_capture_ms;
  std::optional<double> txf_publication_ms;
  std::optional<double> snapshot_publication_ms;

  std::optional<double>& at(Stage stage);
  friend bool operator==(const StageTimes&, const StageTimes&) = default;
};

// The finished record of one request.
struct RequestObservation {
  std::optional<std::uint64_t> state_version;
  std::optional<double> queue_admitted_at_ms;
  double routing_ms = 0;
  double duration_ms = 0;
  HostState host_state = HostState::warm;
  PhaseTimes phases;
  std::uint64_t started_at_ms = 0;
  RequestOutcome outcome = RequestOutcome::interrupted;
  StageTimes stages;
};

// What the reply side receives; written as "routingMs", "durationMs",
// "queueWaitMs" and "hostState".
struct RequestTiming {
  std::optional<double> queue_wait_ms;
  double routing_ms = 0;
  double duration_ms = 0;
  HostState host_state = HostState::warm;
};

// Receives the observation of one request, once; must not block.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void record(RequestObservation observation) = 0;
};

class RequestTracker {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // Opens a tracker for a request received at `start`; returns it with the
  // receiving half of its completion channel. `monotonic_now` is the time
  // source for elapsed times (the steady clock unless a test injects one).
  static std::pair<RequestTracker, async::OneshotReceiver<RequestTiming>> create(
      std::chrono::steady_clock::time_point start, HostState host_state,
      std::unique_ptr<RequestObserver> observer, double routing_ms, MonotonicNow monotonic_now = {});

  RequestTracker(RequestTracker&& other) noexcept;
  RequestTracker& operator=(RequestTracker&& other) noexcept;
  RequestTracker(const RequestTracker&) = delete;
  RequestTracker& operator=(const RequestTracker&) = delete;
  // Closes an open tracker with interrupted.
  ~RequestTracker();

  // Records the current elapsed time as the queue admission; only the first
  // counts. Ignored once closed.
  void record_queue_admission();
  // Records the current elapsed time as the end of `phase`, replacing an
  // earlier value. Ignored once closed.
  void record_phase(Phase phase);
  // Adds `ms` to the time of `stage` (a request may pass a stage more than
  // once). Ignored once closed.
  void record_stage(Stage stage, double ms);
  // The state version the request produced; 0 counts as none.
  void set_state_version(std::uint64_t version);

  // Closes the tracker; a second call does nothing.
  void finish(RequestOutcome outcome);

  bool is_finished() const { return finished_.has_value(); }
  std::uint64_t started_at_ms() const { return started_at_ms_; }
  // REQUIRES: finished ("request has completed").
  const RequestObservation& observation() const;

 private:
  RequestTracker() = default;
  double elapsed_ms() const;
  void close(RequestOutcome outcome);

  bool active_ = false;  // false for a moved-from tracker
  std::chrono::steady_clock::time_point start_;
  MonotonicNow monotonic_now_;
  std::uint64_t started_at_ms_ = 0;
  double routing_ms_ = 0;
  HostState host_state_ = HostState::warm;
  std::optional<double> queue_admitted_at_ms_;
  PhaseTimes phases_;
  StageTimes stages_;
  std::optional<std::uint64_t> state_version_;
  std::unique_ptr<RequestObserver> observer_;
  async::OneshotSender<RequestTiming> completion_;
  std::optional<RequestObservation> finished_;
};

}  // namespace ostrel::request_tracking
