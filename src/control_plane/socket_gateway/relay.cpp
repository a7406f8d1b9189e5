/*
 * Relays a browser's WebSocket to the gateway that owns its room. connect_owner() parses the URL
 * and opens the owner's side under one time limit, and relay_handler() wraps the result in a
 * handler that runs a Relay. The Relay has one task per direction, each taking messages from one
 * side and sending them to the other. A separate reader feeds the owner's inbox, which holds one
 * message, so a slow browser slows reading from the owner. When one direction ends, the other
 * generally gets a grace period before both connections are cut and the tasks joined.
 */
#include "control_plane/socket_gateway/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <optional>
#include <utility>

#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "http/tls.hpp"
#include "http/websocket_stream.hpp"
#include "sockets/browser.hpp"

namespace ostrel::control_plane::relay {

namespace asio = boost::asio;
using http::WebSocketEnd;
using http::WebSocketInput;
using http::WebSocketMessage;

// Gives the error code back as a value instead of throwing, so a cancelled wait or a failed
// resolve is ordinary control flow.
constexpr auto relay_tuple = asio::as_tuple(asio::use_awaitable);
// RFC 6455 reserves 1005 for "no status received" and forbids sending it, so it can mark a close
// without a payload.
constexpr std::uint16_t relay_no_status_code = 1005;

// A close frame to send: the code and reason, or the code 1005 for a frame
// without a payload.
struct CloseFrame {
  std::uint16_t code = relay_no_status_code;
  std::string reason;
};

// The owner side: one reader task feeding `inbox` (whole messages, then how
// the stream ended) and `controls` (the owner's pings and pongs), and sends
// made one at a time by the relay. Used on one executor.
class OwnerSocket {
 public:
  virtual ~OwnerSocket() = default;
  virtual void start() = 0;
  virtual const async::Receiver<WebSocketInput>& inbox() const = 0;
  virtual const async::Receiver<WebSocketMessage>& controls() const = 0;
  virtual asio::awaitable<bool> send(WebSocketMessage message) = 0;
  // Sends the close frame and waits for the owner's, at most `bound`; past
  // it the transport is cut.
  virtual asio::awaitable<void> close(CloseFrame frame, std::chrono::steady_clock::duration bound) = 0;
  // Cuts the transport at once.
  virtual void cut() = 0;
  // Completes once the reader has ended (after start).
  virtual asio::awaitable<void> reader_done() = 0;
};

namespace {

class OwnerStream final : public OwnerSocket, public std::enable_shared_from_this<OwnerStream> {
 public:
  OwnerStream(asio::any_io_executor executor, http::WebSocketStream ws)
      : ws_(std::move(ws)), reader_done_(executor, asio::steady_timer::time_point::max()) {
    // With room for one message the reader waits in send() until the relay has caught up, which
    // bounds what is held in memory for a slow browser.
    auto [tx, rx] = async::channel<WebSocketInput>(1);
    inbox_tx_ = std::move(tx);
    inbox_rx_ = std::move(rx);
    auto [ctx, crx] = async::channel<WebSocketMessage>(http::websocket_control_backlog);
    controls_tx_ = std::move(ctx);
    controls_rx_ = std::move(crx);
  }

  http::WebSocketStream& ws() { return ws_; }
  // Declared before ws_, so it is destroyed after the stream that uses it.
  std::shared_ptr<asio::ssl::context> tls;  // kept for the connection's life

  void start() override {
    // The stream is a member of this object and holds the callback, so a strong pointer here would
    // be a cycle that keeps both alive.
    std::weak_ptr<OwnerStream> weak = this->shared_from_this();
    ws_.control_callback([weak](http::WebSocketStream::Frame kind, std::string_view payload) {
      auto self = weak.lock();
      // A close frame is not passed on here: the read loop learns of it through its read error and
      // reports it as the end.
      if (!self || kind == http::WebSocketStream::Frame::close) return;
      (void)self->controls_tx_.try_send(WebSocketMessage{false, std::string(payload),
                                                         kind == http::WebSocketStream::Frame::ping
                                                             ? WebSocketMessage::Control::ping
                                                             : WebSocketMessage::Control::pong});
    });
    // Set before the spawn, so that a reader_done() right after start() waits for the reader.
    reader_running_ = true;
    // The loop holds a strong pointer, so the stream outlives its pending read.
    asio::co_spawn(reader_done_.get_executor(), read_loop(this->shared_from_this()), asio::detached);
  }

  const async::Receiver<WebSocketInput>& inbox() const override { return inbox_rx_; }
  const async::Receiver<WebSocketMessage>& controls() const override { return controls_rx_; }

  asio::awaitable<bool> send(WebSocketMessage message) override {
    if (message.control != WebSocketMessage::Control::none) {
      // An oversized control payload counts as a failed send, after which the relay closes the
      // owner's side.
      if (message.data.size() > http::WebSocketStream::max_control_payload) co_return false;
      const boost::system::error_code ec = message.control == WebSocketMessage::Control::ping
                                               ? co_await ws_.ping(std::move(message.data))
                                               : co_await ws_.pong(std::move(message.data));
      co_return !ec;
    }
    // Sets the kind used by the write that follows. A second send running at the same time could
    // change it in between, which is one reason sends go one at a time.
    ws_.binary(message.binary);
    const boost::system::error_code ec = co_await ws_.write(asio::buffer(message.data));
    co_return !ec;
  }

  asio::awaitable<void> close(CloseFrame frame, std::chrono::steady_clock::duration bound) override {
    if (!ws_.is_open()) co_return;
    http::WebSocketCloseReason reason;  // none: a frame without a payload
    // For code 1005 the reason stays empty, since that code must not appear in a frame.
    if (frame.code != relay_no_status_code) reason = http::websocket_close_reason(frame.code, frame.reason);
    async::Timer limit(reader_done_.get_executor(), bound);
    std::weak_ptr<OwnerStream> weak = this->shared_from_this();
    limit.async_wait([weak](boost::system::error_code ec) {
      // A cancelled timer reports an error, so only a real expiry cuts the transport. That makes
      // the pending close below end.
      if (auto self = weak.lock(); self && !ec) self->cut();
    });
    (void)co_await ws_.close(std::move(reason));
    limit.cancel();
  }

  void cut() override { ws_.close_transport(); }

  asio::awaitable<void> reader_done() override {
    // cancel() wakes only waits that have already begun. Without the flag, a wait started after
    // the reader ended would never complete.
    if (reader_running_) co_await reader_done_.async_wait(relay_tuple);
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<OwnerStream> self) {
    std::array<char, http::websocket_buffer_bytes> chunk;
    std::string message;
    WebSocketEnd end;
    bool handed_on = true;
    while (true) {
      auto [ec, n] = co_await self->ws_.read_some(asio::buffer(chunk));
      if (ec) {
        // Only a close handshake sets a kind here. After any other error, end keeps its default.
        if (http::websocket_closed(ec)) {
          http::WebSocketCloseReason reason = self->ws_.reason();
          if (reason.code == http::websocket_close_none)
            end = {WebSocketEnd::Kind::closed_without_status, relay_no_status_code, {}};
          else
            end = {WebSocketEnd::Kind::closed, reason.code, std::move(reason.reason)};
        }
        break;
      }
      message.append(chunk.data(), n);
      // A message may arrive in several chunks; they are joined here and handed on after the last
      // one.
      if (!self->ws_.is_message_done()) continue;
      WebSocketMessage done{!self->ws_.got_text(), std::move(message)};
      // A moved-from string has an unspecified value, so it is emptied before the next message is
      // appended.
      message.clear();
      if (!co_await self->inbox_tx_.send(WebSocketInput(std::move(done)))) {
        // The receiving side is gone, so there is no one to send the end record to.
        handed_on = false;
        break;
      }
    }
    // Frees the message buffer before the send below, which may have to wait for room in the
    // inbox.
    message = std::string();
    if (handed_on) (void)co_await self->inbox_tx_.send(WebSocketInput(std::move(end)));
    // Dropping the senders closes both channels. The relay reads an empty value from controls as
    // "stop listening" and one from the inbox as the end.
    self->inbox_tx_ = async::Sender<WebSocketInput>();
    self->controls_tx_ = async::Sender<WebSocketMessage>();
    // No await stands between this and cancel(), so on one executor no new wait can slip in and be
    // missed.
    self->reader_running_ = false;
    self->reader_done_.cancel();
  }

  http::WebSocketStream ws_;
  asio::steady_timer reader_done_;  // never expires; cancelled when the reader ends
  async::Sender<WebSocketInput> inbox_tx_;
  async::Receiver<WebSocketInput> inbox_rx_;
  async::Sender<WebSocketMessage> controls_tx_;
  async::Receiver<WebSocketMessage> controls_rx_;
  bool reader_running_ = false;
};

void configure_owner_stream(http::WebSocketStream& ws) {
  ws.suggested_timeouts(/*server=*/false);
  ws.read_message_max(0);  // the owner's messages are not limited
  ws.write_buffer_bytes(http::websocket_buffer_bytes);
}

// Runs the connect steps under the bound: `cut` aborts whatever step is in
// progress when it passes.
struct ConnectBound {
  ConnectBound(asio::any_io_executor executor, std::chrono::steady_clock::duration bound,
               std::function<void()> cut)
      : timer(executor, bound), state(std::make_shared<State>()) {
    state->cut = std::move(cut);
    // The handler shares the state and does not touch the ConnectBound itself, as it may run after
    // that is gone.
    timer.async_wait([state = state](boost::system::error_code ec) {
      if (ec) return;
      state->expired = true;
      if (state->cut) state->cut();
    });
  }
  ~ConnectBound() {
    // Cleared first because cancel() cannot recall a handler that is already queued as expired;
    // that one then finds no cut to call on a stream that may be gone.
    state->cut = nullptr;
    timer.cancel();
  }
  // Cutting the transport makes the pending step fail with an error of its own, so the flag, not
  // that error, tells a timeout from a refusal.
  ConnectFailure failure() const { return state->expired ? ConnectFailure::timed_out : ConnectFailure::failed; }

  struct State {
    bool expired = false;
    std::function<void()> cut;
  };
  async::Timer timer;
  std::shared_ptr<State> state;
};

// The browser side of the relay.
class Relay {
 public:
  Relay(http::WebSocket browser, std::shared_ptr<OwnerSocket> owner, RelayTiming timing)
      : browser_(std::move(browser)), owner_(std::move(owner)), timing_(timing) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    owner_->start();
    // Both tasks hold a raw pointer to this Relay, so run() must join them before it returns and
    // the Relay is destroyed.
    async::TaskHandle<bool> upstream = async::spawn(executor, browser_to_owner(this));
    async::TaskHandle<bool> downstream = async::spawn(executor, owner_to_browser(this));

    bool oversize = false;
    auto first = co_await async::select(upstream, downstream);
    if (first.index() == 0) {
      // A task that ended without a value counts as not oversize.
      oversize = std::get<0>(first).value_or(false);
      // After an oversize message there is no grace: the browser gets its close frame at once.
      if (!oversize) {
        // The browser's side has ended; the grace lets the owner's remaining messages and its
        // close frame still get through.
        async::Deadline grace(executor, async::now(executor) + timing_.grace);
        (void)co_await async::select(downstream, grace);
      }
    } else {
      async::Deadline grace(executor, async::now(executor) + timing_.grace);
      auto second = co_await async::select(upstream, grace);
      // The browser may still pass the size limit during the grace, so that outcome is read here
      // as well.
      if (second.index() == 0) oversize = std::get<0>(second).value_or(false);
    }
    if (oversize) {
      // Has to come before the teardown below, since dropping the browser leaves no connection to
      // carry the frame.
      auto closing = sockets::browser::send_close_frame(browser_, sockets::browser::too_large_code,
                                                        std::string(sockets::browser::too_large_reason));
      (void)co_await std::move(closing);
    }
    // Finishing drops both connections; the directions still running see
    // the stop or their transport cut and end.
    stop_.cancel();
    owner_->cut();
    browser_.drop();
    (void)co_await upstream.join();
    (void)co_await downstream.join();
    co_await owner_->reader_done();
  }

 private:
  // Whether it ended because the browser's message passed the limit.
  static asio::awaitable<bool> browser_to_owner(Relay* self) {
    // A closed controls channel would be ready with an empty value on every turn; the flag takes
    // it out of the select so that the loop does not spin.
    bool controls_open = true;
    while (true) {
      auto event =
          co_await async::select(self->stop_, async::when(controls_open, self->browser_.controls()),
                                 self->browser_.inbox());
      if (event.index() == 0) co_return false;
      if (event.index() == 1) {
        std::optional<WebSocketMessage>& control = std::get<1>(event);
        if (!control) {
          controls_open = false;
          continue;
        }
        auto forwarding = self->to_owner(std::move(*control));
        if (!co_await std::move(forwarding)) {
          // The owner's side no longer takes messages. It is closed without a code, and ending
          // this direction starts the grace period for the other in run().
          auto closing = self->close_owner(CloseFrame{});
          co_return co_await std::move(closing);
        }
        continue;
      }
      std::optional<WebSocketInput>& input = std::get<2>(event);
      if (!input) co_return false;
      if (auto* message = std::get_if<WebSocketMessage>(&*input)) {
        auto forwarding = self->to_owner(std::move(*message));
        if (!co_await std::move(forwarding)) {
          auto closing = self->close_owner(CloseFrame{});
          co_return co_await std::move(closing);
        }
        continue;
      }
      const WebSocketEnd& end = std::get<WebSocketEnd>(*input);
      switch (end.kind) {
        case WebSocketEnd::Kind::too_large:
          co_return true;  // nothing is closed: the relay answers the browser
        case WebSocketEnd::Kind::transport:
          co_return false;  // a failed read: nothing is closed, the finish cuts the owner's side
        case WebSocketEnd::Kind::closed: {
          // Code and reason pass through unchanged: a browser closing with 4001 "bye" makes the
          // owner see 4001 "bye".
          auto closing = self->close_owner(CloseFrame{end.code, end.reason});
          co_return co_await std::move(closing);
        }
        // The browser's stream ended, with or without its close frame: the
        // owner's side is closed as the browser closed its own, so the
        // owner's session ends as a direct one would, with no status.
        case WebSocketEnd::Kind::ended:
        case WebSocketEnd::Kind::closed_without_status: {
          auto closing = self->close_owner(CloseFrame{});
          co_return co_await std::move(closing);
        }
      }
      co_return false;
    }
  }

  // Mirrors browser_to_owner with the sides swapped. The result is false on every path, because
  // only the browser's messages have a size limit.
  static asio::awaitable<bool> owner_to_browser(Relay* self) {
    bool controls_open = true;
    while (true) {
      auto event = co_await async::select(self->stop_, async::when(controls_open, self->owner_->controls()),
                                          self->owner_->inbox());
      if (event.index() == 0) co_return false;
      if (event.index() == 1) {
        std::optional<WebSocketMessage>& control = std::get<1>(event);
        if (!control) {
          controls_open = false;
          continue;
        }
        auto forwarding = self->to_browser(std::move(*control));
        if (!co_await std::move(forwarding)) {
          auto closing = self->close_browser(CloseFrame{});
          co_return co_await std::move(closing);
        }
        continue;
      }
      std::optional<WebSocketInput>& input = std::get<2>(event);
      // An inbox that closes without an end record is treated like an end without a status.
      if (!input) {
        auto closing = self->close_browser(CloseFrame{});
        co_return co_await std::move(closing);
      }
      if (auto* message = std::get_if<WebSocketMessage>(&*input)) {
        auto forwarding = self->to_browser(std::move(*message));
        if (!co_await std::move(forwarding)) {
          auto closing = self->close_browser(CloseFrame{});
          co_return co_await std::move(closing);
        }
        continue;
      }
      const WebSocketEnd& end = std::get<WebSocketEnd>(*input);
      // Only a close that carried a status is passed on as it came, so an owner's 1001 reaches the
      // browser as 1001.
      if (end.kind == WebSocketEnd::Kind::closed) {
        auto closing = self->close_browser(CloseFrame{end.code, end.reason});
        co_return co_await std::move(closing);
      }
      // The owner's stream ended without a status or failed: the browser
      // gets a close frame without a code.
      auto closing = self->close_browser(CloseFrame{});
      co_return co_await std::move(closing);
    }
  }

  // (Each call's awaitable is made in a statement of its own: g++ 12
  // destroys the temporaries of by-value arguments twice when they stand
  // inside a co_await expression.)
  asio::awaitable<bool> to_owner(WebSocketMessage message) {
    auto sending = owner_->send(std::move(message));
    co_return co_await std::move(sending);
  }

  asio::awaitable<bool> to_browser(WebSocketMessage message) {
    auto sending = browser_.send(std::move(message));
    Status sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  // Returns false so that a direction can co_return it directly as its "not oversize" result. The
  // wait for the owner's close frame is bounded by the grace.
  asio::awaitable<bool> close_owner(CloseFrame frame) {
    auto closing = owner_->close(std::move(frame), timing_.grace);
    co_await std::move(closing);
    co_return false;
  }

  asio::awaitable<bool> close_browser(CloseFrame frame) {
    auto closing = browser_.close(frame.code, frame.reason, timing_.grace);
    (void)co_await std::move(closing);
    co_return false;
  }

  http::WebSocket browser_;
  std::shared_ptr<OwnerSocket> owner_;
  RelayTiming timing_;
  // Cancelled once by run(); both directions select on it, so one that is waiting for input wakes
  // and ends.
  async::CancellationToken stop_;
};

class RelayHandler final : public http::WebSocketHandler {
 public:
  RelayHandler(std::shared_ptr<OwnerSocket> owner, RelayTiming timing) : owner_(std::move(owner)), timing_(timing) {}

  http::WebSocketOptions options() const override {
    // The size limit is what leads to the too_large end that browser_to_owner reports. Control
    // frames must be reported for pings and pongs to reach the owner.
    return http::WebSocketOptions{.max_message_bytes = sockets::browser::max_browser_message_bytes,
                                  .report_control_frames = true};
  }

  asio::awaitable<void> run(http::WebSocket socket) override {
    // Moving the pointer out leaves owner_ null, so the handler serves one socket and a second run
    // returns at once.
    std::shared_ptr<OwnerSocket> owner = std::move(owner_);
    if (!owner) co_return;
    Relay relay(std::move(socket), std::move(owner), timing_);
    co_await relay.run();
  }

 private:
  std::shared_ptr<OwnerSocket> owner_;
  RelayTiming timing_;
};

struct OwnerAddress {
  bool tls = false;
  std::string host;         // as resolved: an IPv6 address without brackets
  std::string port;
  std::string host_header;  // host and port as the URL writes them
  std::string target;       // path and query, as written
};

std::optional<OwnerAddress> owner_address(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  OwnerAddress address;
  const std::string_view scheme = parsed->scheme();
  if (scheme == "wss")
    address.tls = true;
  else if (scheme != "ws")
    return std::nullopt;
  address.host = parsed->host_address();
  if (address.host.empty()) return std::nullopt;
  address.port = parsed->has_port() ? std::string(parsed->port()) : (address.tls ? "443" : "80");
  address.host_header = std::string(parsed->encoded_host_and_port());
  address.target = std::string(parsed->encoded_resource());
  if (address.target.empty()) address.target = "/";
  return address;
}

asio::awaitable<bool> connect_tcp(http::WebSocketStream& stream, const OwnerAddress& address,
                                  ConnectBound& bound) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Closing the transport would not end a name lookup, so the resolver is cancelled as well.
  bound.state->cut = [&resolver, &stream] {
    resolver.cancel();
    stream.close_transport();
  };
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, address.port, relay_tuple);
  // From here on the bound cuts the stream only (the resolver is local).
  bound.state->cut = [&stream] { stream.close_transport(); };
  // The bound may pass just as the lookup succeeds, so the flag is checked along with the error.
  if (rec || bound.state->expired) co_return false;
  const boost::system::error_code cec = co_await stream.connect(std::move(endpoints));
  co_return !cec && !bound.state->expired;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<OwnerSocket>, ConnectFailure>> connect_owner(std::string url,
                                                                                          RelayTiming timing) {
  const std::optional<OwnerAddress> address = owner_address(url);
  if (!address) co_return std::unexpected(ConnectFailure::failed);
  auto executor = co_await asio::this_coro::executor;
  // One bound covers lookup, connect, TLS and upgrade together, so a slow step leaves less time
  // for the rest. Until connect_tcp sets a cut, expiry only raises the flag.
  ConnectBound bound(executor, timing.connect_timeout, nullptr);

  if (!address->tls) {
    auto owner = std::make_shared<OwnerStream>(executor, http::WebSocketStream(executor));
    if (!co_await connect_tcp(owner->ws(), *address, bound)) co_return std::unexpected(bound.failure());
    // Lifts the stream's own expiry; the upgrade is limited by the bound and by the timeouts set
    // next.
    owner->ws().expires_never();
    configure_owner_stream(owner->ws());
    // The cut that connect_tcp left in place still closes this stream, so the bound can abort the
    // upgrade too.
    const boost::system::error_code ec =
        co_await owner->ws().handshake(address->host_header, address->target);
    if (ec || bound.state->expired) co_return std::unexpected(bound.failure());
    // The connection now outlives the bound, which must no longer be able to cut it.
    bound.state->cut = nullptr;
    co_return owner;
  }

  Result<std::shared_ptr<asio::ssl::context>> context = http::tls::client_context();
  if (!context) co_return std::unexpected(ConnectFailure::failed);
  auto owner = std::make_shared<OwnerStream>(executor, http::WebSocketStream(executor, **context));
  // The stream was built from this context, so the owner takes the shared pointer to keep it
  // alive.
  owner->tls = std::move(*context);
  // The expected host has to be set on the TLS handle before the handshake begins.
  if (!http::tls::expect_peer(owner->ws().tls_handle(), address->host))
    co_return std::unexpected(ConnectFailure::failed);
  if (!co_await connect_tcp(owner->ws(), *address, bound)) co_return std::unexpected(bound.failure());
  // The TLS handshake runs under the bound; the WebSocket timeouts are set only after it.
  owner->ws().expires_never();
  const boost::system::error_code hec = co_await owner->ws().tls_handshake();
  if (hec || bound.state->expired) co_return std::unexpected(bound.failure());
  configure_owner_stream(owner->ws());
  const boost::system::error_code ec = co_await owner->ws().handshake(address->host_header, address->target);
  if (ec || bound.state->expired) co_return std::unexpected(bound.failure());
  bound.state->cut = nullptr;
  co_return owner;
}

std::shared_ptr<http::WebSocketHandler> relay_handler(std::shared_ptr<OwnerSocket> owner, RelayTiming timing) {
  return std::make_shared<RelayHandler>(std::move(owner), timing);
}

}  // namespace ostrel::control_plane::relay
