/*
 * Sends committed socket messages to an outside HTTP endpoint and logs them, without making the
 * caller wait. record_socket_message picks out message events and hands each to
 * SocketMessageDeliveries::start, which claims one of a limited number of slots and spawns a
 * background task; that task calls the sink's deliver once and only logs a failure. The sink's
 * URL, credentials and client are settled once in create, so deliver merely copies them into a
 * request. The slot counter, the sink and the task list sit in one shared block that running
 * deliveries also hold. At shutdown, drain gives the remaining tasks a bounded time to finish.
 */
#include "control_plane/event_sink/event_sink.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "async/background.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "json/base64.hpp"
#include "json/value.hpp"
#include "payload/spool.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::event_sink {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

constexpr std::string_view kLogTarget = "ostrel::control_plane::service";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view message_kind(const actor::ActorSocketMessage& message) {
  return message.kind == actor::ActorSocketMessage::Kind::binary ? "binary" : "text";
}

// The common exit for deliveries that failed, were dropped at the limit or were cut short; none of
// these reaches the caller as an error.
void warn_failed(const Error& error) {
  log::warn(kLogTarget, kDeliveryFailed, {{"error", error.to_string()}});
}

// The specific cause becomes the inner message and the general URL text its context, so the
// different URL faults share one outer wording.
Error invalid_url(std::string cause) {
  return Error(std::move(cause), ErrorKind::invalid_input).context(std::string(kSinkUrlInvalid));
}

}  // namespace

// The triggerId member is written in every case, as null when there is no trigger, so receivers
// see a fixed set of members. The message helper is given its own key name, so no key call
// precedes it.
void write_json(json::Writer& w, const SocketMessageEvent& event) {
  w.begin_object();
  w.key("eventId");
  w.string(event.event_id);
  w.key("actorName");
  w.string(event.actor_name);
  w.key("actorId");
  w.string(event.actor_id);
  w.key("triggerId");
  if (event.trigger_id) {
    w.string(*event.trigger_id);
  } else {
    w.null();
  }
  w.key("connectionId");
  w.string(event.connection_id);
  actor::serialize_socket_message(w, "message", event.message);
  w.end_object();
}

// ---- HttpSocketMessageEventSink ---------------------------------------------

Result<std::shared_ptr<HttpSocketMessageEventSink>> HttpSocketMessageEventSink::create(
    std::string_view url, std::optional<std::string> token, HttpSinkOptions options) {
  // The parsed view points into the caller's characters and owns nothing, so whatever the sink
  // keeps has to be copied out of it before this function returns.
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail(invalid_url(parsed.error().message()));
  const urls::url_view& view = *parsed;
  const std::string scheme = lowered(view.scheme());
  const bool web = scheme == "http" || scheme == "https";
  // An http(s) URL needs a host and a port that fits; those are parse
  // failures, as for any web URL.
  if (web && (!view.has_authority() || view.encoded_host().empty())) return fail(invalid_url("empty host"));
  std::optional<unsigned> port;
  if (web && view.has_port() && !view.port().empty()) {
    // Leading zeros are allowed; the value must fit.
    std::string_view digits = view.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Three ways to fail: a number too large for unsigned sets ec, leftover characters leave end
    // short, and 70000 parses but exceeds 65535. "00080" has been cut to "80" and passes.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return fail(invalid_url("invalid port number"));
    }
    port = value;
  }
  if (!web) return fail(std::string(kSinkUrlScheme), ErrorKind::invalid_input);
  // An empty token is an error and does not fall back to the URL's credentials or to sending none.
  if (token && token->empty()) return fail(std::string(kSinkTokenEmpty), ErrorKind::invalid_input);

  std::string origin_text = scheme + "://" + lowered(view.encoded_host());
  if (port) origin_text += ":" + std::to_string(*port);
  auto origin = http::Origin::parse(origin_text);
  if (!origin) return fail(invalid_url(origin.error().to_string()));

  // Plain http has to be allowed for any host here because the scheme check above accepts it
  // without regard to the host.
  auto client = http::HttpClient::create(http::ClientOptions{
      .timeout = options.delivery_timeout,
      .connect_timeout = options.connect_timeout,
      // One attempt: never sent again on another connection.
      .resend_on_stale_connection = false,
      .allow_plain_http_anywhere = true,
      .redirects = http::RedirectPolicy{.max = options.max_redirects},
  });
  if (!client) return fail(std::move(client).error().context("create the socket event sink's HTTP client"));

  // No check that can return an error follows, so a caller never receives a partly filled sink.
  std::shared_ptr<HttpSocketMessageEventSink> sink(new HttpSocketMessageEventSink());
  sink->url_ = std::string(url);
  sink->origin_ = std::move(*origin);
  sink->target_ = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) sink->target_ += "?" + std::string(view.encoded_query());
  // An explicit token wins over credentials in the URL. Those are percent-decoded by user() and
  // password() before being joined, so user "a" with password "b" is encoded from "a:b" as "YTpi".
  // Empty user info without a password yields no header.
  if (token) {
    sink->authorization_ = Secret("Bearer " + *token);
  } else if (view.has_userinfo() && (!view.user().empty() || view.has_password())) {
    sink->authorization_ = Secret("Basic " + json::base64_encode(view.user() + ":" + view.password()));
  }
  sink->options_ = options;
  sink->client_ = std::move(*client);
  return sink;
}

// The members are read again after the request has been awaited, so the sink must outlive the
// delivery; deliver_once ensures this by holding the shared block that owns it.
asio::awaitable<Status> HttpSocketMessageEventSink::deliver(SocketMessageEvent event) const {
  http::ClientRequest request;
  request.method = "POST";
  request.origin = origin_;
  request.target = target_;
  request.headers.emplace_back("content-type", "application/json");
  if (authorization_) request.secret_headers.emplace_back("authorization", *authorization_);
  request.body = payload::Bytes::copy_of(json::to_json(event));
  // The query is cut from this text, so "/in?key=1" appears in the time-out message as "/in".
  // Without a question mark the whole target is kept.
  const std::string what = "POST " + origin_.to_string() + target_.substr(0, target_.find('?'));

  auto client = client_;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Taken before the exchange starts. The client has the same time limit of its own and may report
  // first, so the clock is compared with this deadline to name the failure.
  const auto deadline = async::now(executor) + options_.delivery_timeout;
  auto response = co_await async::with_timeout(options_.delivery_timeout, client->start(std::move(request)),
                                               Error(what + ": timed out", ErrorKind::timed_out));
  if (!response) {
    // The client reports a cut-off exchange as the step it was in; past the
    // bound, that is the time-out.
    if (async::now(executor) >= deadline) co_return fail(Error(what + ": timed out", ErrorKind::timed_out));
    co_return fail(std::move(response).error());
  }
  const int status = response->status();
  // Only 4xx and 5xx count as a rejection: 404 and 503 fail, while any other final status is
  // treated as delivered.
  if (status >= 400 && status <= 599) {
    co_return fail(http::status_error("POST", origin_, target_, status).context(std::string(kSinkRejected)));
  }
  co_return Status{};
}

// ---- deliveries ---------------------------------------------------------------

struct SocketMessageDeliveries::Shared {
  std::shared_ptr<const SocketMessageEventSink> sink;
  // Raised by start before the task is spawned and lowered when the delivery's body ends, so a
  // spawned delivery that has not run yet already takes up a slot.
  std::atomic<std::size_t> in_flight{0};
  async::BackgroundTasks tasks;  // the deliveries, for the drain at shutdown
};

namespace {

asio::awaitable<void> deliver_once(std::shared_ptr<SocketMessageDeliveries::Shared> shared,
                                   SocketMessageEvent event) {
  // The destructor gives the slot back on a normal return and on an exception alike. Its plain
  // reference is valid because the coroutine's shared parameter is destroyed after the locals.
  struct Done {
    SocketMessageDeliveries::Shared& shared;
    ~Done() { shared.in_flight.fetch_sub(1); }
  } done{*shared};
  Status delivered = co_await shared->sink->deliver(std::move(event));
  if (!delivered) warn_failed(delivered.error());
}

}  // namespace

SocketMessageDeliveries::SocketMessageDeliveries(std::shared_ptr<const SocketMessageEventSink> sink,
                                                 asio::any_io_executor executor, DeliveryLimits limits)
    : shared_(std::make_shared<Shared>()), executor_(std::move(executor)), limits_(limits) {
  shared_->sink = std::move(sink);
}

void SocketMessageDeliveries::start(SocketMessageEvent event) const {
  std::size_t current = shared_->in_flight.load();
  // Testing the limit and taking a slot must be one atomic step. With a limit of 2 and one in
  // flight, two racing callers both read 1; one stores 2, the other's exchange fails, reloads 2
  // and drops its event. A separate load and add would let both in. The weak exchange may also
  // fail without a competitor, which only repeats the test. A limit of 0 drops every event.
  do {
    if (current >= limits_.max_in_flight) {
      warn_failed(Error("socket event sink has " + std::to_string(limits_.max_in_flight) +
                            " deliveries in flight; the event was dropped",
                        ErrorKind::unavailable));
      return;
    }
  } while (!shared_->in_flight.compare_exchange_weak(current, current + 1));
  // Nothing waits for the delivery, and it is not tied to the control
  // plane's cancellation; only the drain at shutdown does.
  shared_->tasks.spawn(executor_, deliver_once(shared_, std::move(event)), "socket message delivery");
}

std::size_t SocketMessageDeliveries::in_flight() const { return shared_->in_flight.load(); }

asio::awaitable<std::size_t> SocketMessageDeliveries::drain(std::chrono::steady_clock::duration bound) const {
  // Only the number of returned entries is used: each stands for one delivery that did not finish
  // within the bound and gets its own warning.
  const std::vector<std::string> cut = co_await shared_->tasks.drain(bound);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    warn_failed(Error("socket message delivery cut short at shutdown", ErrorKind::cancelled));
  }
  co_return cut.size();
}

void record_socket_message(const SocketMessageDeliveries* deliveries, const actor::ActorKey& actor,
                           std::optional<std::string> trigger_id, const actor::ActorSocketEvent& event) {
  // Other kinds of socket event give a null pointer here and are neither sent nor logged.
  const auto* message = std::get_if<actor::ActorSocketEvent::Message>(&event.value);
  if (!message) return;
  // With no deliveries object the message is still logged below. The log line is also written when
  // start drops the event, so it does not show that anything was sent. Each call makes a new event
  // ID, so recording the same message twice gives two distinct events.
  if (deliveries) {
    deliveries->start(SocketMessageEvent{
        .event_id = sys::random_uuid_text(),
        .actor_name = actor.actor_name,
        .actor_id = actor.actor_id,
        .trigger_id = std::move(trigger_id),
        .connection_id = message->connection_id,
        .message = message->message,
    });
  }
  log::info(kLogTarget, kMessageCommitted,
            {{"event", "actor_socket_message_committed"},
             {"actor_name", actor.actor_name},
             {"actor_id", actor.actor_id},
             {"connection_id", message->connection_id},
             {"message_kind", message_kind(message->message)}});
}

}  // namespace ostrel::control_plane::event_sink
