// The server's steps of an upgrade on a WebSocketStream (internal to this
// library: includes Beast).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::http {

class WebSocketStream;

// The server's side of an upgraded connection, over the connection's stream.
WebSocketStream upgraded_websocket(boost::beast::tcp_stream stream);

// The server's handshake answering an upgrade request already read.
boost::asio::awaitable<boost::system::error_code> accept_upgrade(
    WebSocketStream& ws, boost::beast::http::request<boost::beast::http::empty_body> request);

}  // namespace ostrel::http
