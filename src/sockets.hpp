// The socket registry: the rooms of browser connections of the actors whose
// rooms this gateway owns, and the outbound queue of every connection.
//
// A room holds its actor's connections (record, acceptance, state sync) and
// its automatic response. Socket effects are applied to a room here and turn
// into items (`SocketOutbound`) pushed into the connections' outbound
// queues; the browser session drains its queue and writes the socket.
// Nothing here writes to a socket or waits for one.
//
//   auto registry = SocketRegistry::with_max_connections(32768);
//   auto [tx, rx] = outbound_queue();
//   if (!registry.register_(actor, {id, metadata, {}}, std::move(tx))) { /* close 1013 */ }
//   registry.publish(actor, std::move(effects));
//   while (auto item = co_await rx.recv()) { /* write it */ }   // nullopt: entry gone
//
// Thread safety: a SocketRegistry is a cheap handle; copies share one table
// and may be used from any thread. One reader-writer lock guards every room;
// it is held only for map work and pushes, which never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "host_leases/records.hpp"
#include "host_leases/socket_inventory.hpp"
#include "sockets/operations.hpp"

namespace ostrel::async::detail {
class Notify;
}  // namespace ostrel::async::detail

namespace ostrel::sockets {

// ---- Outbound queues ---------------------------------------------------------

// One item for a connection's session. Messages and state messages are
// shared immutable buffers: a broadcast or state update is built once and
// every receiver's queue holds the same buffer.
struct SocketOutbound {
  // Written as a text or binary frame of `message->data`.
  struct Message {
    std::shared_ptr<const actor::ActorSocketMessage> message;
  };
  // A state message as its compact JSON text, written as one text frame.
  struct Json {
    std::shared_ptr<const std::string> text;
  };
  // Close the socket with this code and reason.
  struct Close {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Close&, const Close&) = default;
  };

  std::variant<Message, Json, Close> value;

  // What the item counts against its queue's byte limit: its payload plus a
  // fixed charge per item, so that floods of empty items are bounded too.
  std::size_t charged_bytes() const;
};

// The default byte limit of an outbound queue.
inline constexpr std::size_t default_outbound_limit = std::size_t{64} << 20;
// Counted for every queued item besides its payload.
inline constexpr std::size_t outbound_item_charge = 64;
// What a session reads once its queue overflowed (a browser that does not
// keep up): its backlog is dropped and the socket is to be closed with this.
inline constexpr std::uint16_t outbound_overflow_code = 1008;
inline constexpr std::string_view outbound_overflow_reason = "socket queue limit exceeded";

namespace detail {
struct OutboundState;
}  // namespace detail

class OutboundSender;
class OutboundReceiver;

// A new queue, unbounded in items, whose backlog may not pass `limit_bytes`
// of charged bytes (see OutboundSender::push).
std::pair<OutboundSender, OutboundReceiver> outbound_queue(std::size_t limit_bytes = default_outbound_limit);

// A producer of one connection's outbound queue. Copies are further
// producers; the queue ends for its receiver once every producer is gone and
// the queued items are read.
class OutboundSender {
 public:
  OutboundSender() = default;
  OutboundSender(const OutboundSender& other);
  OutboundSender(OutboundSender&& other) noexcept = default;
  OutboundSender& operator=(OutboundSender other) noexcept;
  ~OutboundSender();

  // Queues `item` without waiting. False when it was dropped: the receiver
  // is gone, or the queue has overflowed. An item that would take the queued
  // bytes past the limit overflows the queue: the backlog is dropped and the
  // receiver reads one Close {outbound_overflow_code, outbound_overflow_reason}
  // and nothing after it. An item into an empty queue is always taken.
  bool push(SocketOutbound item) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<OutboundSender, OutboundReceiver> outbound_queue(std::size_t limit_bytes);
  explicit OutboundSender(std::shared_ptr<detail::OutboundState> state);
  void release();

  std::shared_ptr<detail::OutboundState> state_;
};

// The receiving side, held by the connection's session.
class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  OutboundReceiver(OutboundReceiver&& other) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
  ~OutboundReceiver();

  // The next item, waiting for one; nullopt once no producer is left and the
  // queue is drained, or after close(). Cancellable with Asio per-operation
  // cancellation (nothing is lost: an item is taken only when returned).
  boost::asio::awaitable<std::optional<SocketOutbound>> recv() const;
  // The next item if one is queued.
  std::optional<SocketOutbound> try_recv() const;
  // Whether recv() would return nullopt at once.
  bool finished() const;
  // Ends the queue: queued items are dropped and pushes fail. Idempotent.
  void close();

  // Select source (async/select.hpp): the next item, or nullopt once the
  // queue has ended, as recv() would return them.
  using SelectItem = std::optional<SocketOutbound>;
  std::optional<SelectItem> poll_ready() const;
  void watch(const std::shared_ptr<async::detail::Notify>& n) const;
  void unwatch(const async::detail::Notify* n) const;

  // Whether the queue overflowed (its backlog was replaced by the close).
  bool overflowed() const;
  // A select source ready once the queue overflowed; it takes no item.
  class Overflow {
   public:
    using SelectItem = std::monostate;
    explicit Overflow(const OutboundReceiver& rx) : rx_(&rx) {}
    std::optional<SelectItem> poll_ready() const;
    void watch(const std::shared_ptr<async::detail::Notify>& n) const { rx_->watch(n); }
    void unwatch(const async::detail::Notify* n) const { rx_->unwatch(n); }

   private:
    const OutboundReceiver* rx_;
  };

 private:
  friend std::pair<OutboundSender, OutboundReceiver> outbound_queue(std::size_t limit_bytes);
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundState> state);

  std::shared_ptr<detail::OutboundState> state_;
};

// ---- The registry ------------------------------------------------------------

// A room's automatic response: a browser text message equal to `request` is
// answered with `response` by the session itself.
struct AutoResponse {
  std::string request;
  std::string response;
  friend bool operator==(const AutoResponse&, const AutoResponse&) = default;
};

// A socket event with the connection records that go with it to the actor.
struct EventConnections {
  actor::ActorSocketEvent event;
  std::vector<actor::ActorSocketConnection> connections;
};

class SocketRegistry {
 public:
  // A new, empty registry whose rooms each hold at most `max_connections`
  // connections, accepted or not (the gateway passes the limit read by
  // control_plane::process::socket_max_connections_from_env). Checks nothing.
  static SocketRegistry with_max_connections(std::uint32_t max_connections);

  std::uint32_t max_connections() const { return max_connections_; }

  // Adds a connection, not yet accepted, to the actor's room (created when
  // absent). False, with the sender dropped, when the room already holds
  // max_connections connections. An entry already registered under the same
  // ID is replaced and its queue closed.
  bool register_(const actor::ActorKey& actor, actor::ActorSocketConnection connection,
                 OutboundSender outbound) const;
  // Takes the connection out of its room, closing its queue, and returns its
  // record with its current metadata and tags; none when it is not
  // registered. A room left without connections and automatic response goes.
  std::optional<actor::ActorSocketConnection> unregister(const actor::ActorKey& actor,
                                                         std::string_view connection_id) const;
  // Marks the connection as accepted by the actor; unknown or already
  // accepted connections change nothing.
  void accept(const actor::ActorKey& actor, std::string_view connection_id) const;
  // The connection records to send with `event`: connect: its own record;
  // message: the sender's current record, or none when it is no longer
  // registered; disconnect: none, and the connection is unregistered, its
  // current record replacing the event's.
  EventConnections event_connections(const actor::ActorKey& actor, actor::ActorSocketEvent event) const;

  // The accepted connections of the room, those carrying `tag` (exact match)
  // when one is given; in no particular order.
  std::vector<actor::ActorSocketConnection> connections(const actor::ActorKey& actor,
                                                        const std::optional<std::string>& tag) const;
  // The number of accepted connections of the room; 0 without a room.
  std::uint64_t count(const actor::ActorKey& actor) const;
  // The room's response to a browser text message equal to its automatic
  // response's request.
  std::optional<std::string> auto_response(const actor::ActorKey& actor, std::string_view text) const;
  // A further producer of the connection's queue, accepted or not.
  std::optional<OutboundSender> sender(const actor::ActorKey& actor, std::string_view connection_id) const;

  // Applies effects, already checked with actor::validate_socket_effects, one
  // after another in list order, taking the lock anew for each. Effects
  // naming unknown rooms or connections do nothing; never fails.
  void publish(const actor::ActorKey& actor, std::vector<actor::ActorSocketEffect> effects) const;

  // Runs a host's socket operation on the actor's room: a publish checks its
  // effects as a whole first (the first violation is the error and nothing
  // is published), then publishes them; connections and count as above.
  Result<SocketOperationReply> apply(const actor::ActorKey& actor, SocketOperation operation) const;

  // The project's rooms with accepted connections: rooms by actor name, then
  // actor ID, connections by ID, each in byte order.
  std::vector<host_leases::ActorSocketInventory> inventory(std::string_view project_id) const;

 private:
  struct Table;
  SocketRegistry(std::shared_ptr<Table> table, std::uint32_t max_connections)
      : table_(std::move(table)), max_connections_(max_connections) {}

  void apply(const actor::ActorKey& actor, actor::ActorSocketEffect effect) const;

  std::shared_ptr<Table> table_;
  std::uint32_t max_connections_ = 0;
};

// The state messages the registry sends to browsers, as compact JSON with
// the members of every object in byte order:
//   {"state":...,"type":"state","version":N}
//   {"changes":...,"removed":[...],"type":"state_update","version":N}
std::string state_snapshot_message(const nlohmann::json& state, std::uint64_t version);
std::string state_update_message(const nlohmann::json& changes, const std::vector<std::string>& removed,
                                 std::uint64_t version);

}  // namespace ostrel::sockets
