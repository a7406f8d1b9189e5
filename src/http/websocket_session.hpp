// The server's side of an upgraded WebSocket connection (internal to the
// server: includes Beast).
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/message.hpp"

namespace ostrel::http {

class WebSocket::Impl {
 public:
  explicit Impl(boost::beast::tcp_stream stream);

  // Accepts the upgrade, runs the handler with one reader task feeding it,
  // then closes the connection. Runs on the connection's strand.
  static awaitable<void> serve(std::shared_ptr<Impl> self,
                               boost::beast::http::request<boost::beast::http::empty_body> request,
                               std::shared_ptr<WebSocketHandler> handler);

  awaitable<std::optional<WebSocketMessage>> receive();
  awaitable<Status> send(WebSocketMessage message);
  bool stopping() const { return stopping_; }

  // Tells the connection to end: receive() yields nothing from now on.
  void stop();
  // Closes the socket at once.
  void force_close();

 private:
  static awaitable<void> read_loop(std::shared_ptr<Impl> self);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::experimental::channel<void(boost::system::error_code, WebSocketMessage)> inbox_;
  boost::asio::steady_timer reader_done_;
  bool reader_running_ = false;
  bool stopping_ = false;
};

}  // namespace ostrel::http
