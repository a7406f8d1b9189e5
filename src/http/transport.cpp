/*
 * Puts plain TCP and TLS streams behind one interface, so code that reads, writes or tears down a
 * connection need not know which it has. plain() and tls() pick the layer at construction, and
 * each layer forwards to the Beast stream it owns. A TLS transport also keeps a direct pointer to
 * its layer for what plain TCP lacks. Its order of use is fixed: connect through tcp(), prepare
 * the native handle, run the handshake, then transfer data.
 */
#include "http/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace transport_detail {

class PlainLayer final : public Transport::Layer {
 public:
  explicit PlainLayer(beast::tcp_stream stream) : stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void read_some(Transport::ReadBuffers buffers, Transport::TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void write_some(Transport::WriteBuffers buffers, Transport::TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, Transport::TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    // Called unqualified so that argument-dependent lookup can find the overload for the stream's
    // own type.
    async_teardown(role, stream_, std::move(handler));
  }
  beast::tcp_stream& tcp() override { return stream_; }

 private:
  beast::tcp_stream stream_;
};

}  // namespace transport_detail

class Transport::TlsLayer final : public Transport::Layer {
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
    // Takes the TLS stream, not the TCP stream under it, so that the TLS session is shut down too.
    async_teardown(role, stream_, std::move(handler));
  }
  // The TCP stream beneath the encryption, for connecting and for timeouts, which also bound the
  // TLS operations running over it. Data written to it directly would bypass TLS.
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

  ssl_st* handle() { return stream_.native_handle(); }

  // as_tuple makes a failure a returned code instead of an exception, so the caller has to test
  // the result before sending anything.
  asio::awaitable<error_code> handshake() {
    auto [ec] =
        co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

Transport Transport::plain(beast::tcp_stream stream) {
  // The null second argument marks the transport as plain.
  return Transport(std::make_unique<transport_detail::PlainLayer>(std::move(stream)), nullptr);
}

Transport Transport::tls(executor_type executor, asio::ssl::context& context) {
  auto layer = std::make_unique<TlsLayer>(std::move(executor), context);
  // Taken before the move, which hands over ownership but leaves the object where it is, so the
  // pointer stays valid while the transport owns the layer.
  TlsLayer* tls = layer.get();
  return Transport(std::move(layer), tls);
}

ssl_st* Transport::tls_handle() const { return tls_ ? tls_->handle() : nullptr; }

// Only for a transport made by tls(): tls_ is null on a plain one, which tls_handle() reports by
// returning null.
asio::awaitable<error_code> Transport::tls_handshake() { return tls_->handshake(); }

}  // namespace ostrel::http
