// The socket message event sink: every browser message an actor's host has
// handled is reported, always as the INFO event "actor socket message
// committed" and, when an endpoint is configured (OSTREL_SOCKET_EVENT_URL),
// as a JSON `SocketMessageEvent` posted to it.
//
//   auto sink = TRY(HttpSocketMessageEventSink::create(url, token));
//   SocketMessageDeliveries deliveries(sink, executor);
//   record_socket_message(&deliveries, actor, std::nullopt, event);
//
// Delivery is best effort and never holds up the socket path: each message
// gets one detached task with one attempt (no retry), bounded at 30 s, at
// most 256 in flight; a failure, or a message over that cap, is only logged
// (WARN "actor socket message trigger delivery failed" with `error`). At the
// role's shutdown the deliveries still in flight get a short bound to end
// (`drain`); those cut then are logged the same way.
//
// The bearer token is the control plane's API key. The webhook client
// follows at most 10 redirects, to http and https only, and sends the
// credential only to the configured origin: a redirect to another scheme,
// host or port goes without it. No error or log line holds the token, the
// URL's user information or its query.
//
// Thread safety: a sink and the deliveries are read-only once built and
// shared by any number of tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "http/client.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::event_sink {

inline constexpr std::string_view kSinkUrlInvalid = "socket event sink URL is invalid";
inline constexpr std::string_view kSinkUrlScheme = "socket event sink URL must use HTTP or HTTPS";
inline constexpr std::string_view kSinkTokenEmpty = "socket event sink token must not be empty";
inline constexpr std::string_view kSinkRejected = "socket event sink rejected the event";
inline constexpr std::string_view kMessageCommitted = "actor socket message committed";
inline constexpr std::string_view kDeliveryFailed = "actor socket message trigger delivery failed";

// One handled browser message, as posted to the webhook. JSON members in
// this order: "eventId", "actorName", "actorId", "triggerId" (null when
// none), "connectionId", "message" ({"type":"text"|"binary","data"}, binary
// data as base64). The project is not part of it.
struct SocketMessageEvent {
  std::string event_id;  // a fresh UUID version 4, lower-case hyphenated
  std::string actor_name;
  std::string actor_id;
  std::optional<std::string> trigger_id;
  std::string connection_id;
  actor::ActorSocketMessage message;

  friend bool operator==(const SocketMessageEvent&, const SocketMessageEvent&) = default;
};

void write_json(json::Writer& w, const SocketMessageEvent& event);

// Where handled messages are delivered.
class SocketMessageEventSink {
 public:
  virtual ~SocketMessageEventSink() = default;
  // One delivery attempt.
  virtual boost::asio::awaitable<Status> deliver(SocketMessageEvent event) const = 0;
};

// The webhook client's settings.
struct HttpSinkOptions {
  // Resolving, connecting and the TLS handshake, within the delivery's bound.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // One delivery, redirects included, on the runtime's monotonic time.
  std::chrono::milliseconds delivery_timeout{std::chrono::seconds(30)};
  std::size_t max_redirects = 10;
};

// POSTs each event as JSON to the configured URL, with "authorization"
// "Bearer <token>" when a token is set (without one, user information in the
// URL is sent as Basic credentials; otherwise no "authorization" at all).
// Plain http is allowed to any host: the URL is the operator's.
class HttpSocketMessageEventSink final : public SocketMessageEventSink {
 public:
  // Checks in order: the URL parses ("socket event sink URL is invalid",
  // the parser's error as its cause), its scheme is http or https ("socket
  // event sink URL must use HTTP or HTTPS"), a given token is not empty
  // ("socket event sink token must not be empty"); then builds the client.
  static Result<std::shared_ptr<HttpSocketMessageEventSink>> create(std::string_view url,
                                                                    std::optional<std::string> token,
                                                                    HttpSinkOptions options = {});

  // Transport failures are the client's errors (method, origin and path);
  // a status from 400 to 599 is "socket event sink rejected the event" over
  // the status error; past the delivery bound, "<method origin path>: timed
  // out". Any other final status is success; the body is not read.
  boost::asio::awaitable<Status> deliver(SocketMessageEvent event) const override;

  // The URL as it was given.
  const std::string& url() const { return url_; }
  bool has_token() const { return authorization_.has_value(); }

 private:
  HttpSocketMessageEventSink() = default;

  std::string url_;
  http::Origin origin_;
  std::string target_;                   // path and query, as given
  std::optional<Secret> authorization_;  // the whole header value
  HttpSinkOptions options_;
  std::shared_ptr<const http::HttpClient> client_;
};

struct DeliveryLimits {
  std::size_t max_in_flight = 256;
};

// Starts deliveries to one sink as detached tasks on one executor (the one
// the sink's client connections belong to). Tasks hold the shared state, so
// a delivery outlives the object that started it.
class SocketMessageDeliveries {
 public:
  SocketMessageDeliveries(std::shared_ptr<const SocketMessageEventSink> sink,
                          boost::asio::any_io_executor executor, DeliveryLimits limits = {});

  // Starts one delivery and returns at once; over the in-flight cap the
  // event is dropped with the failure WARN.
  void start(SocketMessageEvent event) const;

  // Deliveries started and not yet ended.
  std::size_t in_flight() const;

  // At shutdown: waits up to `bound` (the runtime's time) for the
  // deliveries in flight, then cancels the rest, each logged with the error
  // "socket message delivery cut short at shutdown"; returns how many.
  boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::duration bound) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor executor_;
  DeliveryLimits limits_;
};

// Reports a handled socket event of `actor`: connect and disconnect events
// are ignored; a message starts its delivery (with `deliveries`) and is
// logged as "actor socket message committed" with `event`
// "actor_socket_message_committed", `actor_name`, `actor_id`,
// `connection_id` and `message_kind` ("text" or "binary"), with or without
// a sink. Never fails, never waits.
void record_socket_message(const SocketMessageDeliveries* deliveries, const actor::ActorKey& actor,
                           std::optional<std::string> trigger_id, const actor::ActorSocketEvent& event);

}  // namespace ostrel::control_plane::event_sink
