// Cloud Storage clients, the credential slot and the warm-up reads.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "async/interval.hpp"
#include "async/semaphore.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "bucket/gcs.hpp"
#include "http/client.hpp"

namespace ostrel::bucket {

// Filled in once by build_clients and then held by shared pointer, so copies of a StorageClient
// use the same HTTP client, credentials and limits.
struct StorageClient::Impl {
  http::Origin origin;
  std::shared_ptr<const http::HttpClient> http;
  google::CredentialsHandle credentials;
  GcsClientOptions options;
};

namespace {

constexpr std::size_t kErrorBodyLimit = 65536;

// Of the 5xx answers, 501 and 505 are final. So is 412, the answer to a failed generation
// precondition, which repeating the request would not cure.
bool retryable_status(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The attempt counts from 0. The initial backoff is doubled that many times and capped, then a
// random wait between half and all of it is drawn so that clients do not retry in step. With the
// defaults, attempt 0 waits 100 to 200 ms and attempt 3 waits 800 to 1600 ms.
std::chrono::milliseconds backoff(const GcsClientOptions& options, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto base = options.initial_backoff;
  // Stopping at the cap keeps a large attempt number from overflowing. From 200 ms the sixth
  // doubling gives 12800 ms, which the next line cuts to 8000.
  for (int i = 0; i < attempt && base < options.max_backoff; ++i) base *= 2;
  base = std::min(base, options.max_backoff);
  // The upper bound is at least 1, so a zero backoff still gives a valid range, 0 to 1 ms.
  std::uniform_int_distribution<long> jitter(base.count() / 2, std::max<long>(base.count(), 1));
  return std::chrono::milliseconds(jitter(rng));
}

}  // namespace

const GcsClientOptions& StorageClient::options() const { return impl_->options; }
const google::CredentialsHandle& StorageClient::credentials() const { return impl_->credentials; }
std::shared_ptr<const http::HttpClient> StorageClient::http() const { return impl_->http; }

asio::awaitable<Result<http::ClientResponse>> StorageClient::call_once(
    std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<Bytes> body) const {
  // Credentials are asked again on each attempt, so a retry sees refreshed headers, and a client
  // built over an empty slot picks up the real ones once they are set.
  auto auth = co_await impl_->credentials->headers();
  if (!auth) co_return fail(std::move(auth).error());
  http::ClientRequest request;
  request.method = std::move(method);
  request.origin = impl_->origin;
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.secret_headers = std::move(auth->headers);
  request.body = std::move(body);
  // The time limit applies to one attempt. A call with retries can therefore run well past
  // request_timeout, with the backoff waits on top.
  co_return co_await impl_->http->start(std::move(request), impl_->options.request_timeout);
}

asio::awaitable<Result<http::ClientResponse>> StorageClient::call(
    std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<Bytes> body) const {
  const auto& options = impl_->options;
  for (int attempt = 1;; ++attempt) {
    // The arguments are copied rather than moved because a later attempt needs them again.
    auto response = co_await call_once(method, target, headers, body);
    std::optional<Error> error;
    bool retry = false;
    if (!response) {
      error = std::move(response).error();
      // A failure to obtain credentials also arrives here, and is retried under the same two error
      // kinds.
      retry = error->is(ErrorKind::unavailable) || error->is(ErrorKind::timed_out);
    } else if (response->status() >= 400) {
      const int status = response->status();
      // The error is built before the body is read, so a failed body read costs only the log line.
      error = http::status_error(method, impl_->origin, target, status);
      retry = retryable_status(status);
      // Reading a short error body keeps the connection for reuse (absent
      // objects are common); the service's reason helps with a misnamed
      // bucket, which also answers 404.
      auto reason = co_await response->read_text(kErrorBodyLimit);
      if (reason) log::debug("ostrel::bucket::gcs", "storage request failed",
                             {{"status", status}, {"reason", reason->substr(0, 300)}});
    } else {
      // A status below 400, redirects included, goes back to the caller with its body unread.
      co_return response;
    }
    // Testing before the wait means the last failure returns at once. A max_attempts of 1 or less
    // still makes one request.
    if (!retry || attempt >= options.max_attempts) co_return fail(std::move(*error));
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff(options, attempt - 1));
    // A cancelled wait throws, which leaves the loop instead of starting another attempt.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<GcsClients>> build_clients(google::CredentialsHandle credentials, GcsClientOptions options) {
  // Each call makes its own 2 permits, so buckets share the limit only when they are given copies
  // of one GcsClients.
  auto permits = std::make_shared<const async::Semaphore>(2);
  auto impl = std::make_shared<StorageClient::Impl>();
  if (options.endpoint.empty()) {
    auto endpoint = google::storage_endpoint();
    if (!endpoint) co_return fail(std::move(endpoint).error());
    impl->origin = *endpoint;
  } else {
    auto endpoint = http::Origin::parse(options.endpoint);
    if (!endpoint) co_return fail(std::move(endpoint).error());
    impl->origin = *endpoint;
  }
  auto http = http::HttpClient::create({.timeout = options.request_timeout});
  if (!http) co_return fail(std::move(http).error());
  impl->http = std::move(*http);
  impl->credentials = std::move(credentials);
  // The stored options keep the endpoint as given, possibly empty; the resolved address is in
  // origin.
  impl->options = options;
  auto client = std::make_shared<const StorageClient>(std::move(impl));
  co_return GcsClients{client, client, std::move(permits)};
}

// "logs" becomes "projects/_/buckets/logs". A slash is refused because it would add a segment to
// the resource name.
Result<std::string> bucket_name(std::string_view bucket) {
  if (bucket.empty() || bucket.find('/') != std::string_view::npos)
    return fail("invalid storage bucket", ErrorKind::invalid_input);
  return std::string(kBucketResourcePrefix) + std::string(bucket);
}

// The name must carry the resource prefix, as bucket_name produces it; substr throws on a shorter
// one. bare_ is cut from the member name_, since the parameter has been moved from, and so relies
// on name_ being declared before it.
GcsBucket::GcsBucket(GcsClients clients, std::string name)
    : clients_(std::move(clients)), name_(std::move(name)), bare_(name_.substr(kBucketResourcePrefix.size())) {}

asio::awaitable<Result<std::shared_ptr<GcsBucket>>> GcsBucket::create(std::string bucket, GcsClientOptions options) {
  auto http = http::HttpClient::create();
  if (!http) co_return fail(std::move(http).error());
  auto credentials = google::application_default_credentials(std::move(*http));
  if (!credentials) co_return fail(std::move(credentials).error());
  co_return co_await connect(std::move(bucket), std::move(*credentials), std::move(options));
}

asio::awaitable<Result<std::shared_ptr<GcsBucket>>> GcsBucket::connect(std::string bucket,
                                                                       google::CredentialsHandle credentials,
                                                                       GcsClientOptions options) {
  // The name is checked first, so a bad one fails before any client is built.
  auto name = bucket_name(bucket);
  if (!name) co_return fail(std::move(name).error());
  auto clients = co_await build_clients(std::move(credentials), std::move(options));
  if (!clients) co_return fail(std::move(clients).error());
  co_return std::make_shared<GcsBucket>(std::move(*clients), std::move(*name));
}

Result<std::shared_ptr<GcsBucket>> GcsBucket::with_clients(std::string bucket, GcsClients clients) {
  auto name = TRY(bucket_name(bucket));
  return std::make_shared<GcsBucket>(std::move(clients), std::move(name));
}

// ---- the credential slot --------------------------------------------------------

bool CredentialSlot::set(google::CredentialsHandle credentials) {
  // The exchange succeeds only while the slot still holds null, so of several concurrent callers
  // offering credentials just one gets true.
  std::shared_ptr<const google::Credentials> empty;
  return value_.compare_exchange_strong(empty, std::move(credentials));
}

google::CredentialsHandle CredentialSlot::get() const { return value_.load(); }

asio::awaitable<Result<google::AuthHeaders>> PendingCredentials::headers() const {
  // The slot is looked up on every call, so binding takes effect with the next request. The local
  // handle keeps the credentials alive across the await.
  if (auto bound = slot_->get()) co_return co_await bound->headers();
  // The counter is shared by all instances and keeps tags distinct within the process even when
  // two clock readings are equal.
  static std::atomic<std::uint64_t> counter{0};
  google::AuthHeaders empty;
  empty.entity_tag = "pending-" + std::to_string(counter.fetch_add(1)) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  co_return empty;
}

// ---- WarmGcs ----------------------------------------------------------------------

asio::awaitable<Result<WarmGcs>> WarmGcs::create(GcsClientOptions options) {
  // The slot is shared between the credentials inside the clients and the WarmGcs, which lets bind
  // fill it after the clients exist.
  auto slot = std::make_shared<CredentialSlot>();
  auto clients = co_await build_clients(std::make_shared<PendingCredentials>(slot), std::move(options));
  if (!clients) co_return fail(std::move(clients).error());
  WarmGcs warm(std::move(*clients), std::move(slot));
  co_await warm.warm();
  co_return warm;
}

namespace {

// Any status counts as success, because an answer means a connection was opened. call_once avoids
// backoff waits that would use up the warm-up limit.
asio::awaitable<Result<int>> warm_read(std::shared_ptr<const StorageClient> storage) {
  auto response = co_await storage->call_once("GET", "/storage/v1/b/ostrel-warmup/o/connection?alt=media",
                                              std::vector<std::pair<std::string, std::string>>{}, std::nullopt);
  if (!response) co_return fail(std::move(response).error());
  co_return response->status();
}

}  // namespace

// Reading through storage is enough, as build_clients makes control the same object.
asio::awaitable<void> WarmGcs::warm() const {
  // Whatever comes (an answer, an error, the limit) is dropped.
  auto outcome = co_await async::with_timeout(kWarmLimit, warm_read(clients_.storage));
  (void)outcome;
}

asio::awaitable<void> WarmGcs::keep_warm() const {
  // Missed ticks are skipped: one late read at once, then the 20 s grid.
  async::Interval interval(co_await asio::this_coro::executor, kPeriod, async::MissedTicks::skip);
  interval.reset();  // the first tick is one period away
  for (;;) {
    // Tick and read run one after the other, so warm-up reads from this loop do not overlap.
    co_await interval.tick();
    co_await warm();
  }
}

Result<std::shared_ptr<GcsBucket>> WarmGcs::bind(WarmGcs self, std::string bucket,
                                                 google::CredentialsHandle credentials) {
  // The name is checked before the slot is filled, because filling cannot be undone and a bad name
  // would use it up.
  auto name = bucket_name(bucket);
  if (!name) return fail(std::move(name).error());
  // Copies of a WarmGcs share the slot, so only the first successful bind among them gets a
  // bucket.
  if (!self.pending_->set(std::move(credentials))) return fail("storage already assigned", ErrorKind::conflict);
  self.pending_.reset();
  // The bucket takes over the same clients, and with them the open connections and the permits.
  return std::make_shared<GcsBucket>(std::move(self.clients_), std::move(*name));
}

}  // namespace ostrel::bucket
