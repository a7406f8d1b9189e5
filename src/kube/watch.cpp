/*
 * Follows pods through the API's watch stream, one JSON event per line, and keeps a single pod's
 * view continuous across streams. Client::watch_pods opens a stream, WatchStream::next pulls body
 * pieces through WatchLineParser and queues the events, and PodWatch::next hands them out.
 * PodWatch lists first, watches from the listed version, and reopens from the last version seen
 * when a stream ends. A 410 answer means that version is too old, so it lists again and reports
 * just the difference. Streams that bring no progress lengthen the pause before the next one.
 */
#include "kube/watch.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "async/time.hpp"
#include "http/client.hpp"
#include "json/text.hpp"

namespace ostrel::kube {

// Text that isn't JSON fails the same object check, since a discarded value is not an object.
Result<WatchEvent> parse_watch_event(std::string_view line) {
  auto j = json::parse_value_or_discarded(line);
  if (!j.is_object()) return fail("watch event is not a JSON object", ErrorKind::invalid_data);
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return fail("watch event has no type", ErrorKind::invalid_data);
  auto object = j.find("object");
  if (object == j.end() || !object->is_object()) return fail("watch event has no object", ErrorKind::invalid_data);
  return WatchEvent{type->get<std::string>(), std::move(*object)};
}

// Pieces may split events anywhere. After "A\nB" the event A is returned and B waits in partial_
// for its newline. An error discards the events already parsed in the same call.
Result<std::vector<WatchEvent>> WatchLineParser::feed(std::string_view bytes) {
  std::vector<WatchEvent> out;
  for (;;) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) break;
    std::string_view piece = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    std::string joined;
    std::string_view line = piece;
    if (!partial_.empty()) {
      // Emptying partial_ here makes the kept text join only the first line of this piece. joined
      // owns the bytes that line then points into.
      joined = std::exchange(partial_, {});
      joined += piece;
      line = joined;
    }
    if (line.size() > max_line_) return fail("watch event exceeds " + std::to_string(max_line_) + " bytes", ErrorKind::invalid_data);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto event = parse_watch_event(line);
    if (!event) return fail(std::move(event).error());
    out.push_back(std::move(*event));
  }
  partial_.append(bytes);
  // Checked without a newline too, so an endless line can't grow the buffer from call to call.
  if (partial_.size() > max_line_) return fail("watch event exceeds " + std::to_string(max_line_) + " bytes", ErrorKind::invalid_data);
  return out;
}

// ---- WatchStream --------------------------------------------------------------------------------

struct WatchStream::Impl {
  http::ClientResponse response;
  WatchLineParser parser;
  std::deque<WatchEvent> ready;
  // Makes the end permanent: later calls return none without reading the response again.
  bool ended = false;
};

WatchStream::WatchStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WatchStream::WatchStream(WatchStream&&) noexcept = default;
WatchStream& WatchStream::operator=(WatchStream&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
WatchStream::~WatchStream() = default;

asio::awaitable<Result<std::optional<WatchEvent>>> WatchStream::next() {
  auto& impl = *impl_;
  // A piece may complete no event or several, so reading goes on until one is queued, and surplus
  // events serve later calls.
  while (impl.ready.empty()) {
    if (impl.ended) co_return std::nullopt;
    CO_TRY(std::optional<payload::Bytes> piece, co_await impl.response.read_available());
    if (!piece) {
      impl.ended = true;
      if (impl.parser.holds_partial_line())
        co_return fail("watch stream ended inside an event", ErrorKind::invalid_data);
      co_return std::nullopt;
    }
    CO_TRY(std::vector<WatchEvent> events, impl.parser.feed(piece->view()));
    for (auto& event : events) impl.ready.push_back(std::move(event));
  }
  WatchEvent event = std::move(impl.ready.front());
  impl.ready.pop_front();
  co_return event;
}

asio::awaitable<Result<WatchStream>> Client::watch_pods(std::string ns, Selectors selectors,
                                                        std::string resource_version) const {
  std::string target = with_selectors(resource_path(ns, "pods"), selectors);
  // with_selectors adds a '?' only when a selector is set, so the separator depends on the target
  // so far.
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "watch=true&allowWatchBookmarks=true";
  if (!resource_version.empty()) target += "&resourceVersion=" + http::percent_encode(resource_version);
  target += "&timeoutSeconds=" + std::to_string(options().watch_timeout.count());
  CO_TRY(http::ClientResponse response, co_await open_stream(std::move(target)));
  auto impl = std::make_unique<WatchStream::Impl>();
  impl->response = std::move(response);
  co_return WatchStream(std::move(impl));
}

// ---- PodWatch ---------------------------------------------------------------------------------------

std::chrono::steady_clock::duration WatchBackoff::pause(std::size_t streams) const {
  auto delay = initial;
  // Stopping at max keeps the doubling from overflowing. With initial 1 s and max 30 s, 3 streams
  // give 4 s, and 6 reach 32 s, which is then cut to 30 s.
  for (std::size_t i = 1; i < streams && delay < max; ++i) delay *= 2;
  delay = std::min(delay, max);
  double fraction = 0;
  if (jitter) {
    fraction = jitter();
  } else {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    fraction = std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  }
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto half = delay / 2;
  // The pause lies between half the delay and all of it: 4 s with a fraction of 0.5 gives 2 + 1 =
  // 3 s.
  return half + std::chrono::duration_cast<std::chrono::steady_clock::duration>((delay - half) * fraction);
}

PodWatch::PodWatch(std::shared_ptr<const Client> client, std::string ns, std::string name, WatchBackoff backoff)
    : client_(std::move(client)), ns_(std::move(ns)), name_(std::move(name)), backoff_(std::move(backoff)) {}

// Settles the stream's account: progress clears the count, none adds one. Without an open stream
// it does nothing, so a second call can't count twice.
void PodWatch::end_stream() {
  if (!stream_) return;
  stream_.reset();
  unproductive_ = progressed_ ? 0 : unproductive_ + 1;
  progressed_ = false;
}

asio::awaitable<Status> PodWatch::relist() {
  // After a 410 event the old stream is still open; this closes it and counts it before the list.
  end_stream();
  ++lists_;
  Selectors selectors{.field = "metadata.name=" + name_};
  CO_TRY(ObjectList list, co_await client_->list_pods(ns_, std::move(selectors)));
  // The next watch starts at the list's version, so changes made after the list are still
  // delivered.
  resource_version_ = list.resource_version;
  std::optional<nlohmann::json> now;
  for (auto& item : list.items)
    if (object_name(item) == name_) now = std::move(item);
  // Report only the change from what was last reported.
  if (now && !known_) {
    pending_.push_back({"ADDED", *now});
  } else if (now && known_ && (kube::resource_version(*now) != kube::resource_version(*known_) || object_uid(*now) != object_uid(*known_))) {
    pending_.push_back({"MODIFIED", *now});
  } else if (!now && known_) {
    pending_.push_back({"DELETED", *known_});
  }
  // A change found by the list is progress, as an event of a stream is.
  if (!pending_.empty()) unproductive_ = 0;
  // Updated after the comparison, which needs the old object; a deletion is reported with that
  // last known object.
  known_ = std::move(now);
  listed_ = true;
  co_return Status{};
}

asio::awaitable<Result<WatchEvent>> PodWatch::next() {
  for (;;) {
    if (!pending_.empty()) {
      WatchEvent event = std::move(pending_.front());
      pending_.pop_front();
      co_return event;
    }
    // A failed list leaves listed_ false, so the next call lists again.
    if (!listed_) {
      CO_TRY_VOID(co_await relist());
      continue;
    }
    if (!stream_) {
      if (unproductive_ > 0) {
        const auto pause = backoff_.pause(unproductive_);
        if (pause > std::chrono::steady_clock::duration::zero()) co_await async::sleep_for(pause);
      }
      ++watches_;
      Selectors selectors{.field = "metadata.name=" + name_};
      auto opened = co_await client_->watch_pods(ns_, std::move(selectors), resource_version_);
      if (!opened) {
        // A version too old for the server can also be answered before
        // the stream starts.
        if (opened.error().upstream_status() == 410) {
          // No stream was opened, so end_stream has nothing to count. Counting here makes repeated
          // 410 answers back off too.
          ++unproductive_;
          listed_ = false;
          continue;
        }
        co_return fail(std::move(opened).error());
      }
      stream_.emplace(std::move(*opened));
      progressed_ = false;
    }
    auto next = co_await stream_->next();
    if (!next) {
      // A stream broken mid-way is watched again from the last version; a
      // failure to open that watch is returned above.
      end_stream();
      // Malformed data goes to the caller; other read failures reopen the watch.
      if (next.error().is(ErrorKind::invalid_data)) co_return fail(std::move(next).error());
      continue;
    }
    if (!*next) {
      end_stream();
      continue;
    }
    WatchEvent event = std::move(**next);
    if (event.type == "BOOKMARK") {
      // A bookmark carries no change but moves the version on, so a quiet pod's watch is less
      // likely to restart from one too old.
      if (auto rv = kube::resource_version(event.object); !rv.empty()) resource_version_ = rv;
      progressed_ = true;
      continue;
    }
    if (event.type == "ERROR") {
      const int code = event.object.value("code", 0);
      if (code == 410) {
        listed_ = false;
        continue;
      }
      co_return fail(
          api_error("GET", resource_path(ns_, "pods") + " (watch)", code, json::dump_value(event.object)));
    }
    if (event.type != "ADDED" && event.type != "MODIFIED" && event.type != "DELETED")
      co_return fail("watch event of unknown type " + event.type, ErrorKind::invalid_data);
    if (object_name(event.object) != name_) continue;
    // Version and known_ are stored before the event is handed out: a reopened watch continues
    // after it, and a later list doesn't report it twice.
    if (auto rv = kube::resource_version(event.object); !rv.empty()) resource_version_ = rv;
    progressed_ = true;
    if (event.type == "DELETED")
      known_.reset();
    else
      known_ = event.object;
    co_return event;
  }
}

}  // namespace ostrel::kube
