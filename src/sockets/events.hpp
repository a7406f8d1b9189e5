// Socket events as a gateway sends them to the actor's host and as the host
// answers: the body of POST ".../socket-events" and its reply. Both ends use
// these records: the gateway writes the request and reads the reply, the
// host reads the request and writes the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actor/socket.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::sockets {

// {"host_state","routing_ms","owner_epoch","invocation"}, written in that
// order. Read as the record "SocketEventRequest" (members it does not
// declare skipped, the array form of the four values accepted); an absent
// or null "host_state" reads as none (the host takes it as warm).
struct SocketEventRequest {
  std::optional<request_tracking::HostState> host_state;
  double routing_ms = 0;  // from the dispatch's start to this attempt
  std::uint64_t owner_epoch = 0;
  actor::ActorSocketInvocation invocation;

  friend bool operator==(const SocketEventRequest&, const SocketEventRequest&) = default;
};

// The host's answer, tagged by "type" and written with it first:
// {"type":"completed","effects":[...]}, {"type":"failed","message":...},
// {"type":"not_executed"}. Read with "type" anywhere, a variant's member
// required and other members ignored, the array form [tag, member] accepted.
struct SocketEventReply {
  // The actor handled the event; the effects go to its room.
  struct Completed {
    std::vector<actor::ActorSocketEffect> effects;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  // The actor's handler failed.
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The host did not run the event (it is not, or no longer, the owner).
  struct NotExecuted {
    friend bool operator==(const NotExecuted&, const NotExecuted&) = default;
  };

  std::variant<Completed, Failed, NotExecuted> value;

  std::string_view type() const;
  friend bool operator==(const SocketEventReply&, const SocketEventReply&) = default;
};

bool read_json(json::Decoder& d, SocketEventRequest& out);
void write_json(json::Writer& w, const SocketEventRequest& request);
bool read_json(json::Decoder& d, SocketEventReply& out);
void write_json(json::Writer& w, const SocketEventReply& reply);

std::string to_json(const SocketEventRequest& request);
std::string to_json(const SocketEventReply& reply);
// A complete document: only whitespace may follow ("trailing characters").
Result<SocketEventRequest> socket_event_request_from_json(std::string_view text);
Result<SocketEventReply> socket_event_reply_from_json(std::string_view text);

}  // namespace ostrel::sockets
