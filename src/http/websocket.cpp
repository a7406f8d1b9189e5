/*
 * Runs one upgraded connection from the server's side: serve() answers the upgrade, spawns
 * read_loop() beside the handler, and closes the connection once the handler is done. Messages
 * travel from the socket through read_loop() into a one-slot channel that receive() empties, while
 * sends go straight to the stream. How the peer's stream ended is kept in end_, from which serve()
 * picks its close code and close() its result. Flags and timers are shared without a lock, so all
 * of it has to run on the connection's executor. Once the reader was started, serve() waits for it
 * before it returns.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "async/select.hpp"
#include "async/time.hpp"
#include "http/websocket_session.hpp"
#include "http/websocket_stream_impl.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {
// Errors arrive as values: a cancelled timer wait is the normal wake-up here and must not throw.
constexpr auto websocket_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds close_timeout{5};
// The close code a reader end without a status is reported with.
constexpr std::uint16_t websocket_no_status_code = 1005;

// How a failed read ended the peer's stream.
WebSocketEnd websocket_end_of(const boost::system::error_code& ec, const WebSocketCloseReason& reason) {
  // Tested before the next line, which would report a stream that ended without a close frame as a
  // transport failure.
  if (ec == asio::error::eof) return {WebSocketEnd::Kind::ended, 0, {}};
  if (!websocket_closed(ec)) return {WebSocketEnd::Kind::transport, 0, {}};
  // A close frame without a payload leaves code 0, reported as 1005; a frame with 1000 and "bye"
  // gives closed, 1000, "bye".
  if (reason.code == websocket_close_none) {
    return {WebSocketEnd::Kind::closed_without_status, websocket_no_status_code, {}};
  }
  return {WebSocketEnd::Kind::closed, reason.code, reason.reason};
}
}  // namespace

// Both timers serve as events: they expire at the end of time, so a wait on them ends by cancel().
// A cancel wakes only waits already pending, hence the flag or value tested before each wait.
WebSocket::Impl::Impl(beast::tcp_stream stream)
    : ws_(upgraded_websocket(std::move(stream))),
      reader_done_(ws_.get_executor(), asio::steady_timer::time_point::max()),
      end_known_(ws_.get_executor(), asio::steady_timer::time_point::max()) {
  // One slot: the reader takes the next message only once the last one was
  // taken, so the peer's unread input stays in the socket.
  auto [tx, rx] = async::channel<WebSocketInput>(1);
  inbox_tx_ = std::move(tx);
  inbox_rx_ = std::move(rx);
  // Control frames get their own channel, so they never take the single message slot.
  auto [ctx, crx] = async::channel<WebSocketMessage>(websocket_control_backlog);
  controls_tx_ = std::move(ctx);
  controls_rx_ = std::move(crx);
}

awaitable<void> WebSocket::Impl::serve(std::shared_ptr<Impl> self,
                                       beast::http::request<beast::http::empty_body> request,
                                       std::shared_ptr<WebSocketHandler> handler) {
  const WebSocketOptions options = handler->options();
  self->ws_.expires_never();
  self->ws_.suggested_timeouts(/*server=*/true);
  // The reader counts message sizes itself (see read_loop).
  self->ws_.read_message_max(0);
  self->ws_.write_buffer_bytes(websocket_buffer_bytes);
  if (options.report_control_frames) {
    // Called inside the reader's reads, on the connection's executor; a
    // control frame that finds the backlog full is dropped.
    std::weak_ptr<Impl> weak = self;
    // The callback is stored in ws_, a member of Impl, so a shared pointer here would keep the
    // connection alive forever. The payload is copied because the view ends with the call. Close
    // frames are left out: they end the read and arrive as the reader's end.
    self->ws_.control_callback([weak](WebSocketStream::Frame kind, std::string_view payload) {
      auto impl = weak.lock();
      if (!impl || kind == WebSocketStream::Frame::close) return;
      WebSocketMessage control{false, std::string(payload),
                               kind == WebSocketStream::Frame::ping ? WebSocketMessage::Control::ping
                                                                    : WebSocketMessage::Control::pong};
      (void)impl->controls_tx_.try_send(std::move(control));
    });
  }
  const boost::system::error_code ec = co_await accept_upgrade(self->ws_, std::move(request));
  if (ec) co_return;

  // Set before the spawn, so that the reader's own reset to false is the later write even if it
  // ends at once.
  self->reader_running_ = true;
  asio::co_spawn(self->ws_.get_executor(), read_loop(self, options.max_message_bytes), asio::detached);

  try {
    co_await handler->run(WebSocket(self));
  } catch (const std::exception&) {
    // The handler's failure ends the connection like its return.
  }

  // Code 1009 wins over 1001, which wins over 1000: a connection both stopping and over the size
  // limit closes with 1009.
  if (!self->closed_by_handler_ && self->ws_.is_open()) {
    WebSocketCloseReason reason{self->stopping_ ? websocket_close_going_away : websocket_close_normal, {}};
    if (self->end_ && self->end_->kind == WebSocketEnd::Kind::too_large)
      reason = {websocket_close_too_big, {}};
    asio::steady_timer limit(self->ws_.get_executor(), close_timeout);
    // Neither side throws on error, so whichever finishes first cancels the other, and a silent
    // peer costs at most five seconds.
    co_await (self->ws_.close(std::move(reason)) || limit.async_wait(websocket_tuple_awaitable));
  }
  // Ends a read the reader may still be waiting in; without it the wait below could last.
  self->force_close();
  // Nobody reads any more: a reader waiting to hand on an item gives up.
  self->inbox_rx_.close();
  if (self->reader_running_) co_await self->reader_done_.async_wait(websocket_tuple_awaitable);
}

awaitable<void> WebSocket::Impl::read_loop(std::shared_ptr<Impl> self, std::size_t max_message_bytes) {
  std::array<char, websocket_buffer_bytes> chunk;
  std::string message;
  WebSocketEnd end;
  bool handed_on = true;
  while (true) {
    auto [ec, n] = co_await self->ws_.read_some(asio::buffer(chunk));
    if (ec) {
      end = websocket_end_of(ec, self->ws_.reason());
      break;
    }
    // message never exceeds the limit, so the subtraction can't wrap. With a limit of 1000 and 900
    // bytes held, 100 more fit and 101 end the loop before they are stored.
    if (n > max_message_bytes - message.size()) {
      end = {WebSocketEnd::Kind::too_large, 0, {}};
      break;
    }
    message.append(chunk.data(), n);
    if (!self->ws_.is_message_done()) continue;
    WebSocketMessage done{!self->ws_.got_text(), std::move(message)};
    // A moved-from string has unspecified contents, and the size check needs it empty.
    message.clear();
    if (!co_await self->inbox_tx_.send(WebSocketInput(std::move(done)))) {
      handed_on = false;  // nobody reads any more
      break;
    }
  }
  // Recorded before the send below, which may wait for a free slot while close() is waiting for
  // this very result.
  self->reader_ended(end);
  message = std::string();
  if (handed_on) (void)co_await self->inbox_tx_.send(WebSocketInput(std::move(end)));
  self->inbox_tx_ = async::Sender<WebSocketInput>();
  self->controls_tx_ = async::Sender<WebSocketMessage>();
  // Nothing suspends between these two lines, so serve() either sees false or is already waiting
  // and gets woken.
  self->reader_running_ = false;
  self->reader_done_.cancel();
}

void WebSocket::Impl::reader_ended(const WebSocketEnd& end) {
  end_ = end;
  end_known_.cancel();
}

// Yields nothing for a stop, a closed channel and the peer's end alike; a handler that needs to
// know which reads inbox() itself.
awaitable<std::optional<WebSocketMessage>> WebSocket::Impl::receive() {
  if (stopping_) co_return std::nullopt;
  auto event = co_await async::select(stop_, inbox_rx_);
  if (event.index() == 0) co_return std::nullopt;
  std::optional<WebSocketInput>& input = std::get<1>(event);
  if (!input) co_return std::nullopt;
  if (auto* message = std::get_if<WebSocketMessage>(&*input)) co_return std::move(*message);
  co_return std::nullopt;
}

awaitable<Status> WebSocket::Impl::send(WebSocketMessage message) {
  if (stopping_) co_return fail("websocket connection is closing", ErrorKind::cancelled);
  if (message.control != WebSocketMessage::Control::none) {
    if (message.data.size() > WebSocketStream::max_control_payload)
      co_return fail("a control frame carries at most 125 bytes");
    const boost::system::error_code ec = message.control == WebSocketMessage::Control::ping
                                             ? co_await ws_.ping(std::move(message.data))
                                             : co_await ws_.pong(std::move(message.data));
    if (ec) co_return fail(Error::from_error_code(ec).context("send websocket control frame"));
    co_return Status{};
  }
  // The kind is a setting of the stream, not of the write, so it is set right before it. message
  // lives in this coroutine's frame, which keeps the buffer valid until the write is done.
  ws_.binary(message.binary);
  const boost::system::error_code ec = co_await ws_.write(asio::buffer(message.data));
  if (ec) co_return fail(Error::from_error_code(ec).context("send websocket message"));
  co_return Status{};
}

awaitable<bool> WebSocket::Impl::close(std::uint16_t code, std::string reason,
                                       std::chrono::steady_clock::duration limit) {
  // Set first, so serve() doesn't try a second close even when this one fails.
  closed_by_handler_ = true;
  auto peer_closed = [this] {
    return end_ && (end_->kind == WebSocketEnd::Kind::closed ||
                    end_->kind == WebSocketEnd::Kind::closed_without_status);
  };
  if (peer_closed()) co_return true;  // the reader's read already answered it
  if (!ws_.is_open()) co_return false;
  WebSocketCloseReason frame;  // code 1005: no payload
  // 1005 may not be sent in a frame, so it leaves code 0 and any reason text is dropped. A reason
  // over 123 bytes throws here.
  if (code != websocket_no_status_code) frame = websocket_close_reason(code, reason);

  // At the limit the transport is cut, which ends the close with an error.
  async::Timer bound(ws_.get_executor(), limit);
  std::weak_ptr<Impl> weak = weak_from_this();
  // The callback can run after the connection is gone, hence the weak pointer; a cancelled timer
  // passes an error and cuts nothing.
  bound.async_wait([weak](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->force_close();
  });
  const boost::system::error_code ec = co_await ws_.close(std::move(frame));
  bound.cancel();
  if (!ec) co_return true;
  // The reader's own read may have taken the peer's close frame, ending
  // this close as aborted; its end is recorded at once after that read.
  if (reader_running_ && !end_) co_await end_known_.async_wait(websocket_tuple_awaitable);
  co_return peer_closed();
}

// Sends no close frame, and the flag keeps serve() from sending one.
void WebSocket::Impl::drop() {
  closed_by_handler_ = true;
  force_close();
}

// The flag answers later calls, the token wakes a pending receive(). The socket stays open until
// the handler returns and serve() closes it.
void WebSocket::Impl::stop() {
  stopping_ = true;
  stop_.cancel();
}

void WebSocket::Impl::force_close() { ws_.close_transport(); }

awaitable<std::optional<WebSocketMessage>> WebSocket::receive() { return impl_->receive(); }
const async::Receiver<WebSocketInput>& WebSocket::inbox() const { return impl_->inbox(); }
const async::Receiver<WebSocketMessage>& WebSocket::controls() const { return impl_->controls(); }
awaitable<Status> WebSocket::send(WebSocketMessage message) { return impl_->send(std::move(message)); }
bool WebSocket::stopping() const { return impl_->stopping(); }
const async::CancellationToken& WebSocket::stop_signal() const { return impl_->stop_signal(); }
awaitable<bool> WebSocket::close(std::uint16_t code, std::string reason,
                                 std::chrono::steady_clock::duration limit) {
  return impl_->close(code, std::move(reason), limit);
}
void WebSocket::drop() { impl_->drop(); }

}  // namespace ostrel::http
