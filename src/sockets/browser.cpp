/*
 * Carries one browser WebSocket from its registration in the room to the disconnect event given to
 * the actor. Browser text goes through the session loop into Session, which hands one event at a
 * time to a delivery task; that task dispatches it to the actor and publishes the returned effects
 * to the registry. What the room queues for the connection comes back through the outbound
 * receiver and is written under guard. Session state is touched only by the loop, while delivery
 * tasks work on their own copies of the context. Teardown runs in a set order: close, unregister,
 * wait for the running delivery, then disconnect.
 */
#include "sockets/browser.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/interval.hpp"
#include "async/select.hpp"
#include "async/timeout.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sockets::browser {

namespace asio = boost::asio;

// ---- Delivering one event --------------------------------------------------------

namespace {

// Whether a connect reply closes or rejects the new connection.
bool browser_reply_refuses(const std::vector<actor::ActorSocketEffect>& effects,
                           std::string_view connection_id) {
  for (const auto& effect : effects) {
    if (const auto* close = std::get_if<actor::ActorSocketEffect::Close>(&effect.value)) {
      // Effects aimed at other connections do not count: if the connect of "b" is answered by
      // closing "a", "b" is still accepted.
      if (close->connection_id == connection_id) return true;
    } else if (const auto* reject = std::get_if<actor::ActorSocketEffect::Reject>(&effect.value)) {
      if (reject->connection_id == connection_id) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The delivery itself; the event as it was delivered (a disconnect with the
// connection's last record).
awaitable<Result<actor::ActorSocketEvent>> deliver_to_actor(SessionContext context, actor::ActorSocketEvent event) {
  // Looked at once, before anything is sent. After a stop the closing disconnect also ends here,
  // without being dispatched.
  if (context.stop.is_cancelled()) co_return fail(std::string(gateway_stopping_reason));
  CO_TRY_VOID(context.dispatcher->ensure_authority());
  const actor::ActorKey& actor = context.ticket->actor;
  // `event` is moved from here on; the registry's version in `prepared` is used for the dispatch,
  // the connect test and the return value.
  EventConnections prepared = context.registry.event_connections(actor, std::move(event));
  const bool connect = std::holds_alternative<actor::ActorSocketEvent::Connect>(prepared.event.value);
  // The event is copied into the invocation because the caller gets it back at the end, whereas
  // the connections are not needed again and are moved.
  actor::ActorSocketInvocation invocation{sys::random_uuid_text(), actor, prepared.event,
                                          std::move(prepared.connections)};
  CO_TRY(auto effects, co_await context.dispatcher->dispatch(*context.ticket, std::move(invocation)));
  // Waiting for the actor can outlast the lease, so authority is checked again; if it is gone, the
  // reply is thrown away before it touches the registry.
  CO_TRY_VOID(context.dispatcher->ensure_authority());
  // Must come before both accept and publish, so that an invalid reply changes nothing in the
  // room.
  CO_TRY_VOID(actor::validate_socket_effects(effects));
  // The refusal has to be read here, since publishing moves `effects` away.
  if (connect && !browser_reply_refuses(effects, context.connection_id)) {
    context.registry.accept(actor, context.connection_id);
  }
  context.registry.publish(actor, std::move(effects));
  co_return std::move(prepared.event);
}

}  // namespace

awaitable<Status> deliver(SessionContext context, actor::ActorSocketEvent event) {
  CO_TRY_VOID(co_await deliver_to_actor(std::move(context), std::move(event)));
  co_return Status{};
}

awaitable<bool> apply_reply_effects(SessionContext context, actor::ActorSocketEvent event) {
  // Dispatcher and ticket are copied out first because `context` is moved into the delivery, and
  // both are needed for the notification after it.
  const std::shared_ptr<SocketDispatcher> dispatcher = context.dispatcher;
  const std::shared_ptr<const SocketTicket> ticket = context.ticket;
  Result<actor::ActorSocketEvent> delivered = co_await deliver_to_actor(std::move(context), std::move(event));
  // False travels through the task's outcome to Session::finish, which makes the loop end the
  // session with 4400.
  if (!delivered) co_return false;
  dispatcher->notify(*ticket, *delivered);
  co_return true;
}

// ---- The session --------------------------------------------------------------------

Session::Session(SessionContext context, asio::any_io_executor executor, std::size_t pending_limit)
    : context_(std::move(context)), executor_(std::move(executor)), pending_limit_(pending_limit) {}

void Session::start(actor::ActorSocketEvent event) {
  // The task gets a copy of the context and no reference to the Session, so it can keep running
  // after the Session has gone.
  in_flight_ = async::spawn(executor_, apply_reply_effects(context_, std::move(event)));
}

void Session::enqueue(actor::ActorSocketMessage message) {
  // The handle stays set until finish() takes the outcome, even if the task is already done. A
  // message arriving in that gap is therefore queued and cannot overtake older ones.
  if (!in_flight_) {
    start({actor::ActorSocketEvent::Message{context_.connection_id, std::move(message)}});
    return;
  }
  // Written as a subtraction so that no sum can wrap; it cannot go below zero because
  // pending_bytes_ never exceeds the limit. With a limit of 100 and 60 bytes waiting, a message of
  // 40 still fits, while one of 41 is dropped and sets the flag.
  if (message.data.size() > pending_limit_ - pending_bytes_) {
    overflowed_ = true;
    return;
  }
  // The size must be added before the move on the next line empties the message.
  pending_bytes_ += message.data.size();
  pending_.push_back(std::move(message));
}

bool Session::finish(const Result<bool>& outcome) {
  // Cleared before anything is started, so that the session is idle if no message waits. `outcome`
  // belongs to the caller's select result and is not affected.
  in_flight_.reset();
  // The outer result says whether the task ended normally, the inner bool whether the delivery
  // succeeded. On either failure the waiting messages stay unsent, as the loop then ends.
  if (!outcome || !*outcome) return false;
  if (!pending_.empty()) {
    actor::ActorSocketMessage next = std::move(pending_.front());
    pending_.pop_front();
    // Taken off while `next` still holds its data, which keeps pending_bytes_ equal to the sum of
    // the queued sizes.
    pending_bytes_ -= next.data.size();
    start({actor::ActorSocketEvent::Message{context_.connection_id, std::move(next)}});
  }
  return true;
}

// ---- Writing and closing ------------------------------------------------------------

namespace {

CloseReason browser_close(std::uint16_t code, std::string_view reason, bool was_clean = false) {
  return {code, std::string(reason), was_clean};
}

// The write as a task of its own, holding its socket.
awaitable<Status> browser_write(http::WebSocket socket, http::WebSocketMessage message) {
  co_return co_await socket.send(std::move(message));
}

}  // namespace

// Runs the write as a separate task and races it against stop, authority ticks and overflow. The
// session loop is suspended meanwhile and takes none of its own inputs, so a browser that reads
// slowly would otherwise hold off a stop or an expired lease.
awaitable<std::optional<CloseReason>> send_guarded(http::WebSocket socket, http::WebSocketMessage message,
                                                   std::shared_ptr<SocketDispatcher> dispatcher,
                                                   async::CancellationToken stop,
                                                   const OutboundReceiver* outbound) {
  const CloseReason lease_expired = browser_close(gateway_stopping_code, lease_expired_reason);
  // Checked before the write is spawned, so that no byte is handed to the socket without
  // authority.
  if (!dispatcher->ensure_authority()) co_return lease_expired;
  auto executor = co_await asio::this_coro::executor;
  async::Interval ticks(executor, authority_interval, async::MissedTicks::skip);
  async::TaskHandle<Status> write = async::spawn(executor, browser_write(socket, std::move(message)));
  // Left empty when no receiver is given; the select then has no overflow source, and the other
  // indexes keep their meaning.
  std::optional<OutboundReceiver::Overflow> overflow;
  if (outbound) overflow.emplace(*outbound);
  for (;;) {
    // The index follows the argument order: 0 stop, 1 tick, 2 write finished, 3 overflow. Only a
    // tick with valid authority goes round the loop again, still waiting for the same write.
    auto event = co_await async::select(stop, ticks, write, async::when(overflow));
    switch (event.index()) {
      case 0:
        co_return browser_close(gateway_stopping_code, gateway_stopping_reason);
      case 1:
        if (!dispatcher->ensure_authority()) co_return lease_expired;
        break;
      case 2: {
        const Result<Status>& written = std::get<2>(event);
        // The outer result covers the task and the inner status the send itself; both kinds of
        // failure are reported as 1006.
        if (!written || !*written) co_return browser_close(transport_closed_code, transport_closed_reason);
        co_return std::nullopt;
      }
      default:
        co_return browser_close(queue_limit_code, queue_limit_reason);
    }
  }
}

awaitable<bool> close_handshake(http::WebSocket socket, SocketClose close) {
  // The socket knows whether the browser's close frame was read (and
  // answered); with peer_closed it sends nothing either way.
  co_return co_await socket.close(close.code, std::move(close.reason), close_frame_bound);
}

awaitable<bool> send_close_frame(http::WebSocket socket, std::uint16_t code, std::string reason) {
  co_return co_await close_handshake(std::move(socket), SocketClose(code, reason));
}

awaitable<void> close_socket(http::WebSocket socket, CloseReason reason) {
  // 1006 is reserved by the WebSocket protocol for local use and must not appear in a close frame,
  // so the transport is cut instead.
  if (reason.code == transport_closed_code) {
    socket.drop();
    co_return;
  }
  SocketClose close(reason.code, reason.reason);
  // A clean end means the browser's close frame has arrived, which is what peer_closed stands for.
  close.peer_closed = reason.was_clean;
  (void)co_await close_handshake(std::move(socket), std::move(close));
}

// ---- Serving a connection -------------------------------------------------------

namespace {

// What the browser's input means for the session: nothing (go on), or its end.
struct BrowserSessionLoop {
  // These references point into the frame of serve_session, which awaits run() and so outlives
  // this object.
  http::WebSocket& socket;
  Session& session;
  const OutboundReceiver& outbound;

  const SessionContext& context() const { return session.context(); }

  // Passing the receiver lets a room that queues faster than the browser reads end the session
  // during the write, not only after it.
  awaitable<std::optional<CloseReason>> write_text(std::string text) {
    return send_guarded(socket, http::WebSocketMessage{false, std::move(text)}, context().dispatcher,
                        context().stop, &outbound);
  }

  awaitable<std::optional<CloseReason>> from_browser(std::optional<http::WebSocketInput> input) {
    // An inbox with nothing more to give counts as a lost transport.
    if (!input) co_return browser_close(transport_closed_code, transport_closed_reason);
    if (auto* message = std::get_if<http::WebSocketMessage>(&*input)) {
      if (message->binary) co_return browser_close(handler_failed_code, binary_from_browser_reason);
      // Tried before queueing, so a matching message never reaches the actor and is answered even
      // while a delivery is in flight.
      if (auto response = context().registry.auto_response(context().ticket->actor, message->data)) {
        co_return co_await write_text(std::move(*response));
      }
      session.enqueue(actor::ActorSocketMessage::text(std::move(message->data)));
      // enqueue() reports nothing itself, so its flag is read right after each call.
      if (session.overflowed()) co_return browser_close(queue_limit_code, queue_limit_reason);
      co_return std::nullopt;
    }
    const auto& end = std::get<http::WebSocketEnd>(*input);
    switch (end.kind) {
      case http::WebSocketEnd::Kind::closed:
        // Code and reason are the browser's own and are passed on unchanged to the disconnect
        // event.
        co_return browser_close(end.code, end.reason, true);
      case http::WebSocketEnd::Kind::closed_without_status:
        // 1005 means a close frame that carried no status. It is still a clean end, with an empty
        // reason.
        co_return browser_close(no_status_code, "", true);
      case http::WebSocketEnd::Kind::too_large:
        // Not clean: the browser has not closed, so a close frame with 1009 is sent to it.
        co_return browser_close(too_large_code, too_large_reason);
      case http::WebSocketEnd::Kind::transport:
      case http::WebSocketEnd::Kind::ended:
        break;
    }
    co_return browser_close(transport_closed_code, transport_closed_reason);
  }

  awaitable<std::optional<CloseReason>> from_room(std::optional<SocketOutbound> item) {
    // The queue has ended without a close item. The code is 1006, so the socket is dropped without
    // a frame, but the reason text differs from that of a failed transport.
    if (!item) co_return browser_close(transport_closed_code, socket_closed_reason);
    if (auto* message = std::get_if<SocketOutbound::Message>(&item->value)) {
      // Binary data from the actor ends the session with 4400 and is not converted or skipped.
      if (message->message->kind == actor::ActorSocketMessage::Kind::binary) {
        co_return browser_close(handler_failed_code, binary_from_actor_reason);
      }
      co_return co_await write_text(message->message->data);
    }
    if (auto* json = std::get_if<SocketOutbound::Json>(&item->value))
      co_return co_await write_text(*json->text);
    const auto& close = std::get<SocketOutbound::Close>(item->value);
    // The room chooses code and reason here. was_clean stays false, so the browser is sent a close
    // frame with them.
    co_return browser_close(close.code, close.reason);
  }

  // The main loop: its inputs in fixed priority order until one ends it.
  awaitable<CloseReason> run() {
    auto executor = co_await asio::this_coro::executor;
    async::Interval authority(executor, authority_interval, async::MissedTicks::skip);
    for (;;) {
      // Stop and authority come first so that steady traffic cannot hold them off. A finished
      // delivery precedes the inbox: finish() then releases the bytes of the oldest waiting
      // message before a new one is measured against the limit.
      auto event = co_await async::select(context().stop, authority, async::when(session.in_flight()),
                                          socket.inbox(), outbound);
      std::optional<CloseReason> ended;
      switch (event.index()) {
        case 0:
          co_return browser_close(gateway_stopping_code, gateway_stopping_reason);
        case 1:
          if (!context().dispatcher->ensure_authority()) {
            co_return browser_close(gateway_stopping_code, lease_expired_reason);
          }
          break;
        case 2:
          // On success this may already have started the next waiting message, which becomes the
          // in-flight source of the next round.
          if (!session.finish(std::get<2>(event)))
            co_return browser_close(handler_failed_code, handler_failed_reason);
          break;
        case 3:
          ended = co_await from_browser(std::move(std::get<3>(event)));
          break;
        default:
          ended = co_await from_room(std::move(std::get<4>(event)));
          break;
      }
      // An empty value means the input was handled and the session goes on.
      if (ended) co_return std::move(*ended);
    }
  }
};

// Holds what a session needs until the upgraded socket arrives, then starts serve_session with it.
class BrowserSessionHandler final : public http::WebSocketHandler {
 public:
  BrowserSessionHandler(SocketTicket ticket, SocketRegistry registry,
                        std::shared_ptr<SocketDispatcher> dispatcher, async::CancellationToken stop,
                        SessionLimits limits)
      : ticket_(std::move(ticket)),
        registry_(std::move(registry)),
        dispatcher_(std::move(dispatcher)),
        stop_(std::move(stop)),
        limits_(limits) {}

  http::WebSocketOptions options() const override { return {.max_message_bytes = max_browser_message_bytes}; }

  awaitable<void> run(http::WebSocket socket) override {
    // The members are passed by value, so the session works on copies and does not refer back to
    // this handler.
    return serve_session(std::move(socket), ticket_, registry_, dispatcher_, stop_, limits_);
  }

 private:
  SocketTicket ticket_;
  SocketRegistry registry_;
  std::shared_ptr<SocketDispatcher> dispatcher_;
  async::CancellationToken stop_;
  SessionLimits limits_;
};

}  // namespace

awaitable<void> serve_session(http::WebSocket socket, SocketTicket ticket, SocketRegistry registry,
                              std::shared_ptr<SocketDispatcher> dispatcher, async::CancellationToken stop,
                              SessionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  // The server asking the socket to end stops the session as the gateway's
  // stop signal does.
  async::CancellationToken session_stop = stop.child();
  // Cancels the child token, not `stop`, which is the gateway's own signal.
  async::CancelCallback server_stopping =
      socket.stop_signal().on_cancel([session_stop] { session_stop.cancel(); });

  auto shared_ticket = std::make_shared<const SocketTicket>(std::move(ticket));
  // Refers into the shared ticket, which this frame keeps alive to the end; the parameter `ticket`
  // has been moved from.
  const actor::ActorKey& actor = shared_ticket->actor;
  actor::ActorSocketConnection connection{sys::random_uuid_text(), shared_ticket->metadata, {}};
  SessionContext context{shared_ticket, connection.id, registry, dispatcher, session_stop};
  // The sending half goes to the registry, and the receiving half stays here for the loop.
  auto [outbound_tx, outbound] = outbound_queue(limits.outbound_bytes);

  // `connection` is copied, as the connect event and possibly the disconnect still need it. When
  // the room refuses, the browser gets 1013 and the actor sees neither a connect nor a disconnect.
  if (!registry.register_(actor, connection, std::move(outbound_tx))) {
    co_await close_socket(socket, browser_close(connection_limit_code, connection_limit_reason));
    co_return;
  }
  Session session(context, executor, limits.pending_bytes);
  // Started before the loop reads any input, so messages arriving early wait behind the connect.
  session.start({actor::ActorSocketEvent::Connect{connection}});

  BrowserSessionLoop loop{socket, session, outbound};
  CloseReason reason = co_await loop.run();

  co_await close_socket(socket, reason);
  // Yields the connection's last record for the disconnect event; if there is none, the record
  // made at the start is used.
  std::optional<actor::ActorSocketConnection> removed = registry.unregister(actor, connection.id);
  outbound.close();
  // Lets the last delivery finish so that the disconnect normally follows it. After 5 s the
  // disconnect is attempted anyway. Messages still pending are not delivered, because finish() is
  // no longer called.
  if (session.in_flight()) {
    (void)co_await async::with_timeout(last_delivery_bound, session.in_flight()->join());
  }
  // A named event: g++ 12 destroys braced temporaries of a co_await twice.
  // Its outcome is ignored, and the dispatcher is not told of it.
  actor::ActorSocketEvent disconnect{actor::ActorSocketEvent::Disconnect{
      removed ? std::move(*removed) : std::move(connection), reason.code, reason.reason, reason.was_clean}};
  (void)co_await async::with_timeout(disconnect_bound, deliver(context, std::move(disconnect)));
}

std::shared_ptr<http::WebSocketHandler> session_handler(SocketTicket ticket, SocketRegistry registry,
                                                        std::shared_ptr<SocketDispatcher> dispatcher,
                                                        async::CancellationToken stop, SessionLimits limits) {
  return std::make_shared<BrowserSessionHandler>(std::move(ticket), std::move(registry),
                                                 std::move(dispatcher), std::move(stop), limits);
}

}  // namespace ostrel::sockets::browser
