/*
 * Picks the request observer for an actor operation: invocations and socket events get a
 * TraceRecorder bound to the shared sender, and other operations get null. If debug logging is on
 * for kStagesTarget when an invocation's observer is made, its recorder is wrapped in a StageLog,
 * which logs the stage times and then hands the observation on. The factory's closure owns the
 * sender and lends it to each call by const reference.
 */
#include "host/traces.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace ostrel::host {

namespace {

using request_tracking::RequestObservation;
using request_tracking::RequestObserver;

// Forwards the observation to the trace recorder after logging the
// invocation's stages (see kStagesTarget).
class StageLog final : public RequestObserver {
 public:
  StageLog(std::unique_ptr<RequestObserver> recorder, std::string request_id, std::string operation)
      : recorder_(std::move(recorder)), request_id_(std::move(request_id)), operation_(std::move(operation)) {}

  // The stages are logged first because the recorder takes the observation by move; in the other
  // order the log would read a moved-from object.
  void record(RequestObservation observation) override {
    log_stages(observation);
    recorder_->record(std::move(observation));
  }

 private:
  void log_stages(const RequestObservation& o) const {
    const request_tracking::PhaseTimes& p = o.phases;
    std::vector<log::Field> fields{{"request_id", request_id_},
                                   {"operation", operation_},
                                   {"outcome", request_tracking::to_string(o.outcome)},
                                   {"duration_ms", o.duration_ms}};
    // An absent time adds no field, so a missing name in the event means the stage was not
    // reached, while 0 is a measured value.
    auto add = [&fields](const char* name, std::optional<double> ms) {
      if (ms) fields.emplace_back(name, *ms);
    };
    // Turns two marks on the same time line into a duration: admitted at 12 and resolved at 20
    // gives 8. If either mark is absent there is no duration.
    auto between = [](std::optional<double> from, std::optional<double> to) -> std::optional<double> {
      if (!from || !to) return std::nullopt;
      return *to - *from;
    };
    add("queue_wait_ms", o.queue_admitted_at_ms);
    add("prepare_ms", between(o.queue_admitted_at_ms, p.pending_commit_resolved_at_ms));
    add("executor_call_ms", between(p.pending_commit_resolved_at_ms, p.actor_execution_completed_at_ms));
    add("commit_report_ms", o.stages.commit_report_ms);
    add("wal_capture_ms", o.stages.wal_capture_ms);
    add("txf_publication_ms", o.stages.txf_publication_ms);
    add("commit_ms", between(p.actor_execution_completed_at_ms, p.state_publication_completed_at_ms));
    add("snapshot_publication_ms", o.stages.snapshot_publication_ms);
    // The total duration doubles as the end mark: state published at 40 in a trace of 45 ms gives
    // 5.
    add("answer_ms", between(p.state_publication_completed_at_ms, o.duration_ms));
    log::write(log::Level::debug, kStagesTarget, "request trace stages", std::span(fields.data(), fields.size()));
  }

  std::unique_ptr<RequestObserver> recorder_;
  std::string request_id_;
  std::string operation_;
};

std::unique_ptr<RequestObserver> trace_recorder_for(const request_traces::TraceSender& sender,
                                                    const ActorOperation& operation) {
  if (auto* invoke = std::get_if<ActorOperation::Invoke>(&operation.value)) {
    auto recorder = std::make_unique<request_traces::TraceRecorder>(
        sender, invoke->invocation, request_traces::RequestKind::method, std::nullopt, std::nullopt);
    // Decided once per invocation, so turning debug on while it runs adds no stage event for it.
    if (!log::enabled(log::Level::debug, kStagesTarget)) return recorder;
    return std::make_unique<StageLog>(std::move(recorder), invoke->invocation.request_id, invoke->invocation.method);
  }
  auto* socket = std::get_if<ActorOperation::SocketEvent>(&operation.value);
  if (!socket) return nullptr;
  // Stays empty unless this is a connect event with non-null metadata, so the recorder gets no
  // metadata instead of a JSON null.
  std::optional<nlohmann::json> metadata;
  if (auto* connect = std::get_if<actor::ActorSocketEvent::Connect>(&socket->invocation.event.value))
    if (!connect->connection.metadata.is_null()) metadata = connect->connection.metadata;
  return std::make_unique<request_traces::TraceRecorder>(sender, operation.invocation(),
                                                         request_traces::RequestKind::websocket,
                                                         operation.connection_id(), std::move(metadata));
}

}  // namespace

ObserverFactory trace_observers(request_traces::TraceSender sender) {
  return [sender = std::move(sender)](const ActorOperation& operation) { return trace_recorder_for(sender, operation); };
}

}  // namespace ostrel::host
