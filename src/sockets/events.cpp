#include "sockets/events.hpp"

#include <array>

#include "json/record.hpp"

namespace ostrel::sockets {

namespace {

using EventReply = SocketEventReply;

bool read_event_effects(json::Decoder& d, std::vector<actor::ActorSocketEffect>& out) {
  return actor::deserialize_socket_effects(d, out);
}

const json::Record<SocketEventRequest>& event_request_json() {
  static const auto record = json::Record<SocketEventRequest>("SocketEventRequest")
                                 .field("host_state", &SocketEventRequest::host_state)
                                 .field("routing_ms", &SocketEventRequest::routing_ms)
                                 .field("owner_epoch", &SocketEventRequest::owner_epoch)
                                 .field("invocation", &SocketEventRequest::invocation)
                                 .ignore_unknown();
  return record;
}

const json::Tagged<decltype(EventReply::value)>& event_reply_json() {
  static const auto tagged =
      json::Tagged<decltype(EventReply::value)>("SocketEventReply")
          .variant<EventReply::Completed>("completed", json::Record<EventReply::Completed>("Completed")
                                                      .field("effects", &EventReply::Completed::effects, &read_event_effects)
                                                      .ignore_unknown())
          .unit<EventReply::NotExecuted>("not_executed", "NotExecuted")
          .variant<EventReply::Failed>("failed", json::Record<EventReply::Failed>("Failed")
                                                .field("message", &EventReply::Failed::message)
                                                .ignore_unknown());
  return tagged;
}

constexpr std::array<std::string_view, 3> kEventReplyTypes = {"completed", "failed", "not_executed"};

}  // namespace

std::string_view SocketEventReply::type() const { return kEventReplyTypes[value.index()]; }

bool read_json(json::Decoder& d, SocketEventRequest& out) { return event_request_json().read(d, out); }
void write_json(json::Writer& w, const SocketEventRequest& request) { event_request_json().write(w, request); }
bool read_json(json::Decoder& d, SocketEventReply& out) { return event_reply_json().read(d, out.value); }
void write_json(json::Writer& w, const SocketEventReply& reply) { event_reply_json().write(w, reply.value); }

std::string to_json(const SocketEventRequest& request) { return json::write(request, event_request_json()); }
std::string to_json(const SocketEventReply& reply) { return json::write(reply.value, event_reply_json()); }

Result<SocketEventRequest> socket_event_request_from_json(std::string_view text) {
  return json::read<SocketEventRequest>(text, event_request_json());
}

Result<SocketEventReply> socket_event_reply_from_json(std::string_view text) {
  return json::read<SocketEventReply>(text);
}

}  // namespace ostrel::sockets
