// The socket records of the actor model (connections, messages, events,
// effects and socket-event invocations), the socket-effect limits, and the
// interface that answers an actor's connection lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "core/error.hpp"

namespace ostrel::actor {

// The payload of one WebSocket message; binary data is standard base64.
struct ActorSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;

  static ActorSocketMessage text(std::string data) { return {Kind::text, std::move(data)}; }
  static ActorSocketMessage binary(std::string base64) { return {Kind::binary, std::move(base64)}; }

  friend bool operator==(const ActorSocketMessage&, const ActorSocketMessage&) = default;
};

// One browser connection of an actor's room.
struct ActorSocketConnection {
  std::string id;
  nlohmann::json metadata;  // any JSON value, null included
  std::vector<std::string> tags;

  friend bool operator==(const ActorSocketConnection&, const ActorSocketConnection&) = default;
};

// What happened on one connection of the actor's room.
struct ActorSocketEvent {
  struct Connect {
    ActorSocketConnection connection;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Message {
    std::string connection_id;
    ActorSocketMessage message;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Disconnect {
    ActorSocketConnection connection;
    std::uint16_t code = 0;
    std::string reason;
    bool was_clean = false;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };

  std::variant<Connect, Message, Disconnect> value;

  // "connect", "message" or "disconnect".
  std::string_view type() const;

  friend bool operator==(const ActorSocketEvent&, const ActorSocketEvent&) = default;
};

enum class ActorSocketTagMatch { all, any };

// One instruction of an actor to the connections of its room.
struct ActorSocketEffect {
  struct SetAutoResponse {
    std::optional<std::string> request;
    std::optional<std::string> response;
    friend bool operator==(const SetAutoResponse&, const SetAutoResponse&) = default;
  };
  struct StateSnapshot {
    std::string connection_id;
    nlohmann::json state;
    std::optional<std::uint64_t> version;
    friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
  };
  struct StateUpdate {
    nlohmann::json changes;
    std::vector<std::string> removed;
    std::vector<std::string> except_connection_ids;
    std::optional<std::uint64_t> version;
    friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
  };
  struct Send {
    std::string connection_id;
    ActorSocketMessage message;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Broadcast {
    ActorSocketMessage message;
    std::vector<std::string> except_connection_ids;
    std::vector<std::string> tags;
    ActorSocketTagMatch tag_match = ActorSocketTagMatch::all;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  struct Close {
    std::string connection_id;
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct Reject {
    std::string connection_id;
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Reject&, const Reject&) = default;
  };
  struct SetMetadata {
    std::string connection_id;
    nlohmann::json metadata;
    friend bool operator==(const SetMetadata&, const SetMetadata&) = default;
  };
  struct SetTags {
    std::string connection_id;
    std::vector<std::string> tags;
    friend bool operator==(const SetTags&, const SetTags&) = default;
  };

  std::variant<SetAutoResponse, StateSnapshot, StateUpdate, Send, Broadcast, Close, Reject,
               SetMetadata, SetTags>
      value;

  // The "type" tag of the alternative ("set_auto_response", ...).
  std::string_view type() const;

  friend bool operator==(const ActorSocketEffect&, const ActorSocketEffect&) = default;
};

// One socket event addressed to an actor, with the connection records that
// go with it.
struct ActorSocketInvocation {
  std::string request_id;
  ActorKey actor;
  ActorSocketEvent event;
  std::vector<ActorSocketConnection> connections;

  friend bool operator==(const ActorSocketInvocation&, const ActorSocketInvocation&) = default;
};

// An actor's lookup of the connections of its room.
struct SocketQuery {
  std::optional<std::string> tag;
  bool count_only = false;  // JSON "countOnly"

  friend bool operator==(const SocketQuery&, const SocketQuery&) = default;
};

// The answer to a lookup: the connections, or their number for countOnly.
using SocketQueryResult = std::variant<std::vector<ActorSocketConnection>, std::uint64_t>;

class ActorSocketSource {
 public:
  virtual ~ActorSocketSource() = default;
  virtual boost::asio::awaitable<Result<SocketQueryResult>> query(ActorKey actor,
                                                                  SocketQuery query) = 0;
};

// Socket-effect limits. Each returns the first violation only.
Status validate_socket_effects(std::span<const ActorSocketEffect> effects);
Status validate_tags(std::span<const std::string> tags);
Status validate_metadata(const nlohmann::json& metadata);

// Strict standard base64 (padding required and canonical, no stray bits).
// The error describes the fault; the decoded bytes are discarded.
Status check_standard_base64(std::string_view text);

}  // namespace ostrel::actor
