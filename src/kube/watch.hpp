// Watches: the event stream of one watch request, and the list-then-watch
// of one named pod that survives ended streams and expired versions.
//
// A watch answer is a chunked body with one JSON WatchEvent per line
// ({"type": ADDED | MODIFIED | DELETED | BOOKMARK | ERROR, "object": …});
// chunk borders fall anywhere, so lines are cut from the bytes as they come.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "kube/client.hpp"

namespace ostrel::kube {

struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

// Decodes one line of a watch body.
Result<WatchEvent> parse_watch_event(std::string_view line);

// Cuts a watch body into lines as its bytes arrive and decodes each.
class WatchLineParser {
 public:
  explicit WatchLineParser(std::size_t max_line = std::size_t{16} << 20) : max_line_(max_line) {}
  // The events completed by these bytes, in order. Empty lines are skipped.
  Result<std::vector<WatchEvent>> feed(std::string_view bytes);
  // Bytes of an unfinished line are held.
  bool holds_partial_line() const { return !partial_.empty(); }

 private:
  std::size_t max_line_;
  std::string partial_;
};

// The events of one watch request, in order.
class WatchStream {
 public:
  WatchStream(WatchStream&&) noexcept;
  WatchStream& operator=(WatchStream&&) noexcept;
  ~WatchStream();

  // The next event, or none once the server ended the stream. A transport
  // failure mid-stream is an error.
  asio::awaitable<Result<std::optional<WatchEvent>>> next();

  struct Impl;
  explicit WatchStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// How long a PodWatch waits before it watches again after a stream that
// reported nothing: `initial` after the first such stream, doubled after
// each further one in a row up to `max`. Each pause is jittered: half the
// delay plus `jitter()` (a fraction from 0 to 1) of the other half, so
// many watches cut at once do not come back at once.
struct WatchBackoff {
  std::chrono::steady_clock::duration initial = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration max = std::chrono::seconds(10);
  // Empty: a uniformly random fraction.
  std::function<double()> jitter;

  // The pause after `streams` unproductive streams in a row (at least 1).
  std::chrono::steady_clock::duration pause(std::size_t streams) const;
};

// Follows one pod by name: lists it, then watches from the list's version.
// BOOKMARKs move the version on; an ERROR carrying Status 410 (the version
// is too old) lists again, reporting only what changed since the last
// event; an ended or broken stream is watched again from the last version.
// No event is lost or reported twice.
//
// A stream that moved the version (a BOOKMARK or an event of the pod), or
// whose expiry led to a list that found a change, is followed at once; one
// that ended, broke or expired without either is followed after the
// back-off's pause (the runtime's monotonic time), so a server that keeps
// cutting watches is not asked again in a tight loop.
class PodWatch {
 public:
  PodWatch(std::shared_ptr<const Client> client, std::string ns, std::string name, WatchBackoff backoff = {});

  // The next change of the pod: ADDED, MODIFIED or DELETED with the pod. The
  // first call reports the pod as listed (ADDED) when it exists.
  asio::awaitable<Result<WatchEvent>> next();

  const std::string& resource_version() const { return resource_version_; }
  std::size_t lists() const { return lists_; }      // for tests
  std::size_t watches() const { return watches_; }  // for tests

 private:
  asio::awaitable<Status> relist();
  // Ends the current stream: the next watch comes at once when it moved
  // the version, else after a pause.
  void end_stream();

  std::shared_ptr<const Client> client_;
  std::string ns_;
  std::string name_;
  std::string resource_version_;
  std::optional<nlohmann::json> known_;  // the pod as last reported
  std::deque<WatchEvent> pending_;
  std::optional<WatchStream> stream_;
  WatchBackoff backoff_;
  bool progressed_ = false;        // the current stream moved the version
  std::size_t unproductive_ = 0;   // streams in a row that did not
  bool listed_ = false;
  std::size_t lists_ = 0;
  std::size_t watches_ = 0;
};

}  // namespace ostrel::kube
