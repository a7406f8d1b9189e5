// Browser socket sessions: the life of one browser WebSocket on the gateway
// that owns the actor's room.
//
//   auto handler = sockets::browser::session_handler(ticket, registry, dispatcher, gateway_stop);
//   co_return http::Response::upgrade(handler);     // runs serve_session
//
// A session registers the connection in the room, turns its connect, every
// text message and its disconnect into socket events delivered to the actor
// one at a time and in order (through a SocketDispatcher), applies the
// effects that come back, writes what the room queues for the connection,
// answers the room's automatic response itself, and closes the socket with
// the code that says why it ended.
//
// Per connection: the WebSocket's reader task feeds its inbox (a read is
// never cancelled), the registry feeds the outbound queue, and the session
// loop owns the Session and takes its inputs in a fixed priority order:
// stop, authority interval, finished delivery, browser, outbound. Each
// connect or message delivery runs in a task of its own.
//
// Both queues a browser can grow are bounded by bytes: `pending` (messages
// waiting while an event is in flight) and the outbound queue each hold at
// most 64 MiB of message bytes; past a bound the session ends with 1008
// "socket queue limit exceeded".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/socket.hpp"
#include "async/cancel.hpp"
#include "async/task.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "sockets.hpp"
#include "sockets/ticket.hpp"

namespace ostrel::sockets::browser {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// ---- Close codes and reasons ------------------------------------------------------

inline constexpr std::uint16_t connection_limit_code = 1013;
inline constexpr std::string_view connection_limit_reason = "actor connection limit reached";
inline constexpr std::uint16_t gateway_stopping_code = 1012;
inline constexpr std::string_view gateway_stopping_reason = "socket gateway stopping";
inline constexpr std::string_view lease_expired_reason = "socket gateway lease expired";
inline constexpr std::uint16_t handler_failed_code = 4400;
inline constexpr std::string_view handler_failed_reason = "actor socket handler failed";
inline constexpr std::string_view binary_from_browser_reason = "socket messages must be JSON text";
inline constexpr std::string_view binary_from_actor_reason = "actor produced a binary message";
inline constexpr std::uint16_t no_status_code = 1005;
inline constexpr std::uint16_t too_large_code = 1009;
inline constexpr std::string_view too_large_reason = "message exceeds 32 MiB";
inline constexpr std::uint16_t transport_closed_code = 1006;
inline constexpr std::string_view transport_closed_reason = "transport closed";
inline constexpr std::string_view socket_closed_reason = "socket closed";
inline constexpr std::uint16_t queue_limit_code = outbound_overflow_code;
inline constexpr std::string_view queue_limit_reason = outbound_overflow_reason;

// The largest browser message (and frame) a session reads.
inline constexpr std::size_t max_browser_message_bytes = std::size_t{32} << 20;
// The byte bounds of `pending` and of the outbound queue.
inline constexpr std::size_t default_pending_limit = std::size_t{64} << 20;

// The authority interval, the bound on sending the close frame, and the
// bounds on waiting for the last delivery and on the disconnect event.
inline constexpr std::chrono::seconds authority_interval{1};
inline constexpr std::chrono::seconds close_frame_bound{1};
inline constexpr std::chrono::seconds last_delivery_bound{5};
inline constexpr std::chrono::seconds disconnect_bound{5};

// Why a session ends: the close frame sent to the browser and the
// disconnect event given to the actor. `was_clean` only when the browser
// closed with a close frame.
struct CloseReason {
  std::uint16_t code = 0;
  std::string reason;
  bool was_clean = false;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// How a socket is to be closed; `peer_closed` when the browser already sent
// its close frame, so that none is sent to it.
struct SocketClose {
  SocketClose(std::uint16_t code, std::string_view reason) : code(code), reason(reason) {}
  std::uint16_t code = 0;
  std::string reason;
  bool peer_closed = false;
};

// ---- The dispatcher -----------------------------------------------------------------

// How a session's events reach the actor; the gateway's implementation sends
// them to the actor's host. Called from the session's tasks, possibly from
// several threads (never concurrently for one session's events).
class SocketDispatcher {
 public:
  virtual ~SocketDispatcher() = default;
  // An error while the gateway may not act on rooms (its lease is gone or it
  // is stopping). Compares a clock; never waits.
  virtual Status ensure_authority() = 0;
  // The effects the actor's handler returned for the invocation. `ticket`
  // outlives the call.
  virtual awaitable<Result<std::vector<actor::ActorSocketEffect>>> dispatch(
      const SocketTicket& ticket, actor::ActorSocketInvocation invocation) = 0;
  // Told after every successful delivery, with the delivered event.
  virtual void notify(const SocketTicket& ticket, const actor::ActorSocketEvent& event) = 0;
};

// ---- Delivering one event --------------------------------------------------------

// What a delivery needs of its session; copies share the ticket.
struct SessionContext {
  std::shared_ptr<const SocketTicket> ticket;
  std::string connection_id;
  SocketRegistry registry;
  std::shared_ptr<SocketDispatcher> dispatcher;
  async::CancellationToken stop;
};

// Delivers one event and applies the actor's reply: fails with "socket
// gateway stopping" once `stop` fired, with the dispatcher's error when the
// authority check before the dispatch or after the reply fails or the
// dispatch fails, with the validation's first error for invalid effects;
// nothing of a failed reply is applied. A connect is accepted before the
// effects are published unless a `close` or `reject` effect names it. The
// dispatcher is not notified: the closing session delivers the disconnect
// with this, and no notification follows it.
awaitable<Status> deliver(SessionContext context, actor::ActorSocketEvent event);
// The delivery of a session task (a connect or a message): deliver(), then
// the dispatcher notified of the delivered event; true on success, the
// error dropped.
awaitable<bool> apply_reply_effects(SessionContext context, actor::ActorSocketEvent event);

// ---- The session --------------------------------------------------------------------

// One connection's delivery state, owned by its session loop: at most one
// delivery in flight, later browser messages waiting in `pending` in order.
class Session {
 public:
  Session(SessionContext context, boost::asio::any_io_executor executor,
          std::size_t pending_limit = default_pending_limit);

  // Starts the delivery of `event` as a task of its own (its handle kept as
  // in_flight; a handle already there is dropped, its task running on).
  void start(actor::ActorSocketEvent event);
  // Starts a message event at once when nothing is in flight, else queues
  // the message. Never fails or waits: a message that would take `pending`
  // past its byte bound is dropped and marks the session overflowed.
  void enqueue(actor::ActorSocketMessage message);
  // Takes the outcome of the delivery in flight (as its task reported it).
  // True when it succeeded; the oldest pending message, if any, is then
  // started. False when it failed or the task ended abnormally.
  bool finish(const Result<bool>& outcome);

  // The running delivery, a select source; none while idle.
  std::optional<async::TaskHandle<bool>>& in_flight() { return in_flight_; }
  bool overflowed() const { return overflowed_; }
  std::size_t pending_count() const { return pending_.size(); }
  // The message bytes waiting in `pending`.
  std::size_t pending_bytes() const { return pending_bytes_; }
  const SessionContext& context() const { return context_; }

 private:
  SessionContext context_;
  boost::asio::any_io_executor executor_;
  std::size_t pending_limit_;
  std::deque<actor::ActorSocketMessage> pending_;
  std::size_t pending_bytes_ = 0;
  bool overflowed_ = false;
  std::optional<async::TaskHandle<bool>> in_flight_;
};

// ---- Writing and closing ------------------------------------------------------------

// Writes one message to the browser: none when written; otherwise why the
// session must end: 1012 "socket gateway lease expired" when an authority
// check (before the write and every second while it waits) fails, 1012
// "socket gateway stopping" when `stop` fires, 1006 "transport closed" when
// the write fails, and 1008 "socket queue limit exceeded" when `outbound`
// (if given) overflows meanwhile. A write given up is left to the closing.
awaitable<std::optional<CloseReason>> send_guarded(http::WebSocket socket, http::WebSocketMessage message,
                                                   std::shared_ptr<SocketDispatcher> dispatcher,
                                                   async::CancellationToken stop,
                                                   const OutboundReceiver* outbound = nullptr);

// The closing handshake with a 1 s bound: with `peer_closed` nothing is sent
// (the browser's close frame was answered when it was read) and the result
// is true; otherwise the close frame is sent (1005: without a payload) and
// the browser's answered close frame makes it true.
awaitable<bool> close_handshake(http::WebSocket socket, SocketClose close);
// Writes a close frame with `code` and `reason`, within 1 s; whether the
// closing handshake completed.
awaitable<bool> send_close_frame(http::WebSocket socket, std::uint16_t code, std::string reason);
// Closes the socket for `reason`: without a close frame for 1006 (the
// transport is cut), else with the close frame of its code and reason.
awaitable<void> close_socket(http::WebSocket socket, CloseReason reason);

// ---- Serving a connection -------------------------------------------------------

struct SessionLimits {
  std::size_t pending_bytes = default_pending_limit;
  std::size_t outbound_bytes = default_outbound_limit;
};

// Runs the session of an accepted browser WebSocket to its end: registers
// the connection in the room of `ticket.actor`, delivers its events, and
// closes as the reason for its end says. `stop` is the gateway's stop signal;
// the server asking the socket to end counts as it. Never fails.
awaitable<void> serve_session(http::WebSocket socket, SocketTicket ticket, SocketRegistry registry,
                              std::shared_ptr<SocketDispatcher> dispatcher, async::CancellationToken stop,
                              SessionLimits limits = {});

// A WebSocket handler running serve_session, reading browser messages of up
// to 32 MiB.
std::shared_ptr<http::WebSocketHandler> session_handler(SocketTicket ticket, SocketRegistry registry,
                                                        std::shared_ptr<SocketDispatcher> dispatcher,
                                                        async::CancellationToken stop,
                                                        SessionLimits limits = {});

}  // namespace ostrel::sockets::browser
