// A small Kubernetes API client: the pod and secret calls the sandbox
// cluster makes, over the project's HTTPS client.
//
// TLS is always verified: against the configuration's certificate authority
// when it names one (the system trust store is then not used), else the
// system store; an endpoint given as an IP address is matched against the
// certificate's IP SANs and sends no SNI; `tls-server-name` replaces the
// name checked. The login is a bearer token (fixed, read from a file again
// every minute and after a 401, or from an exec credential plugin, cached
// until shortly before its expiry and fetched again after a 401) and/or a
// client certificate.
//
// Every path segment and query value is percent-encoded; every call is
// bounded (30 s by default). An error answer is decoded as a Status into an
// Error carrying the HTTP status (upstream_status) and the reason in its
// text; the reasons NotFound, AlreadyExists and Conflict are also the kinds
// not_found, already_exists and conflict. Tokens, keys and exec output never
// appear in a log line or an error text.
//
// Objects stay JSON values (nlohmann::json); the accessors below read the
// few fields callers need.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "kube/config.hpp"

namespace ostrel::clock {
class Clock;
}
namespace ostrel::http {
class ClientResponse;
}

namespace ostrel::kube {

namespace asio = boost::asio;

struct ClientOptions {
  // Bound of one API call (connect, send and the whole answer).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Bound of one run of an exec credential plugin.
  std::chrono::milliseconds exec_timeout{std::chrono::seconds(30)};
  // How often a token file is read again at least.
  std::chrono::milliseconds token_file_period{std::chrono::minutes(1)};
  // An exec credential is fetched again this long before it expires.
  std::chrono::milliseconds exec_refresh_margin{std::chrono::seconds(10)};
  // How long one watch request runs before the server ends it (its
  // timeoutSeconds); the call's bound is this plus request_timeout.
  std::chrono::seconds watch_timeout{std::chrono::minutes(5)};
  // Largest answer body read (lists of every pod of a namespace included).
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // The wall clock that credential expiries are compared with (none: the
  // system clock).
  std::shared_ptr<const clock::Clock> clock;
  // The environment an exec plugin gets before its own entries are added
  // (none: this process's environment).
  std::optional<std::vector<std::string>> exec_environment;
};

// Equality selectors, as the API writes them ("a=b,c=d"); empty: none.
struct Selectors {
  std::string label;
  std::string field;
};

struct ObjectList {
  std::string resource_version;
  std::vector<nlohmann::json> items;
};

class WatchStream;

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(Config config, ClientOptions options = {});
  ~Client();

  asio::awaitable<Result<nlohmann::json>> create_pod(std::string ns, nlohmann::json pod) const;
  asio::awaitable<Result<nlohmann::json>> get_pod(std::string ns, std::string name) const;
  // Every matching pod in one answer (no `limit` is sent).
  asio::awaitable<Result<ObjectList>> list_pods(std::string ns, Selectors selectors) const;
  // Deletes with DeleteOptions whose only setting is the UID precondition
  // (when given); returns the answer (the pod or a Status).
  asio::awaitable<Result<nlohmann::json>> delete_pod(std::string ns, std::string name,
                                                     std::optional<std::string> uid) const;
  asio::awaitable<Result<nlohmann::json>> get_secret(std::string ns, std::string name) const;
  asio::awaitable<Result<nlohmann::json>> create_secret(std::string ns, nlohmann::json secret) const;

  // One watch request on pods from `resource_version`, with bookmarks.
  asio::awaitable<Result<WatchStream>> watch_pods(std::string ns, Selectors selectors,
                                                  std::string resource_version) const;

  // A call on any path of the API ("/api/v1/..."; its segments already
  // encoded), with an optional JSON body.
  asio::awaitable<Result<nlohmann::json>> call(std::string method, std::string target,
                                               std::optional<nlohmann::json> body) const;

  // A GET whose answer is read as it arrives (a watch), bounded by
  // watch_timeout plus request_timeout; an error status is decoded here.
  asio::awaitable<Result<http::ClientResponse>> open_stream(std::string target) const;

  const Config& config() const;
  const ClientOptions& options() const;
  // Times an exec plugin ran (for tests).
  std::size_t exec_runs() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "/api/v1/namespaces/<ns>/<resource>[/<name>]", each part percent-encoded.
std::string resource_path(std::string_view ns, std::string_view resource, std::string_view name = {});
// "labelSelector=…&fieldSelector=…" with the values percent-encoded (empty
// selectors left out), joined to `target` with '?' or '&'.
std::string with_selectors(std::string target, const Selectors& selectors);

// The error of an answer with status 400..599: its Status decoded when the
// body is one, else the status and a short excerpt of the body.
Error api_error(std::string_view method, std::string_view path, int status, std::string_view body);

// Accessors of objects (empty or none when the field is absent).
std::string object_name(const nlohmann::json& object);  // name, else generateName
std::optional<std::string> object_uid(const nlohmann::json& object);
std::string resource_version(const nlohmann::json& object);
std::optional<std::string> label(const nlohmann::json& object, std::string_view key);
std::optional<std::string> pod_phase(const nlohmann::json& pod);
std::optional<std::string> pod_ip(const nlohmann::json& pod);
// The status of the pod's condition of that type ("True", "False", ...).
std::optional<std::string> pod_condition(const nlohmann::json& pod, std::string_view type);
// A secret's data, base64-decoded, in ascending key order; a value that is
// not base64 is an error naming the key.
Result<std::vector<std::pair<std::string, std::string>>> secret_data(const nlohmann::json& secret);

// Milliseconds since the epoch of an RFC 3339 time ("2026-01-02T03:04:05Z",
// fractions and offsets allowed).
Result<std::uint64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace ostrel::kube
