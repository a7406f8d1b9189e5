#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket_session.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto websocket_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds close_timeout{5};
}  // namespace

WebSocket::Impl::Impl(beast::tcp_stream stream)
    : ws_(std::move(stream)), inbox_(ws_.get_executor(), 16), reader_done_(ws_.get_executor()) {}

awaitable<void> WebSocket::Impl::serve(std::shared_ptr<Impl> self,
                                       beast::http::request<beast::http::empty_body> request,
                                       std::shared_ptr<WebSocketHandler> handler) {
  beast::get_lowest_layer(self->ws_).expires_never();
  self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await self->ws_.async_accept(request, websocket_tuple_awaitable);
  if (ec) co_return;

  self->reader_running_ = true;
  self->reader_done_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(self->ws_.get_executor(), read_loop(self), asio::detached);

  try {
    co_await handler->run(WebSocket(self));
  } catch (const std::exception&) {
    // The handler's failure ends the connection like its return.
  }

  if (self->ws_.is_open()) {
    auto code = self->stopping_ ? websocket::close_code::going_away : websocket::close_code::normal;
    asio::steady_timer limit(self->ws_.get_executor(), close_timeout);
    co_await (self->ws_.async_close(code, websocket_tuple_awaitable) ||
              limit.async_wait(websocket_tuple_awaitable));
  }
  self->force_close();
  if (self->reader_running_) co_await self->reader_done_.async_wait(websocket_tuple_awaitable);
}

awaitable<void> WebSocket::Impl::read_loop(std::shared_ptr<Impl> self) {
  while (true) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await self->ws_.async_read(buffer, websocket_tuple_awaitable);
    if (ec) break;
    WebSocketMessage message{!self->ws_.got_text(), beast::buffers_to_string(buffer.data())};
    auto [send_ec] = co_await self->inbox_.async_send(boost::system::error_code{}, std::move(message),
                                                      websocket_tuple_awaitable);
    if (send_ec) break;
  }
  self->inbox_.close();
  self->reader_running_ = false;
  self->reader_done_.cancel();
}

awaitable<std::optional<WebSocketMessage>> WebSocket::Impl::receive() {
  if (stopping_) co_return std::nullopt;
  auto [ec, message] = co_await inbox_.async_receive(websocket_tuple_awaitable);
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

awaitable<Status> WebSocket::Impl::send(WebSocketMessage message) {
  if (stopping_) co_return fail("websocket connection is closing", ErrorKind::cancelled);
  ws_.binary(message.binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data), websocket_tuple_awaitable);
  if (ec) co_return fail(Error::from_error_code(ec).context("send websocket message"));
  co_return Status{};
}

void WebSocket::Impl::stop() {
  stopping_ = true;
  inbox_.close();
}

void WebSocket::Impl::force_close() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

awaitable<std::optional<WebSocketMessage>> WebSocket::receive() { return impl_->receive(); }
awaitable<Status> WebSocket::send(WebSocketMessage message) { return impl_->send(std::move(message)); }
bool WebSocket::stopping() const { return impl_->stopping(); }

}  // namespace ostrel::http
