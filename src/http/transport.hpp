// The byte stream of a connection, TCP plain or with TLS over it, behind one
// type (internal to this library: includes Beast). Beast's HTTP and
// WebSocket operations are instantiated for this type only, instead of once
// for a TCP stream and again for a TLS stream, and the two streams' own
// reads and writes once each, with a type-erased handler.
//
// It does to the stream under it what Beast's operations do to that stream:
// reads and writes (with the TCP stream's timeouts), the teardown of a
// WebSocket close, and the TCP socket closed when a WebSocket timeout
// passes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ostrel::http {

namespace transport_detail {

// A copy of the first buffers of a buffer sequence: as many as Asio's
// composed writes hand a stream at once (and a socket sends at once).
template <class Buffer>
class Buffers {
 public:
  static constexpr std::size_t capacity = 64;

  template <class Sequence>
  explicit Buffers(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers),
              end = boost::asio::buffer_sequence_end(buffers);
         it != end && count_ < capacity; ++it)
      items_[count_++] = Buffer(*it);
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, capacity> items_{};
  std::size_t count_ = 0;
};

// A completion handler with its type erased, completing on the executor
// associated with the handler it was made from (an I/O executor: Beast's
// operations post to it, which Asio's type-erased completion executor does
// not support) and cancelled through that handler's slot.
template <class... Args>
class Handler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Wrapped>
  Handler(Wrapped handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

  void operator()(Args... args) { std::move(handler_)(std::move(args)...); }

 private:
  executor_type executor_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace transport_detail

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadBuffers = transport_detail::Buffers<boost::asio::mutable_buffer>;
  using WriteBuffers = transport_detail::Buffers<boost::asio::const_buffer>;
  using TransferHandler = transport_detail::Handler<boost::system::error_code, std::size_t>;
  using TeardownHandler = transport_detail::Handler<boost::system::error_code>;

  // The stream under the transport.
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(ReadBuffers buffers, TransferHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, TransferHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    // The lowest layer.
    virtual boost::beast::tcp_stream& tcp() = 0;
  };

  // Over a TCP stream.
  static Transport plain(boost::beast::tcp_stream stream);
  // TLS over a TCP stream not connected yet; `context` must outlive it.
  static Transport tls(executor_type executor, boost::asio::ssl::context& context);

  executor_type get_executor() { return layer_->get_executor(); }
  boost::beast::tcp_stream& tcp() { return layer_->tcp(); }
  // The TLS connection's handle, or nullptr for a plain transport.
  ssl_st* tls_handle() const;
  // The client's TLS handshake (TLS transports only).
  boost::asio::awaitable<boost::system::error_code> tls_handshake();

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [](auto h, Layer* layer, ReadBuffers b) {
          layer->read_some(b, TransferHandler(std::move(h), layer->get_executor()));
        },
        handler, layer_.get(), ReadBuffers(buffers));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [](auto h, Layer* layer, WriteBuffers b) {
          layer->write_some(b, TransferHandler(std::move(h), layer->get_executor()));
        },
        handler, layer_.get(), WriteBuffers(buffers));
  }

  // Beast's customization points, found by argument-dependent lookup.
  friend void beast_close_socket(Transport& transport) {
    boost::system::error_code ignored;
    transport.tcp().socket().close(ignored);
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Transport& transport, Handler&& handler) {
    Layer& layer = *transport.layer_;
    layer.teardown(role, TeardownHandler(std::forward<Handler>(handler), layer.get_executor()));
  }

 private:
  class TlsLayer;
  Transport(std::unique_ptr<Layer> layer, TlsLayer* tls) : layer_(std::move(layer)), tls_(tls) {}

  std::unique_ptr<Layer> layer_;
  TlsLayer* tls_ = nullptr;  // the layer, when it is TLS
};

}  // namespace ostrel::http
