#include "host/traces.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace ostrel::host {

namespace {

std::unique_ptr<request_tracking::RequestObserver> trace_recorder_for(const request_traces::TraceSender& sender,
                                                                      const ActorOperation& operation) {
  if (auto* invoke = std::get_if<ActorOperation::Invoke>(&operation.value))
    return std::make_unique<request_traces::TraceRecorder>(sender, invoke->invocation,
                                                           request_traces::RequestKind::method, std::nullopt,
                                                           std::nullopt);
  auto* socket = std::get_if<ActorOperation::SocketEvent>(&operation.value);
  if (!socket) return nullptr;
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
