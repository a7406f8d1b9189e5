// The socket records of the actor model (connections, messages, events,
// effects and socket-event invocations), the socket-effect limits, and the
// interface that answers an actor's connection lookups.
#pragma once

#include <cstdint>
#include <initializer_list>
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
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::json::detail {
struct RecordSpec;
}  // namespace ostrel::json::detail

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

// ---- JSON forms ------------------------------------------------------------
// Writers produce compact JSON, "type" first and the fields in declaration
// order. Readers take "type" anywhere, match members exactly, skip members
// they do not declare (SocketQuery and the ActorKey inside an invocation
// reject them), and accept the array form. A tagged record read from a
// buffered copy (inside an executor message or a command) also takes its
// alternative's number as its tag.

bool read_json(json::Decoder& d, ActorSocketMessage& out);
void write_json(json::Writer& w, const ActorSocketMessage& message);
bool read_json(json::Decoder& d, ActorSocketConnection& out);
void write_json(json::Writer& w, const ActorSocketConnection& connection);
bool read_json(json::Decoder& d, ActorSocketEvent& out);
void write_json(json::Writer& w, const ActorSocketEvent& event);
bool read_json(json::Decoder& d, ActorSocketEffect& out);
void write_json(json::Writer& w, const ActorSocketEffect& effect);
bool read_json(json::Decoder& d, ActorSocketInvocation& out);
void write_json(json::Writer& w, const ActorSocketInvocation& invocation);
bool read_json(json::Decoder& d, SocketQuery& out);  // never written

// A JSON array of effects; another value fails expecting "a sequence".
bool deserialize_socket_effects(json::Decoder& d, std::vector<ActorSocketEffect>& out);
// The member `name` with the effects as its array, into the object `w` is
// writing.
void serialize_socket_effects(json::Writer& w, std::string_view name,
                              std::span<const ActorSocketEffect> effects);
// The same member appended as text to `out`, preceded by "," unless `first`.
Status serialize_socket_effects_into(std::string& out, bool first, std::string_view name,
                                     std::span<const ActorSocketEffect> effects);
// The member `name` with the message as its value.
void serialize_socket_message(json::Writer& w, std::string_view name, const ActorSocketMessage& message);
// The member "event" with the event as its value.
void serialize_socket_event(json::Writer& w, const ActorSocketEvent& event);
// The member "connections" with the list as its array.
void serialize_socket_connections(json::Writer& w, std::span<const ActorSocketConnection> connections);

// A connection from a JSON value already parsed (read as a buffered copy).
Result<ActorSocketConnection> deserialize_socket_connection(const nlohmann::json& value);
// Whole documents.
Result<ActorSocketConnection> deserialize_socket_connection(std::string_view text);
Result<ActorSocketInvocation> deserialize_socket_invocation(std::string_view text);
Result<std::vector<ActorSocketEffect>> deserialize_socket_effects(std::string_view text);
std::string socket_effects_to_json(std::span<const ActorSocketEffect> effects);

// The diagnostic text form: "Close { connection_id: \"c\", code: 1000, reason: \"\" }".
std::string describe(const ActorSocketEffect& effect);
std::string describe(std::span<const ActorSocketEffect> effects);

namespace detail {
// Nullable members that may be absent from an object but must still be given
// (as null) in the array form: marks them required in a declaration used for
// the array form only.
void require_in_array_form(json::detail::RecordSpec& spec, std::initializer_list<std::string_view> names);
}  // namespace detail

// How deep a connection's metadata may nest (arrays and objects; a scalar
// is 0, [[]] is 2). Metadata travels inside records that every reader of
// this system reads with the strict reader's nesting limit (127 levels):
// the deepest wrap it in four levels (a socket event's
// "invocation"."connections"[i]."metadata", and the same depth in a
// host's socket operations and their replies, the executor's replies and
// the socket inventory), so deeper metadata would be accepted here and
// then fail the first record that carries it.
inline constexpr std::size_t kMetadataEnvelopeDepth = 4;
inline constexpr std::size_t kMaxMetadataDepth =
    static_cast<std::size_t>(json::kMaxDepth) - 1 - kMetadataEnvelopeDepth;

// Socket-effect limits. Each returns the first violation only.
Status validate_socket_effects(std::span<const ActorSocketEffect> effects);
Status validate_tags(std::span<const std::string> tags);
// "socket metadata exceeds 16384 bytes" (of its compact JSON text), then
// "socket metadata exceeds 123 levels of nesting" (kMaxMetadataDepth).
Status validate_metadata(const nlohmann::json& metadata);

// Strict standard base64 (padding required and canonical, no stray bits).
// The error describes the fault; the decoded bytes are discarded.
Status check_standard_base64(std::string_view text);

}  // namespace ostrel::actor
