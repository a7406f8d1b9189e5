// A WebSocket stream over TCP, plain or with TLS: Beast's websocket::stream
// with its operations compiled once, in this library. The server's upgraded
// connections, the socket gateway's connections to owning gateways and the
// tests' WebSocket clients all use it, so Beast's WebSocket templates are
// instantiated here only, and only once: under the WebSocket, plain TCP and
// TLS are one transport type with type-erased reads and writes.
//
// Each operation is the Beast operation of the same name and completes with
// its error code (never throwing one); the settings and accessors are
// Beast's too. As with Beast, one read and one write may be in progress at
// once, the stream must outlive its operations, and it is used on one
// executor (the one it was made on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ostrel::http {

// Beast's close_reason: code 0 ("none") sends a close frame without a
// payload, and is what reason() gives after such a frame.
struct WebSocketCloseReason {
  std::uint16_t code = 0;
  std::string reason;  // at most 123 bytes
};

// Close codes (Beast's close_code).
inline constexpr std::uint16_t websocket_close_none = 0;
inline constexpr std::uint16_t websocket_close_normal = 1000;
inline constexpr std::uint16_t websocket_close_going_away = 1001;
inline constexpr std::uint16_t websocket_close_too_big = 1009;

// As Beast's close_reason(code, reason): throws std::length_error for a
// reason over 123 bytes.
WebSocketCloseReason websocket_close_reason(std::uint16_t code, std::string_view reason);

// Whether a read ended with the peer's close frame (Beast's error::closed).
bool websocket_closed(const boost::system::error_code& ec);

class WebSocketStream {
 public:
  struct Impl;
  enum class Frame { close, ping, pong };
  // The largest payload of a ping or a pong.
  static constexpr std::size_t max_control_payload = 125;
  // The answer to a client's handshake.
  struct HandshakeAnswer {
    int status = 0;
    std::string body;
  };

  // A client's stream, to be connected: plain, or TLS with `tls` (which
  // must outlive the stream).
  explicit WebSocketStream(boost::asio::any_io_executor executor);
  WebSocketStream(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls);
  // The server's side of an accepted connection, before accept().
  explicit WebSocketStream(boost::asio::ip::tcp::socket socket);
  explicit WebSocketStream(std::unique_ptr<Impl> impl);
  WebSocketStream(WebSocketStream&&) noexcept;
  WebSocketStream& operator=(WebSocketStream&&) noexcept;
  ~WebSocketStream();

  boost::asio::any_io_executor get_executor();
  Impl& impl() { return *impl_; }

  // ---- The transport ----
  // The TLS connection's handle (for tls::expect_peer), or nullptr.
  ssl_st* tls_handle();
  boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::endpoint endpoint);
  boost::asio::awaitable<boost::system::error_code> connect(
      boost::asio::ip::tcp::resolver::results_type endpoints);
  // The client's TLS handshake (TLS streams only).
  boost::asio::awaitable<boost::system::error_code> tls_handshake();
  // Turns off the TCP stream's own timeout (the WebSocket has its own).
  void expires_never();
  // Closes the TCP socket at once; a close that fails is ignored.
  void close_transport();

  // ---- Settings and state ----
  // stream_base::timeout::suggested for the server's or the client's role.
  void suggested_timeouts(bool server);
  void read_message_max(std::size_t bytes);
  void write_buffer_bytes(std::size_t bytes);
  // Called inside reads with each close, ping and pong frame received.
  void control_callback(std::function<void(Frame, std::string_view)> callback);
  // The kind of the messages written next.
  void binary(bool binary);
  void text(bool text);
  bool is_open() const;
  bool is_message_done() const;
  bool got_text() const;
  // The peer's close frame, once a read ended with it.
  WebSocketCloseReason reason() const;

  // ---- Operations ----
  // The server's handshake: reads the upgrade request and answers it.
  boost::asio::awaitable<boost::system::error_code> accept();
  boost::asio::awaitable<boost::system::error_code> handshake(std::string host, std::string target);
  boost::asio::awaitable<boost::system::error_code> handshake(HandshakeAnswer* answer, std::string host,
                                                              std::string target);
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // One whole message (read into a dynamic buffer), as its bytes.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> read();
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data);
  // Control frames; the payload must be at most 125 bytes.
  boost::asio::awaitable<boost::system::error_code> ping(std::string payload);
  boost::asio::awaitable<boost::system::error_code> pong(std::string payload);
  boost::asio::awaitable<boost::system::error_code> close(WebSocketCloseReason reason);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::http
