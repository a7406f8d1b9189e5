// The assignment call: a POST of the environment to the spare's control
// route, answered by the new host's handle.
#pragma once

#include <chrono>
#include <memory>

#include "sandbox/gke/cluster.hpp"

namespace ostrel::http {
class HttpClient;
}

namespace ostrel::sandbox::gke {

inline constexpr std::chrono::seconds kAssignmentTimeout{120};

class HttpAssignment final : public HostAssignment {
 public:
  // A client with a 120 s bound on the whole call, plain http to any
  // address (spare routes are pod addresses) and no redirects followed.
  static Result<std::shared_ptr<HttpAssignment>> create(std::chrono::milliseconds timeout = kAssignmentTimeout);
  explicit HttpAssignment(std::shared_ptr<const http::HttpClient> client);

  // POST <control route without trailing "/">/assign with the spare's
  // bearer token and the environment as a JSON object. A status of 400 or
  // more fails with the HTTP status error naming the URL; any other answer
  // (a 3xx included) is decoded strictly as a host handle, under the
  // context "decode host assignment".
  boost::asio::awaitable<Result<ActorHostHandle>> assign(SpareHandle spare, Environment environment) override;

 private:
  std::shared_ptr<const http::HttpClient> client_;
};

}  // namespace ostrel::sandbox::gke
