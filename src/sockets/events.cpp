/*
 * Converts socket event requests and replies to and from JSON. One descriptor for each of the two
 * types lists its field names and serves both reading and writing, so the two directions cannot
 * drift apart. The string functions and the read_json and write_json overloads all end up at these
 * descriptors.
 */
#include "sockets/events.hpp"

#include <array>

#include "json/record.hpp"

namespace ostrel::sockets {

namespace {

using Reply = SocketEventReply;

// Given to the `effects` field below as its reader, so the actor module's own code parses the
// list.
bool read_effects(json::Decoder& d, std::vector<actor::ActorSocketEffect>& out) {
  return actor::deserialize_socket_effects(d, out);
}

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe. Unknown fields are skipped, so a sender may add some without breaking this reader.
const json::Record<SocketEventRequest>& request_json() {
  static const auto record = json::Record<SocketEventRequest>("SocketEventRequest")
                                 .field("host_state", &SocketEventRequest::host_state)
                                 .field("routing_ms", &SocketEventRequest::routing_ms)
                                 .field("owner_epoch", &SocketEventRequest::owner_epoch)
                                 .field("invocation", &SocketEventRequest::invocation)
                                 .ignore_unknown();
  return record;
}

// Describes the variant inside the reply, not the reply itself, which is why callers pass `value`.
// A not_executed reply has no fields of its own.
const json::Tagged<decltype(Reply::value)>& reply_json() {
  static const auto tagged =
      json::Tagged<decltype(Reply::value)>("SocketEventReply")
          .variant<Reply::Completed>("completed", json::Record<Reply::Completed>("Completed")
                                                      .field("effects", &Reply::Completed::effects, &read_effects)
                                                      .ignore_unknown())
          .unit<Reply::NotExecuted>("not_executed", "NotExecuted")
          .variant<Reply::Failed>("failed", json::Record<Reply::Failed>("Failed")
                                                .field("message", &Reply::Failed::message)
                                                .ignore_unknown());
  return tagged;
}

// Looked up by variant index, so the order must be that of the alternatives in the type, not that
// of the registrations above: index 1 gives "failed", although it is registered last. A new
// alternative needs an entry here, since the lookup is unchecked.
constexpr std::array<std::string_view, 3> kReplyTypes = {"completed", "failed", "not_executed"};

}  // namespace

std::string_view SocketEventReply::type() const { return kReplyTypes[value.index()]; }

bool read_json(json::Decoder& d, SocketEventRequest& out) { return request_json().read(d, out); }
void write_json(json::Writer& w, const SocketEventRequest& request) { request_json().write(w, request); }
bool read_json(json::Decoder& d, SocketEventReply& out) { return reply_json().read(d, out.value); }
void write_json(json::Writer& w, const SocketEventReply& reply) { reply_json().write(w, reply.value); }

std::string to_json(const SocketEventRequest& request) { return json::write(request, request_json()); }
std::string to_json(const SocketEventReply& reply) { return json::write(reply.value, reply_json()); }

Result<SocketEventRequest> socket_event_request_from_json(std::string_view text) {
  return json::read<SocketEventRequest>(text, request_json());
}

Result<SocketEventReply> socket_event_reply_from_json(std::string_view text) {
  // No descriptor is passed, since reply_json() fits only the inner variant; the read goes through
  // the read_json overload for the whole reply.
  return json::read<SocketEventReply>(text);
}

}  // namespace ostrel::sockets
