// Requests and responses of the HTTP/1.1 server, free of Beast types.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace ostrel::async {
template <class T>
class Receiver;
class CancellationToken;
}  // namespace ostrel::async

namespace ostrel::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Path captures of the matched route, percent-decoded, in pattern order.
class PathParams {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Receives a request body piece by piece.
using BodySink = std::function<Status(std::string_view)>;

// The most a streamed body read hands to its sink at once.
inline constexpr std::size_t body_chunk_size = 65536;

// The size of a buffer for what `parser` has still to read of a body: the
// declared rest of it when there is one, within 1 and `most` bytes, so a
// small body gets a small buffer.
template <class Parser>
std::size_t body_buffer_size(const Parser& parser, std::size_t most) {
  const auto remaining = parser.content_length_remaining();
  return remaining ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, most)) : most;
}

// Where a deferred body is read from; the server implements it per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into memory, failing with status 413 beyond `limit`.
  virtual awaitable<Result<std::string>> read(std::size_t limit) = 0;
  // Hands the body to `sink` piece by piece (at most body_chunk_size bytes at
  // a time) without holding it whole, failing with status 413 beyond `limit`.
  // A failing sink stops the read; its error is returned.
  virtual awaitable<Status> read_chunks(std::size_t limit, BodySink sink) = 0;
};

// The connection a request came on, for a handler whose work is only worth
// finishing while its caller waits.
class PeerSignal {
 public:
  virtual ~PeerSignal() = default;
  // Completes once the peer has closed its end of the connection (a
  // half-close counts: nothing more can arrive from it), also when it sent
  // the bytes of a next request first (a pipelining client): those stay
  // unread for the connection to serve. REQUIRES: the request's body was
  // read to its end.
  // Cancellable (any type): throws operation_aborted.
  virtual awaitable<void> closed() = 0;
};

// The text of the error a body over its route's limit fails with (status 413).
inline constexpr std::string_view body_limit_message = "length limit exceeded";

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target exactly as sent
  std::string path;    // the target up to '?', not decoded
  std::string query;   // after '?', not decoded; empty when absent
  PathParams params;
  Headers headers;
  std::string body;  // filled before the handler runs unless the route defers the body
  std::size_t body_limit = 0;
  std::string remote_address;               // "ip:port" of the peer
  std::shared_ptr<BodySource> body_source;  // set for routes that defer the body
  std::shared_ptr<PeerSignal> peer;         // set by the server

  // The body: read now (at most body_limit bytes) for routes that defer it,
  // otherwise the body already read. A second call yields an empty body.
  awaitable<Result<std::string>> read_body();
  // The same body streamed to `sink` instead of gathered; either read may be
  // made once, a later one sees an empty body.
  awaitable<Status> read_body_chunks(BodySink sink);

  // "Connection: upgrade" with "Upgrade: websocket".
  bool is_websocket_upgrade() const;
};

// A streamed response body (Server-Sent Events and other chunked streams).
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // The next chunk, or nothing at the end of the stream. A cancelled wait
  // takes no chunk. When the server stops, or the client goes away, it
  // cancels this wait and ends the response.
  virtual awaitable<std::optional<std::string>> next() = 0;
};

// What a stream writes when it has been quiet: `chunk`, once `after` of the
// runtime's monotonic time (async/time.hpp) has passed since the response
// head or the last chunk, whichever came last.
struct StreamKeepAlive {
  std::chrono::steady_clock::duration after;
  std::string chunk;
};

// The Server-Sent Events keep-alive: a comment line holding only a colon.
inline constexpr std::string_view sse_keep_alive_comment = ":\n\n";
inline constexpr std::chrono::seconds sse_keep_alive_after{10};

// The producing side of a channel-fed stream. Dropping it ends the stream
// once the chunks already queued have been written.
class StreamSender {
 public:
  StreamSender() = default;
  StreamSender(StreamSender&&) noexcept;
  StreamSender& operator=(StreamSender&&) noexcept;
  ~StreamSender();

  // Queues a chunk, waiting while the queue is full. False once the response
  // has ended (client gone, server stopping): the producer should stop.
  awaitable<bool> send(std::string chunk);
  // Ends the stream after the chunks already queued (as dropping it does).
  awaitable<void> finish();
  // Cancelled once the response has ended and its body was dropped: a
  // producer waiting for something else watches it to stop at once.
  // A sender without a stream (moved from, finished) is ended.
  async::CancellationToken ended() const;

  struct State;

 private:
  friend std::pair<StreamSender, std::shared_ptr<StreamBody>> make_stream(std::size_t,
                                                                          std::optional<StreamKeepAlive>);
  explicit StreamSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A stream fed through a bounded queue of `capacity` chunks; the two ends may
// be used from different threads. With `keep_alive` the body also yields its
// chunk whenever the stream has been quiet that long.
std::pair<StreamSender, std::shared_ptr<StreamBody>> make_stream(
    std::size_t capacity = 16, std::optional<StreamKeepAlive> keep_alive = std::nullopt);

// One Server-Sent Events frame: "event:", "id:" when given, a "data:" line per
// line of `data`, then a blank line.
std::string sse_event(std::string_view data, std::string_view event = {}, std::string_view id = {});

struct WebSocketMessage {
  bool binary = false;
  std::string data;
  // A ping or a pong, its payload in `data` (at most 125 bytes) and `binary`
  // unused: read only by handlers that ask for control frames, and sent as
  // that control frame.
  enum class Control : std::uint8_t { none, ping, pong };
  Control control = Control::none;
};

// How the peer's side of a WebSocket ended, as the connection's reader saw it.
struct WebSocketEnd {
  enum class Kind {
    closed,                 // the peer's close frame with a status: `code`, `reason`
    closed_without_status,  // the peer's close frame without one (`code` 1005)
    too_large,              // a message passed the handler's max_message_bytes
    transport,              // reading the stream failed
    ended,                  // the peer ended its stream without a close frame
  };
  Kind kind = Kind::transport;
  std::uint16_t code = 0;
  std::string reason;
};

// What the reader hands on: the peer's messages in order, then its end once.
using WebSocketInput = std::variant<WebSocketMessage, WebSocketEnd>;

// Settings a handler gives its connections (read when the upgrade is accepted).
struct WebSocketOptions {
  // The largest message taken from the peer, counted by the reader; a longer
  // one ends the stream with WebSocketEnd::Kind::too_large.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // Whether the peer's pings and pongs are handed on (through controls()),
  // besides the pong the connection answers a ping with itself.
  bool report_control_frames = false;
};

// How many of the peer's pings and pongs wait to be taken; later ones are
// dropped until there is room.
inline constexpr std::size_t websocket_control_backlog = 64;

// The size of the reader's steps and of the write buffer of every WebSocket.
inline constexpr std::size_t websocket_buffer_bytes = 8192;

// An accepted WebSocket connection. One reader task per connection reads the
// peer (answering its pings with pongs, refusing unmasked frames) and feeds
// `inbox`; `receive` reads the same inbox. Sends are made by the handler, one
// at a time. Used on the connection's own executor (the one its handler
// runs on).
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next message; nothing once the peer's stream ended or the server is
  // stopping.
  awaitable<std::optional<WebSocketMessage>> receive();
  // The reader's items, for a select (async/select.hpp): messages, then the
  // end, then nullopt. Shared with receive(): use one or the other.
  const async::Receiver<WebSocketInput>& inbox() const;
  // The peer's pings and pongs, in order, when the handler asked for them
  // (never fed otherwise); closed once the reader ended.
  const async::Receiver<WebSocketMessage>& controls() const;
  awaitable<Status> send(WebSocketMessage message);
  // Whether the server asked this connection to end.
  bool stopping() const;
  // Cancelled when the server asks this connection to end.
  const async::CancellationToken& stop_signal() const;

  // The closing handshake: sends a close frame with `code` and `reason`
  // (code 1005: a close frame without a payload, as that code may not be
  // sent) and waits for the peer's close frame. When the peer's close frame
  // has already been answered nothing is sent and the result is true.
  // Otherwise true when the peer's close frame arrived within `limit` of the
  // runtime's monotonic time; false when sending failed, the stream ended
  // first or the limit passed (the transport is then cut). Either way the
  // server sends no close of its own afterwards.
  awaitable<bool> close(std::uint16_t code, std::string reason, std::chrono::steady_clock::duration limit);
  // Cuts the transport at once without a close frame; the server sends none.
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual WebSocketOptions options() const { return {}; }
  // Runs for the life of the connection. Unless it closed or dropped the
  // connection itself, the server closes it afterwards: code 1000, 1001 when
  // the server is stopping, 1009 after a message over the size limit.
  virtual awaitable<void> run(WebSocket socket) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<StreamBody> stream;           // when set, sent chunked instead of `body`
  std::shared_ptr<WebSocketHandler> websocket;  // when set, the server completes the upgrade

  static Response empty(int status);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response json(int status, std::string body);  // application/json
  // text/event-stream, "cache-control: no-store" and "x-accel-buffering:
  // no" (proxies pass each event on at once). The connection closes after
  // the stream.
  static Response event_stream(std::shared_ptr<StreamBody> stream);
  static Response upgrade(std::shared_ptr<WebSocketHandler> handler);
};

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);

}  // namespace ostrel::http
