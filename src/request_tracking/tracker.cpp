/*
 * Times one request and reports it when it ends. create fixes the start, the record calls fill in
 * times while the tracker is open, and finish passes to close, which freezes everything into one
 * observation, gives it to the observer and then sends the timing to the waiting side. Two members
 * gate this path: active_ is false in a moved-from tracker, and finished_ is set once closed.
 * Moves hand over active_, so just one tracker can close a given request.
 */
#include "request_tracking/tracker.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "json/record.hpp"

namespace ostrel::request_tracking {

namespace {

// The position of each name must equal the value of its enumerator: to_string indexes these arrays
// by value, and parse_named casts the index back.
constexpr std::array<std::string_view, 2> kHostStates = {"cold", "warm"};
constexpr std::array<std::string_view, 5> kOutcomes = {"completed", "failed", "rejected", "rerouted",
                                                       "interrupted"};

// Two names give "`cold` or `warm`"; the five outcomes give "one of `completed`, `failed`, ..."
// with commas throughout.
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  std::string out;
  if (N > 2) out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += N == 2 ? " or " : ", ";
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

// Works only for enums numbered from 0 without gaps, in the order of `names`. For example, "Warm"
// fails with "unknown variant `Warm`, expected `cold` or `warm`".
template <class E, std::size_t N>
Result<E> parse_named(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail("unknown variant `" + std::string(text) + "`, expected " + expected_list(names),
              ErrorKind::invalid_data);
}

// Whole milliseconds of a duration: seconds * 1000 + nanoseconds / 10^6.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  // Fractions are cut off, not rounded: 1,999,999,999 ns is 1 s plus 999,999,999 ns, giving 1000 +
  // 999 = 1999. A negative duration would wrap in the unsigned casts, so callers must rule it out
  // first.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace

std::string_view to_string(HostState state) { return kHostStates[static_cast<std::size_t>(state)]; }
std::string_view to_string(RequestOutcome outcome) { return kOutcomes[static_cast<std::size_t>(outcome)]; }

Result<HostState> parse_host_state(std::string_view text) { return parse_named<HostState>(text, kHostStates); }
Result<RequestOutcome> parse_request_outcome(std::string_view text) {
  return parse_named<RequestOutcome>(text, kOutcomes);
}

namespace {

// These names repeat kHostStates, so a new state must be added in both places to keep text and
// JSON alike.
const json::Variants<HostState>& host_state_json() {
  static const auto variants =
      json::Variants<HostState>("HostState").value("cold", HostState::cold).value("warm", HostState::warm);
  return variants;
}

const json::Variants<RequestOutcome>& outcome_json() {
  static const auto variants = json::Variants<RequestOutcome>("RequestOutcome")
                                   .value("completed", RequestOutcome::completed)
                                   .value("failed", RequestOutcome::failed)
                                   .value("rejected", RequestOutcome::rejected)
                                   .value("rerouted", RequestOutcome::rerouted)
                                   .value("interrupted", RequestOutcome::interrupted);
  return variants;
}

}  // namespace

bool read_json(json::Decoder& d, HostState& out) { return host_state_json().read(d, out); }
void write_json(json::Writer& w, HostState state) { host_state_json().write(w, state); }
bool read_json(json::Decoder& d, RequestOutcome& out) { return outcome_json().read(d, out); }
void write_json(json::Writer& w, RequestOutcome outcome) { outcome_json().write(w, outcome); }

// Returns the slot itself so that the caller can assign to it. The last phase breaks out to the
// final return, which gives every path a result without a default case that would hide a forgotten
// enumerator from compiler warnings.
std::optional<double>& PhaseTimes::at(Phase phase) {
  switch (phase) {
    case Phase::state_cache_checked: return state_cache_checked_at_ms;
    case Phase::state_downloaded: return state_downloaded_at_ms;
    case Phase::state_decoded: return state_decoded_at_ms;
    case Phase::pending_commit_resolved: return pending_commit_resolved_at_ms;
    case Phase::actor_execution_completed: return actor_execution_completed_at_ms;
    case Phase::state_publication_completed: break;
  }
  return state_publication_completed_at_ms;
}

std::optional<double>& StageTimes::at(Stage stage) {
  switch (stage) {
    case Stage::commit_report: return commit_report_ms;
    case Stage::wal_capture: return wal_capture_ms;
    case Stage::txf_publication: return txf_publication_ms;
    case Stage::snapshot_publication: break;
  }
  return snapshot_publication_ms;
}

std::pair<RequestTracker, async::OneshotReceiver<RequestTiming>> RequestTracker::create(
    std::chrono::steady_clock::time_point start, HostState host_state,
    std::unique_ptr<RequestObserver> observer, double routing_ms, MonotonicNow monotonic_now) {
  auto [sender, receiver] = async::oneshot<RequestTiming>();
  RequestTracker tracker;
  tracker.active_ = true;
  tracker.start_ = start;
  // The time source must be set before the tracker is used, since elapsed_ms calls it without
  // checking for an empty function.
  tracker.monotonic_now_ =
      monotonic_now ? std::move(monotonic_now) : MonotonicNow([] { return std::chrono::steady_clock::now(); });
  tracker.routing_ms_ = routing_ms;
  tracker.host_state_ = host_state;
  tracker.observer_ = std::move(observer);
  tracker.completion_ = std::move(sender);

  // The wall-clock time of the start instant; 0 before the epoch or when
  // the request is older than the epoch.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  if (wall.count() >= 0) {
    const std::uint64_t now_ms = whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(wall));
    auto since_start = tracker.monotonic_now_() - start;
    // A start later than the clock's reading counts as no time elapsed; the unsigned conversion
    // below would otherwise wrap.
    if (since_start.count() < 0) since_start = {};
    const std::uint64_t elapsed = whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start));
    // Compared before subtracting because both are unsigned. With the wall clock at 1,000,000 ms
    // and 250 ms elapsed, the start is 999,750.
    tracker.started_at_ms_ = elapsed > now_ms ? 0 : now_ms - elapsed;
  }
  // Moving into the pair clears active_ in the local tracker, so its destructor does not close the
  // request as interrupted.
  return {std::move(tracker), std::move(receiver)};
}

// Clearing the source's active_ turns its later record calls, finish and destructor into no-ops;
// the request stays open here with its times so far.
RequestTracker::RequestTracker(RequestTracker&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      start_(other.start_),
      monotonic_now_(std::move(other.monotonic_now_)),
      started_at_ms_(other.started_at_ms_),
      routing_ms_(other.routing_ms_),
      host_state_(other.host_state_),
      queue_admitted_at_ms_(other.queue_admitted_at_ms_),
      phases_(other.phases_),
      stages_(other.stages_),
      state_version_(other.state_version_),
      observer_(std::move(other.observer_)),
      completion_(std::move(other.completion_)),
      finished_(std::move(other.finished_)) {}

RequestTracker& RequestTracker::operator=(RequestTracker&& other) noexcept {
  if (this != &other) {
    // The request being overwritten is closed first, while its observer and channel are still in
    // place; otherwise it would vanish without a report. The self-assignment check keeps a tracker
    // from interrupting itself.
    finish(RequestOutcome::interrupted);
    active_ = std::exchange(other.active_, false);
    start_ = other.start_;
    monotonic_now_ = std::move(other.monotonic_now_);
    started_at_ms_ = other.started_at_ms_;
    routing_ms_ = other.routing_ms_;
    host_state_ = other.host_state_;
    queue_admitted_at_ms_ = other.queue_admitted_at_ms_;
    phases_ = other.phases_;
    stages_ = other.stages_;
    state_version_ = other.state_version_;
    observer_ = std::move(other.observer_);
    completion_ = std::move(other.completion_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

RequestTracker::~RequestTracker() { finish(RequestOutcome::interrupted); }

// Unlike whole_ms this keeps fractions: 1.5 s is (1 + 0.5) * 1000 = 1500.0, and 250 microseconds
// is about 0.25. A clock reading before the start gives 0.
double RequestTracker::elapsed_ms() const {
  auto since = monotonic_now_() - start_;
  if (since.count() < 0) since = {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(nanos);
  return (static_cast<double>(secs.count()) + static_cast<double>((nanos - secs).count()) / 1e9) * 1000.0;
}

void RequestTracker::record_queue_admission() {
  if (!active_ || finished_ || queue_admitted_at_ms_) return;
  queue_admitted_at_ms_ = elapsed_ms();
}

void RequestTracker::record_phase(Phase phase) {
  if (!active_ || finished_) return;
  phases_.at(phase) = elapsed_ms();
}

void RequestTracker::record_stage(Stage stage, double ms) {
  if (!active_ || finished_) return;
  std::optional<double>& slot = stages_.at(stage);
  // Repeated passes add up: 2.5 and then 1.5 gives 4.0. A stage that was never passed stays empty,
  // which keeps it distinct from one that took 0 ms.
  slot = slot.value_or(0.0) + ms;
}

void RequestTracker::set_state_version(std::uint64_t version) {
  if (!active_ || finished_) return;
  // The last call wins, so 7 followed by 0 leaves no version.
  state_version_ = version == 0 ? std::nullopt : std::optional<std::uint64_t>(version);
}

void RequestTracker::finish(RequestOutcome outcome) {
  if (!active_ || finished_) return;
  close(outcome);
}

// The tracker must be open; finish, the only caller, checks that.
void RequestTracker::close(RequestOutcome outcome) {
  RequestObservation observation;
  observation.state_version = state_version_;
  observation.queue_admitted_at_ms = queue_admitted_at_ms_;
  observation.routing_ms = routing_ms_;
  // Read before the observer runs, so the observer's own time is not part of the duration.
  observation.duration_ms = elapsed_ms();
  observation.host_state = host_state_;
  observation.phases = phases_;
  observation.started_at_ms = started_at_ms_;
  observation.outcome = outcome;
  observation.stages = stages_;
  // Set before the observer is called, so a finish or record call that reaches this tracker from
  // there finds it closed.
  finished_ = observation;

  // The observer is moved into a local that ends with this statement, so it is destroyed right
  // after its one call and before the timing is sent. A null observer is skipped.
  if (auto observer = std::move(observer_)) observer->record(observation);
  // Sent after record has returned, so a slow observer delays whoever waits for the timing. The
  // queue wait is the elapsed time at admission, and stays empty when the request was never
  // admitted.
  if (completion_) {
    completion_.send(RequestTiming{observation.queue_admitted_at_ms, observation.routing_ms,
                                   observation.duration_ms, observation.host_state});
  }
}

const RequestObservation& RequestTracker::observation() const {
  // Asking too early ends the process instead of returning an error. The returned reference points
  // into this tracker, so it must not outlive it.
  if (!finished_) {
    std::fputs("request has completed\n", stderr);
    std::abort();
  }
  return *finished_;
}

}  // namespace ostrel::request_tracking
