#include "http/websocket_stream.hpp"

#include <array>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/websocket_stream_impl.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace websocket_transport {

constexpr auto ws_stream_tuple = asio::as_tuple(asio::use_awaitable);

static_assert(WebSocketStream::max_control_payload == websocket::ping_data::static_capacity);
static_assert(websocket_close_none == websocket::close_code::none);
static_assert(websocket_close_normal == websocket::close_code::normal);
static_assert(websocket_close_going_away == websocket::close_code::going_away);
static_assert(websocket_close_too_big == websocket::close_code::too_big);

// A copy of the first buffers of a buffer sequence: as many as Asio's
// composed writes hand a stream at once (and a socket sends at once).
template <class Buffer>
class TransportBuffers {
 public:
  static constexpr std::size_t capacity = 64;

  template <class Sequence>
  explicit TransportBuffers(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && count_ < capacity; ++it)
      items_[count_++] = Buffer(*it);
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, capacity> items_{};
  std::size_t count_ = 0;
};

using ReadBuffers = TransportBuffers<asio::mutable_buffer>;
using WriteBuffers = TransportBuffers<asio::const_buffer>;

// A completion handler with its type erased, completing on the executor
// associated with the handler it was made from (an I/O executor: Beast's
// operations post to it, which a type-erased completion executor does not
// support) and cancelled through that handler's slot.
template <class... Args>
class TransportHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  TransportHandler(Handler handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

  void operator()(Args... args) { std::move(handler_)(std::move(args)...); }

 private:
  executor_type executor_;
  asio::any_completion_handler<void(Args...)> handler_;
};

using TransferHandler = TransportHandler<error_code, std::size_t>;
using TeardownHandler = TransportHandler<error_code>;

// The stream under the WebSocket, plain TCP or TLS over it, behind one type:
// Beast's WebSocket operations are instantiated for this type only, and the
// streams' own reads and writes once each, with a type-erased handler. It
// does to the stream under it what Beast does to that stream: reads, writes,
// the teardown of a close and, when a WebSocket timeout passes, the TCP
// socket closed.
class WebSocketTransport {
 public:
  using executor_type = asio::any_io_executor;

  class Layer {
   public:
    virtual ~Layer() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(ReadBuffers buffers, TransferHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, TransferHandler handler) = 0;
    virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;
    // The lowest layer.
    virtual beast::tcp_stream& tcp() = 0;
  };

  explicit WebSocketTransport(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  executor_type get_executor() { return layer_->get_executor(); }
  Layer& layer() { return *layer_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [](auto h, Layer* layer, ReadBuffers b) {
          layer->read_some(b, TransferHandler(std::move(h), layer->get_executor()));
        },
        handler, layer_.get(), ReadBuffers(buffers));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [](auto h, Layer* layer, WriteBuffers b) {
          layer->write_some(b, TransferHandler(std::move(h), layer->get_executor()));
        },
        handler, layer_.get(), WriteBuffers(buffers));
  }

  friend void beast_close_socket(WebSocketTransport& transport) {
    error_code ignored;
    transport.layer_->tcp().socket().close(ignored);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, WebSocketTransport& transport, Handler&& handler) {
    Layer& layer = *transport.layer_;
    layer.teardown(role, TeardownHandler(std::forward<Handler>(handler), layer.get_executor()));
  }

 private:
  std::unique_ptr<Layer> layer_;
};

class PlainLayer final : public WebSocketTransport::Layer {
 public:
  explicit PlainLayer(beast::tcp_stream stream) : stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void read_some(ReadBuffers buffers, TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void write_some(WriteBuffers buffers, TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }
  beast::tcp_stream& tcp() override { return stream_; }

 private:
  beast::tcp_stream stream_;
};

class TlsLayer final : public WebSocketTransport::Layer {
 public:
  TlsLayer(asio::any_io_executor executor, asio::ssl::context& context) : stream_(executor, context) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void read_some(ReadBuffers buffers, TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void write_some(WriteBuffers buffers, TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace websocket_transport

using websocket_transport::PlainLayer;
using websocket_transport::TlsLayer;
using websocket_transport::WebSocketTransport;
using websocket_transport::ws_stream_tuple;

struct WebSocketStream::Impl {
  explicit Impl(std::unique_ptr<WebSocketTransport::Layer> layer, TlsLayer* tls_layer = nullptr)
      : tls(tls_layer), ws(std::move(layer)) {}

  beast::tcp_stream& tcp() { return ws.next_layer().layer().tcp(); }

  TlsLayer* tls;  // when the transport is TLS
  websocket::stream<WebSocketTransport> ws;
};

namespace {

std::unique_ptr<WebSocketStream::Impl> tls_websocket(asio::any_io_executor executor,
                                                     asio::ssl::context& context) {
  auto layer = std::make_unique<TlsLayer>(executor, context);
  TlsLayer* tls = layer.get();
  return std::make_unique<WebSocketStream::Impl>(std::move(layer), tls);
}

asio::awaitable<error_code> ws_connect_one(beast::tcp_stream& tcp, asio::ip::tcp::endpoint endpoint) {
  auto [ec] = co_await tcp.async_connect(endpoint, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_connect_any(beast::tcp_stream& tcp,
                                           asio::ip::tcp::resolver::results_type endpoints) {
  auto [ec, endpoint] = co_await tcp.async_connect(endpoints, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_tls_handshake(TlsLayer& tls) {
  auto [ec] = co_await tls.stream().async_handshake(asio::ssl::stream_base::client, ws_stream_tuple);
  co_return ec;
}

using Ws = websocket::stream<WebSocketTransport>;

asio::awaitable<error_code> ws_accept(Ws& ws) {
  auto [ec] = co_await ws.async_accept(ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_accept_upgrade(Ws& ws, beast::http::request<beast::http::empty_body> request) {
  auto [ec] = co_await ws.async_accept(request, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_handshake(Ws& ws, std::string host, std::string target) {
  auto [ec] = co_await ws.async_handshake(host, target, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_handshake_answer(Ws& ws, WebSocketStream::HandshakeAnswer* answer,
                                                std::string host, std::string target) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, target, ws_stream_tuple);
  answer->status = static_cast<int>(response.result_int());
  answer->body = response.body();
  co_return ec;
}

asio::awaitable<std::pair<error_code, std::size_t>> ws_read_some(Ws& ws, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await ws.async_read_some(buffer, ws_stream_tuple);
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<error_code, std::string>> ws_read(Ws& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, ws_stream_tuple);
  co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
}

asio::awaitable<error_code> ws_write(Ws& ws, asio::const_buffer data) {
  auto [ec, n] = co_await ws.async_write(data, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_ping(Ws& ws, std::string payload) {
  const websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await ws.async_ping(data, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_pong(Ws& ws, std::string payload) {
  const websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await ws.async_pong(data, ws_stream_tuple);
  co_return ec;
}

asio::awaitable<error_code> ws_close(Ws& ws, WebSocketCloseReason reason) {
  const websocket::close_reason frame(static_cast<websocket::close_code>(reason.code), reason.reason);
  auto [ec] = co_await ws.async_close(frame, ws_stream_tuple);
  co_return ec;
}

}  // namespace

WebSocketCloseReason websocket_close_reason(std::uint16_t code, std::string_view reason) {
  const websocket::close_reason checked(static_cast<websocket::close_code>(code), reason);
  return {checked.code, std::string(checked.reason.data(), checked.reason.size())};
}

bool websocket_closed(const error_code& ec) { return ec == websocket::error::closed; }

WebSocketStream::WebSocketStream(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::make_unique<PlainLayer>(beast::tcp_stream(executor)))) {}

WebSocketStream::WebSocketStream(asio::any_io_executor executor, asio::ssl::context& tls)
    : impl_(tls_websocket(executor, tls)) {}

WebSocketStream::WebSocketStream(asio::ip::tcp::socket socket)
    : impl_(std::make_unique<Impl>(std::make_unique<PlainLayer>(beast::tcp_stream(std::move(socket))))) {}

WebSocketStream::WebSocketStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream& WebSocketStream::operator=(WebSocketStream&&) noexcept = default;
WebSocketStream::~WebSocketStream() = default;

asio::any_io_executor WebSocketStream::get_executor() { return impl_->ws.get_executor(); }

ssl_st* WebSocketStream::tls_handle() { return impl_->tls ? impl_->tls->stream().native_handle() : nullptr; }

asio::awaitable<error_code> WebSocketStream::connect(asio::ip::tcp::endpoint endpoint) {
  return ws_connect_one(impl_->tcp(), endpoint);
}

asio::awaitable<error_code> WebSocketStream::connect(asio::ip::tcp::resolver::results_type endpoints) {
  return ws_connect_any(impl_->tcp(), std::move(endpoints));
}

asio::awaitable<error_code> WebSocketStream::tls_handshake() { return ws_tls_handshake(*impl_->tls); }

void WebSocketStream::expires_never() { impl_->tcp().expires_never(); }

void WebSocketStream::close_transport() {
  error_code ignored;
  impl_->tcp().socket().close(ignored);
}

void WebSocketStream::suggested_timeouts(bool server) {
  impl_->ws.set_option(websocket::stream_base::timeout::suggested(server ? beast::role_type::server
                                                                         : beast::role_type::client));
}

void WebSocketStream::read_message_max(std::size_t bytes) { impl_->ws.read_message_max(bytes); }
void WebSocketStream::write_buffer_bytes(std::size_t bytes) { impl_->ws.write_buffer_bytes(bytes); }

void WebSocketStream::control_callback(std::function<void(Frame, std::string_view)> callback) {
  impl_->ws.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
        const Frame frame = kind == websocket::frame_type::close  ? Frame::close
                            : kind == websocket::frame_type::ping ? Frame::ping
                                                                  : Frame::pong;
        callback(frame, std::string_view(payload.data(), payload.size()));
      });
}

void WebSocketStream::binary(bool binary) { impl_->ws.binary(binary); }
void WebSocketStream::text(bool text) { impl_->ws.text(text); }
bool WebSocketStream::is_open() const { return impl_->ws.is_open(); }
bool WebSocketStream::is_message_done() const { return impl_->ws.is_message_done(); }
bool WebSocketStream::got_text() const { return impl_->ws.got_text(); }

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

WebSocketStream upgraded_websocket(beast::tcp_stream stream) {
  return WebSocketStream(
      std::make_unique<WebSocketStream::Impl>(std::make_unique<PlainLayer>(std::move(stream))));
}

asio::awaitable<error_code> accept_upgrade(WebSocketStream& ws,
                                           beast::http::request<beast::http::empty_body> request) {
  return ws_accept_upgrade(ws.impl().ws, std::move(request));
}

}  // namespace ostrel::http
