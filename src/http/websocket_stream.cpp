/*
 * Performs each WebSocket operation by awaiting the matching Beast call in a small coroutine that
 * hands the error code back as a value. The public methods take either the WebSocket stream or the
 * transport under it from impl_ and pass it on by reference, so the object behind impl_ must live
 * until the operation is done. A client connects, does the TLS handshake if it uses TLS, and then
 * the WebSocket handshake; a server starts with one of the accepts. Messages, control frames and
 * the close come after that.
 */
#include "http/websocket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/transport.hpp"
#include "http/websocket_stream_impl.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The header repeats these numbers so that it needn't include Beast; a mismatch stops the build
// instead of putting a wrong code on the wire.
static_assert(WebSocketStream::max_control_payload == websocket::ping_data::static_capacity);
static_assert(websocket_close_none == websocket::close_code::none);
static_assert(websocket_close_normal == websocket::close_code::normal);
static_assert(websocket_close_going_away == websocket::close_code::going_away);
static_assert(websocket_close_too_big == websocket::close_code::too_big);

// Defined here to keep Beast's stream type out of the header. The next layer is the Transport; its
// TCP stream lies one step further, behind tcp().
struct WebSocketStream::Impl {
  explicit Impl(Transport transport) : ws(std::move(transport)) {}

  Transport& transport() { return ws.next_layer(); }

  websocket::stream<Transport> ws;
};

namespace {

constexpr auto ws_stream_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> ws_connect_one(beast::tcp_stream& tcp, asio::ip::tcp::endpoint endpoint) {
  auto [ec] = co_await tcp.async_connect(endpoint, ws_stream_tuple);
  co_return ec;
}

// Tries the endpoints in turn until one connects; which one it was is dropped.
asio::awaitable<error_code> ws_connect_any(beast::tcp_stream& tcp,
                                           asio::ip::tcp::resolver::results_type endpoints) {
  auto [ec, endpoint] = co_await tcp.async_connect(endpoints, ws_stream_tuple);
  co_return ec;
}

using Ws = websocket::stream<Transport>;

asio::awaitable<error_code> ws_accept(Ws& ws) {
  auto [ec] = co_await ws.async_accept(ws_stream_tuple);
  co_return ec;
}

// For a request that the HTTP side has read already, where ws_accept() reads it from the stream.
// Taken by value, it stays in the coroutine's frame until it is answered.
asio::awaitable<error_code> ws_accept_upgrade(Ws& ws, beast::http::request<beast::http::empty_body> request) {
  auto [ec] = co_await ws.async_accept(request, ws_stream_tuple);
  co_return ec;
}

// An awaitable does nothing until it is awaited, so the strings are taken by value: references
// could dangle by then.
asio::awaitable<error_code> ws_handshake(Ws& ws, std::string host, std::string target) {
  auto [ec] = co_await ws.async_handshake(host, target, ws_stream_tuple);
  co_return ec;
}

// The answer is filled in even when the handshake fails, so a refusal such as a 403 reaches the
// caller with its status and body. The pointer must stay valid until the coroutine ends.
asio::awaitable<error_code> ws_handshake_answer(Ws& ws, WebSocketStream::HandshakeAnswer* answer,
                                                std::string host, std::string target) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, target, ws_stream_tuple);
  answer->status = static_cast<int>(response.result_int());
  answer->body = response.body();
  co_return ec;
}

// May deliver only a part of a message; is_message_done() tells whether it was the last one.
asio::awaitable<std::pair<error_code, std::size_t>> ws_read_some(Ws& ws, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await ws.async_read_some(buffer, ws_stream_tuple);
  co_return std::pair{ec, n};
}

// Collects the whole message before returning, so its memory use is bounded by read_message_max().
// After an error the string holds whatever had arrived.
asio::awaitable<std::pair<error_code, std::string>> ws_read(Ws& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, ws_stream_tuple);
  co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
}

// The bytes are not copied here, so the caller keeps them alive until this completes. The count is
// dropped, since a write without an error sent everything.
asio::awaitable<error_code> ws_write(Ws& ws, asio::const_buffer data) {
  auto [ec, n] = co_await ws.async_write(data, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_ping(Ws& ws, std::string payload) {
  // ping_data has a fixed capacity: a payload of 126 bytes throws here instead of giving an error
  // code, so the length is to be checked beforehand.
  const websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await ws.async_ping(data, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_pong(Ws& ws, std::string payload) {
  const websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await ws.async_pong(data, ws_stream_tuple);
  co_return ec;
}

// Completes once the peer's close frame has arrived and the connection is torn down, so a silent
// peer can hold it until a timeout or a closed socket. Code 0 sends an empty frame.
asio::awaitable<error_code> ws_close(Ws& ws, WebSocketCloseReason reason) {
  const websocket::close_reason frame(static_cast<websocket::close_code>(reason.code), reason.reason);
  auto [ec] = co_await ws.async_close(frame, ws_stream_tuple);
  co_return ec;
}

}  // namespace

// Goes through Beast's type for its length check: a reason of 124 bytes throws here, before a
// close has begun. The result owns its text, so the view may end after the call.
WebSocketCloseReason websocket_close_reason(std::uint16_t code, std::string_view reason) {
  const websocket::close_reason checked(static_cast<websocket::close_code>(code), reason);
  return {checked.code, std::string(checked.reason.data(), checked.reason.size())};
}

bool websocket_closed(const error_code& ec) { return ec == websocket::error::closed; }

WebSocketStream::WebSocketStream(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(Transport::plain(beast::tcp_stream(executor)))) {}

WebSocketStream::WebSocketStream(asio::any_io_executor executor, asio::ssl::context& tls)
    : impl_(std::make_unique<Impl>(Transport::tls(executor, tls))) {}

WebSocketStream::WebSocketStream(asio::ip::tcp::socket socket)
    : impl_(std::make_unique<Impl>(Transport::plain(beast::tcp_stream(std::move(socket))))) {}

WebSocketStream::WebSocketStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting Impl needs its full type. A move passes on the pointer and
// leaves Impl where it is, so references held by running operations stay valid; the moved-from
// stream may only be assigned to or destroyed.
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream& WebSocketStream::operator=(WebSocketStream&&) noexcept = default;
WebSocketStream::~WebSocketStream() = default;

asio::any_io_executor WebSocketStream::get_executor() { return impl_->ws.get_executor(); }

ssl_st* WebSocketStream::tls_handle() { return impl_->transport().tls_handle(); }

// Like the other operations below, a plain function that returns the coroutine's awaitable: impl_
// is read at the call, the work starts when the result is awaited.
asio::awaitable<error_code> WebSocketStream::connect(asio::ip::tcp::endpoint endpoint) {
  return ws_connect_one(impl_->transport().tcp(), endpoint);
}

asio::awaitable<error_code> WebSocketStream::connect(asio::ip::tcp::resolver::results_type endpoints) {
  return ws_connect_any(impl_->transport().tcp(), std::move(endpoints));
}

asio::awaitable<error_code> WebSocketStream::tls_handshake() { return impl_->transport().tls_handshake(); }

void WebSocketStream::expires_never() { impl_->transport().tcp().expires_never(); }

// Goes past WebSocket and TLS straight to the socket: the peer gets no close frame, and pending
// operations end with an error.
void WebSocketStream::close_transport() { beast_close_socket(impl_->transport()); }

void WebSocketStream::suggested_timeouts(bool server) {
  impl_->ws.set_option(websocket::stream_base::timeout::suggested(server ? beast::role_type::server
                                                                         : beast::role_type::client));
}

// 0 turns the limit off, for a caller that counts the bytes itself.
void WebSocketStream::read_message_max(std::size_t bytes) { impl_->ws.read_message_max(bytes); }
void WebSocketStream::write_buffer_bytes(std::size_t bytes) { impl_->ws.write_buffer_bytes(bytes); }

void WebSocketStream::control_callback(std::function<void(Frame, std::string_view)> callback) {
  impl_->ws.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
        // Beast has just these three kinds, so what is neither close nor ping is a pong. The view
        // passed on is valid only during the call.
        const Frame frame = kind == websocket::frame_type::close  ? Frame::close
                            : kind == websocket::frame_type::ping ? Frame::ping
                                                                  : Frame::pong;
        callback(frame, std::string_view(payload.data(), payload.size()));
      });
}

// binary() and text() set the same option from opposite ends: binary(true) equals text(false), and
// the last call wins.
void WebSocketStream::binary(bool binary) { impl_->ws.binary(binary); }
void WebSocketStream::text(bool text) { impl_->ws.text(text); }
bool WebSocketStream::is_open() const { return impl_->ws.is_open(); }
bool WebSocketStream::is_message_done() const { return impl_->ws.is_message_done(); }
bool WebSocketStream::got_text() const { return impl_->ws.got_text(); }

// A copy, so it stays valid after the stream is gone. The code is 0 before any close frame came.
WebSocketCloseReason WebSocketStream::reason() const {
  const websocket::close_reason& reason = impl_->ws.reason();
  return WebSocketCloseReason{reason.code, std::string(reason.reason.c_str())};
}

asio::awaitable<error_code> WebSocketStream::accept() { return ws_accept(impl_->ws); }

asio::awaitable<error_code> WebSocketStream::handshake(std::string host, std::string target) {
  return ws_handshake(impl_->ws, std::move(host), std::move(target));
}

asio::awaitable<error_code> WebSocketStream::handshake(HandshakeAnswer* answer, std::string host,
                                                       std::string target) {
  return ws_handshake_answer(impl_->ws, answer, std::move(host), std::move(target));
}

asio::awaitable<std::pair<error_code, std::size_t>> WebSocketStream::read_some(asio::mutable_buffer buffer) {
  return ws_read_some(impl_->ws, buffer);
}

asio::awaitable<std::pair<error_code, std::string>> WebSocketStream::read() { return ws_read(impl_->ws); }

asio::awaitable<error_code> WebSocketStream::write(asio::const_buffer data) {
  return ws_write(impl_->ws, data);
}

asio::awaitable<error_code> WebSocketStream::ping(std::string payload) {
  return ws_ping(impl_->ws, std::move(payload));
}

asio::awaitable<error_code> WebSocketStream::pong(std::string payload) {
  return ws_pong(impl_->ws, std::move(payload));
}

asio::awaitable<error_code> WebSocketStream::close(WebSocketCloseReason reason) {
  return ws_close(impl_->ws, std::move(reason));
}

// Only wraps the connection; the handshake is still to be answered, through accept_upgrade().
WebSocketStream upgraded_websocket(beast::tcp_stream stream) {
  return WebSocketStream(std::make_unique<WebSocketStream::Impl>(Transport::plain(std::move(stream))));
}

asio::awaitable<error_code> accept_upgrade(WebSocketStream& ws,
                                           beast::http::request<beast::http::empty_body> request) {
  // Reaches through impl() because the request's Beast type is kept out of the class's own
  // interface.
  return ws_accept_upgrade(ws.impl().ws, std::move(request));
}

}  // namespace ostrel::http
