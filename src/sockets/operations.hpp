// Socket operations: what a host asks of its actor's room on the socket
// gateway that owns it, and the answers, with the interface that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::sockets {

struct SocketOperation {
  // Apply the effects to the room, in list order.
  struct Publish {
    std::vector<actor::ActorSocketEffect> effects;
    friend bool operator==(const Publish&, const Publish&) = default;
  };
  // List the room's connections, restricted to a tag when one is given.
  struct Connections {
    std::optional<std::string> tag;
    friend bool operator==(const Connections&, const Connections&) = default;
  };
  // The number of connections in the room.
  struct Count {
    friend bool operator==(const Count&, const Count&) = default;
  };

  std::variant<Publish, Connections, Count> value;

  std::string_view type() const;
  friend bool operator==(const SocketOperation&, const SocketOperation&) = default;
};

struct SocketOperationReply {
  struct Published {
    friend bool operator==(const Published&, const Published&) = default;
  };
  struct Connections {
    std::vector<actor::ActorSocketConnection> connections;
    friend bool operator==(const Connections&, const Connections&) = default;
  };
  struct Count {
    std::uint64_t count = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };

  std::variant<Published, Connections, Count> value;

  std::string_view type() const;
  friend bool operator==(const SocketOperationReply&, const SocketOperationReply&) = default;
};

// Compact JSON, "type" first: {"type":"connections","tag":null}, ...
void write_json(json::Writer& w, const SocketOperation& operation);
void write_json(json::Writer& w, const SocketOperationReply& reply);
// Internally tagged: "type" anywhere, members of other variants ignored, the
// positional form accepted; integer tags only in a buffered copy.
bool read_json(json::Decoder& d, SocketOperation& out);
bool read_json(json::Decoder& d, SocketOperationReply& out);

std::string to_json(const SocketOperation& operation);
std::string to_json(const SocketOperationReply& reply);
// A complete body: only whitespace may follow ("trailing characters").
Result<SocketOperation> socket_operation_from_json(std::string_view text);
Result<SocketOperationReply> socket_operation_reply_from_json(std::string_view text);

// Runs a socket operation for an actor; the host's implementation is the
// control-plane client.
class SocketOperations {
 public:
  virtual ~SocketOperations() = default;
  virtual boost::asio::awaitable<Result<SocketOperationReply>> execute(actor::ActorKey actor,
                                                                       SocketOperation operation) = 0;
};

}  // namespace ostrel::sockets
