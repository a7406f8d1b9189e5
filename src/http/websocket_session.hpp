// The server's side of an upgraded WebSocket connection (internal to the
// server: includes Beast).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <optional>

#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "http/message.hpp"
#include "http/websocket_stream.hpp"

namespace ostrel::http {

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  explicit Impl(boost::beast::tcp_stream stream);

  // Accepts the upgrade, runs the handler with one reader task feeding it,
  // then closes the connection unless the handler did. Runs on the
  // connection's strand.
  static awaitable<void> serve(std::shared_ptr<Impl> self,
                               boost::beast::http::request<boost::beast::http::empty_body> request,
                               std::shared_ptr<WebSocketHandler> handler);

  awaitable<std::optional<WebSocketMessage>> receive();
  const async::Receiver<WebSocketInput>& inbox() const { return inbox_rx_; }
  const async::Receiver<WebSocketMessage>& controls() const { return controls_rx_; }
  awaitable<Status> send(WebSocketMessage message);
  bool stopping() const { return stopping_; }
  const async::CancellationToken& stop_signal() const { return stop_; }
  awaitable<bool> close(std::uint16_t code, std::string reason, std::chrono::steady_clock::duration limit);
  void drop();

  // Tells the connection to end: receive() yields nothing from now on and
  // stop_signal() is cancelled.
  void stop();
  // Closes the socket at once.
  void force_close();

 private:
  static awaitable<void> read_loop(std::shared_ptr<Impl> self, std::size_t max_message_bytes);
  // Records how the peer's stream ended (before the reader hands it on).
  void reader_ended(const WebSocketEnd& end);

  WebSocketStream ws_;
  async::Sender<WebSocketInput> inbox_tx_;  // the reader's; released when it ends
  async::Receiver<WebSocketInput> inbox_rx_;
  async::Sender<WebSocketMessage> controls_tx_;  // fed by the control callback; released when the reader ends
  async::Receiver<WebSocketMessage> controls_rx_;
  async::CancellationToken stop_;
  boost::asio::steady_timer reader_done_;  // never expires; cancelled when the reader ends
  boost::asio::steady_timer end_known_;    // never expires; cancelled once reader_ended ran
  std::optional<WebSocketEnd> end_;
  bool reader_running_ = false;
  bool stopping_ = false;
  bool closed_by_handler_ = false;  // the handler closed or dropped the connection
};

}  // namespace ostrel::http
