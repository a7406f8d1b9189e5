// The relay of a browser WebSocket to the gateway that owns its room.
//
//   auto owner = co_await relay::connect_owner(url, timing);   // ws:// or wss://
//   if (!owner) co_return Response::empty(owner.error() == ConnectFailure::timed_out ? 504 : 502);
//   co_return Response::upgrade(relay::relay_handler(std::move(*owner), timing));
//
// `connect_owner` opens the gateway's own WebSocket to the owner — plain for
// "ws", TLS for "wss" with the peer and host name verified against the
// system trust store — with connect, TLS and handshake under one bound. The
// handler then forwards messages both ways, each kind as itself (text,
// binary, ping, pong, close with its code and reason), one at a time and
// each written at once, until either side ends; the other side gets a grace
// period to finish. A browser message over 32 MiB ends the relay with the
// close 1009 "message exceeds 32 MiB" to the browser; what the owner sends
// is not limited.
//
// The owner's URL carries the browser's ticket: no error or log line here
// names it. The relay reports nothing; both directions run on the browser
// connection's executor, never in parallel.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace ostrel::control_plane::relay {

struct RelayTiming {
  // The bound on connecting to the owner: TCP, TLS and the handshake.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  // How long the other direction may go on once one has ended.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
};

enum class ConnectFailure { timed_out, failed };

// The gateway's connection to an owning gateway, handshake done.
class OwnerSocket;

// Connects to `url` ("ws://host:port/path?query" or "wss://..."), on the
// calling coroutine's executor.
boost::asio::awaitable<std::expected<std::shared_ptr<OwnerSocket>, ConnectFailure>> connect_owner(
    std::string url, RelayTiming timing = {});

// The browser side's handler: accepts with the browser limits (messages of
// at most 32 MiB, pings and pongs reported) and runs the relay.
std::shared_ptr<http::WebSocketHandler> relay_handler(std::shared_ptr<OwnerSocket> owner, RelayTiming timing = {});

}  // namespace ostrel::control_plane::relay
