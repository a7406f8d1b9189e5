/*
 * Talks to the Kubernetes API over HTTPS and turns its answers into JSON values, lists, streams or
 * typed errors. A client picks one credential source when it is created; for each attempt a
 * request asks that source for a login, picks the HTTP client that fits it and sends. A first 401
 * marks a renewable credential stale and the request is sent once more. Credential state sits
 * behind an async mutex in its source, while the HTTP client for a plugin's certificate has its
 * own plain mutex. The free functions at the end build paths, classify errors and read fields out
 * of returned objects.
 */
#include "kube/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "async/runtime.hpp"
#include "async/semaphore.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "clock.hpp"
#include "http/client.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace ostrel::kube {

namespace {

// The error text in run_exec_plugin spells this limit out as 1 MiB, so the two must change
// together.
constexpr std::size_t kExecOutputLimit = std::size_t{1} << 20;
constexpr std::size_t kExecStderrTail = 2048;
constexpr std::size_t kErrorExcerpt = 200;

// What one request logs in with.
struct Login {
  // Empty when the request is to carry no Authorization header, as with a login by certificate
  // alone.
  std::optional<Secret> token;
  std::optional<std::string> certificate_pem;  // from an exec plugin
  // Set exactly when certificate_pem is; decode_exec_credential refuses one without the other.
  std::optional<Secret> key_pem;
};

// Where logins come from. Client::Impl::start calls login() before each attempt, so
// implementations do their own caching, and calls invalidate() only after a first 401.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual asio::awaitable<Result<Login>> login() = 0;
  // After a 401: the next login() fetches anew. False when nothing would
  // change.
  virtual bool invalidate() = 0;
};

class FixedLogin final : public CredentialSource {
 public:
  explicit FixedLogin(std::optional<Secret> token) { login_.token = std::move(token); }
  asio::awaitable<Result<Login>> login() override { co_return login_; }
  // Returning false makes start() hand the 401 to its caller, since the same token would only be
  // refused again.
  bool invalidate() override { return false; }

 private:
  Login login_;
};

// Strips trailing whitespace only. Token files often end in a newline, which would otherwise
// become part of the Authorization header.
std::string trim_token(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

Result<std::string> read_token_file(std::string path) {
  auto text = TRY(sys::read_file(path));
  std::string token = trim_token(std::move(text));
  // A file holding nothing but whitespace also ends up here, because the check comes after
  // trimming.
  if (token.empty()) return fail("token file " + path + " is empty", ErrorKind::unauthenticated);
  return token;
}

// A token file, read again when it is older than the period and after a
// 401 (projected service-account tokens rotate).
class TokenFileLogin final : public CredentialSource {
 public:
  TokenFileLogin(std::string path, std::chrono::milliseconds period) : path_(std::move(path)), period_(period) {}

  asio::awaitable<Result<Login>> login() override {
    // Held across the file read, so logins that arrive meanwhile wait and then use the token just
    // read instead of reading the file again.
    auto guard = co_await mu_.lock();
    auto ex = co_await asio::this_coro::executor;
    // Taken before the read, so the token's age includes the time the read took.
    const auto now = async::now(ex);
    if (!token_ || stale_ || now - read_at_ >= period_) {
      // The lambda owns a copy of the path and so does not depend on this object while it runs
      // elsewhere.
      auto reader = [path = path_] { return read_token_file(path); };
      CO_TRY(std::string token, co_await async::spawn_blocking(std::move(reader)));
      // Reached only when the read succeeded. After a failure the old token, read time and stale
      // flag stay as they were, so the next login tries the file again.
      token_ = Secret(std::move(token));
      read_at_ = now;
      stale_ = false;
    }
    Login login;
    login.token = token_;
    co_return login;
  }

  bool invalidate() override {
    stale_ = true;  // a plain flag: the next login() under the lock reads it
    return true;
  }

 private:
  async::AsyncMutex mu_;
  std::string path_;
  std::chrono::milliseconds period_;
  std::optional<Secret> token_;
  async::SteadyClock::time_point read_at_{};
  std::atomic<bool> stale_{false};
};

// ---- exec credential plugins ---------------------------------------------------------

struct PipeRead {
  std::string bytes;
  bool truncated = false;
  bool aborted = false;  // cancelled (the caller's bound)
};

// Reads a pipe to its end, keeping the first `limit` bytes (or, with
// `keep_tail`, the last ones).
asio::awaitable<PipeRead> read_pipe(sys::UniqueFd fd, std::size_t limit, bool keep_tail) {
  auto ex = co_await asio::this_coro::executor;
  // release() gives up ownership of the descriptor to the stream, which closes it when the
  // coroutine ends. Closing it in both places could hit a descriptor number already reused.
  asio::posix::stream_descriptor pipe(ex, fd.release());
  PipeRead out;
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out.bytes.append(buffer, n);
    // Trimming after each read keeps memory near limit plus one buffer, while reading goes on to
    // the end so that the child does not block on a full pipe. With a tail limit of 2048, 2000
    // bytes held and 100 more read, the first 52 are dropped.
    if (out.bytes.size() > limit) {
      out.truncated = true;
      if (keep_tail)
        out.bytes.erase(0, out.bytes.size() - limit);
      else
        out.bytes.resize(limit);
    }
    // End of file arrives as an error code too and is the normal way out. Only a cancellation is
    // marked, so that run_exec_plugin can tell a cut-off read from a finished one.
    if (ec == asio::error::operation_aborted) out.aborted = true;
    if (ec) break;
  }
  co_return out;
}

// Yields one character per input byte, with a space for anything outside printable ASCII. Line
// breaks therefore cannot split an error message, and a multi-byte UTF-8 character becomes several
// spaces.
std::string printable_excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= limit) break;
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : ' ');
  }
  return out;
}

struct ExecOutcome {
  Login login;
  // Unix time in milliseconds. Empty means the plugin gave no expiry, and ExecLogin then keeps the
  // credential until a 401.
  std::optional<std::uint64_t> expires_at_ms;
};

// The value of KUBERNETES_EXEC_INFO, through which the plugin learns the API version expected of
// it. interactive is false to match the null stdin it is started with.
std::string exec_info(const ExecPlugin& plugin) {
  nlohmann::json info = {{"apiVersion", plugin.api_version},
                         {"kind", "ExecCredential"},
                         {"spec", {{"interactive", false}}}};
  return json::dump_value(info);
}

Result<ExecOutcome> decode_exec_credential(const std::string& what, const std::string& text) {
  // Never quote the output: it holds the credential.
  auto j = json::parse_value_or_discarded(text);
  if (!j.is_object()) return fail(what + ": its output is not an ExecCredential JSON object", ErrorKind::invalid_data);
  // A missing kind is let through; one that is present must be the string ExecCredential.
  auto kind = j.find("kind");
  if (kind != j.end() && !(kind->is_string() && *kind == "ExecCredential"))
    return fail(what + ": its output is not an ExecCredential", ErrorKind::invalid_data);
  auto status = j.find("status");
  if (status == j.end() || !status->is_object())
    return fail(what + ": its ExecCredential has no status", ErrorKind::invalid_data);
  // Treats a missing, non-string or empty field as absent, so an empty token next to a certificate
  // pair is simply not used.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = status->find(key);
    if (it == status->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  ExecOutcome out;
  if (auto token = text_of("token")) out.login.token = Secret(std::move(*token));
  auto cert = text_of("clientCertificateData");
  auto key = text_of("clientKeyData");
  // A certificate cannot be used for TLS without its key, so half a pair fails here rather than
  // later when the HTTP client is built.
  if (cert.has_value() != key.has_value())
    return fail(what + ": its ExecCredential gives a client certificate without its key, or a key without its "
                       "certificate",
                ErrorKind::invalid_data);
  if (cert) {
    out.login.certificate_pem = std::move(*cert);
    out.login.key_pem = Secret(std::move(*key));
  }
  if (!out.login.token && !out.login.certificate_pem)
    return fail(what + ": its ExecCredential has neither a token nor a client certificate", ErrorKind::invalid_data);
  // An expiry that is present but unreadable fails the whole login; ignoring it would cache the
  // credential as if it never expired.
  if (auto expiry = text_of("expirationTimestamp")) {
    auto ms = parse_rfc3339_ms(*expiry);
    if (!ms) return fail(what + ": its expirationTimestamp is not an RFC 3339 time", ErrorKind::invalid_data);
    out.expires_at_ms = *ms;
  }
  return out;
}

// Runs the plugin once and decodes its stdout. Plugin and environment are taken by value because
// the coroutine frame must own them across suspensions. There is no time bound in here: the caller
// sets one and ends the run by cancelling.
asio::awaitable<Result<ExecOutcome>> run_exec_plugin(ExecPlugin plugin, std::vector<std::string> env) {
  const std::string what = "exec credential plugin " + plugin.command;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors from leaking into other programs the process starts. The
  // child receives its ends as descriptors 1 and 2 through options.fds.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return fail(Error::io(what + ": pipe", errno));
  // Wrapped at once, so that each early return below closes whatever is open by then.
  sys::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return fail(Error::io(what + ": pipe", errno));
  sys::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  sys::SpawnOptions options;
  options.program = plugin.command;
  // By convention argv[0] is the program's own name; the configured arguments follow it.
  options.argv.push_back(plugin.command);
  for (const auto& arg : plugin.args) options.argv.push_back(arg);
  options.env = std::move(env);
  options.stdin_mode = sys::StdinMode::null;
  options.fds = {{out_write.get(), 1}, {err_write.get(), 2}};
  auto spawned = sys::Child::spawn(options);
  if (!spawned) co_return fail(std::move(spawned).error().context(what));
  sys::Child child = std::move(*spawned);
  // The parent must drop its write ends after the spawn. While it holds them the pipes still have
  // a writer, and the reads below would not see end of file even after the child exits.
  out_write.reset();
  err_write.reset();

  using namespace boost::asio::experimental::awaitable_operators;
  // Both pipes are drained at the same time. Reading stdout to its end first could hang, with the
  // child blocked writing to a full stderr pipe and so never closing stdout.
  auto [out, err] = co_await (read_pipe(std::move(out_read), kExecOutputLimit, false) &&
                              read_pipe(std::move(err_read), kExecStderrTail, true));
  // Both reads end on a cancellation: it is reported once, as Asio does.
  if (out.aborted || err.aborted) throw boost::system::system_error(asio::error::operation_aborted);
  CO_TRY(sys::ExitStatus exit, co_await child.wait());
  // Checked ahead of the output, so a failing plugin is reported with its exit status and the end
  // of its stderr. Stdout is not quoted, as it may hold a credential.
  if (!exit.success()) {
    std::string text = what + " failed: " + exit.to_string();
    const std::string tail = printable_excerpt(err.bytes, kExecStderrTail);
    if (!tail.empty()) text += ": " + std::string(err.truncated ? "…" : "") + tail;
    co_return fail(text, ErrorKind::unauthenticated);
  }
  // Only the first part was kept, so it cannot be decoded as a complete document.
  if (out.truncated) co_return fail(what + ": its output exceeds 1 MiB", ErrorKind::invalid_data);
  co_return decode_exec_credential(what, out.bytes);
}

// Merges the plugin's variables into the base environment so that added names replace inherited
// ones. With base A=1, B=2 and a plugin setting B=3, the result is A=1, B=3 and
// KUBERNETES_EXEC_INFO.
std::vector<std::string> exec_environment(const ExecPlugin& plugin, std::vector<std::string> base) {
  std::map<std::string, std::string> added;
  for (const auto& [name, value] : plugin.env) added[name] = value;
  // Set after the plugin's own variables, so a configured value of the same name is overwritten.
  added["KUBERNETES_EXEC_INFO"] = exec_info(plugin);
  std::vector<std::string> out;
  for (auto& entry : base) {
    auto eq = entry.find('=');
    // Without '=' in the entry eq is npos, and the whole entry is compared as the name.
    if (added.contains(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : added) out.push_back(name + "=" + value);
  return out;
}

// An exec plugin's credential, cached until shortly before it expires and
// fetched again after a 401. One run at a time.
class ExecLogin final : public CredentialSource {
 public:
  ExecLogin(ExecPlugin plugin, std::vector<std::string> base_env, std::chrono::milliseconds bound,
            std::chrono::milliseconds margin, std::shared_ptr<const clock::Clock> clock)
      : plugin_(std::move(plugin)),
        base_env_(std::move(base_env)),
        bound_(bound),
        margin_(margin),
        clock_(std::move(clock)) {}

  asio::awaitable<Result<Login>> login() override {
    // Held for the whole plugin run. Callers that arrive meanwhile wait here and then normally
    // find the new credential in the cache.
    auto guard = co_await mu_.lock();
    if (cached_ && !stale_) {
      if (!cached_->expires_at_ms) co_return cached_->login;
      CO_TRY(std::uint64_t now, clock_->now_ms());
      // The margin is added to now rather than taken from the expiry, because an unsigned
      // subtraction would wrap for an expiry smaller than the margin. With expiry 10000 and margin
      // 1000, a login at 8999 uses the cache and one at 9000 runs the plugin.
      if (now + static_cast<std::uint64_t>(margin_.count()) < *cached_->expires_at_ms) co_return cached_->login;
    }
    // Dropped before the run, so after a failure or timeout nothing old is served and the next
    // login runs the plugin again.
    cached_.reset();
    // Counts runs started, including those that fail or time out.
    runs_.fetch_add(1);
    std::vector<std::string> env = exec_environment(plugin_, base_env_);
    Error timed_out("exec credential plugin " + plugin_.command + " timed out after " +
                        std::to_string(bound_.count()) + " ms",
                    ErrorKind::timed_out);
    // Calling the coroutine only creates it; the process is not started until the awaitable is
    // awaited under the time bound.
    auto run = run_exec_plugin(plugin_, std::move(env));
    auto outcome = co_await async::with_timeout(bound_, std::move(run), std::move(timed_out));
    if (!outcome) co_return fail(std::move(outcome).error());
    cached_ = std::move(*outcome);
    stale_ = false;
    // A credential that already expires within the margin is still handed out here, and the next
    // login fetches another.
    co_return cached_->login;
  }

  bool invalidate() override {
    stale_ = true;
    return true;
  }

  std::size_t runs() const { return runs_.load(); }

 private:
  async::AsyncMutex mu_;
  ExecPlugin plugin_;
  std::vector<std::string> base_env_;
  std::chrono::milliseconds bound_;
  std::chrono::milliseconds margin_;
  std::shared_ptr<const clock::Clock> clock_;
  std::optional<ExecOutcome> cached_;  // GUARDED_BY(mu_)
  // Atomic because invalidate() sets it without taking mu_.
  std::atomic<bool> stale_{false};
  std::atomic<std::size_t> runs_{0};
};

// object[section][key], when both levels are there.
const nlohmann::json* nested_member(const nlohmann::json& object, std::string_view section, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto s = object.find(section);
  if (s == object.end() || !s->is_object()) return nullptr;
  auto it = s->find(key);
  if (it == s->end()) return nullptr;
  // Points into the caller's object, so it is valid only while that object lives and is not
  // changed.
  return &*it;
}

// An empty string comes back as an empty string, not as nullopt. Callers for whom empty means
// absent, such as object_uid and pod_ip, check for it themselves.
std::optional<std::string> string_at(const nlohmann::json& object, std::string_view section, std::string_view key) {
  const nlohmann::json* value = nested_member(object, section, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Error messages name the path without its query. With no '?' find gives npos and substr returns
// the whole target.
std::string target_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

// ---- Client ----------------------------------------------------------------------------

struct Client::Impl {
  Config config;
  ClientOptions options;
  http::Origin origin;
  std::shared_ptr<http::HttpClient> http;
  std::unique_ptr<CredentialSource> credentials;
  // Not owned: it is valid because credentials is set once in create() and lives as long as this
  // Impl.
  ExecLogin* exec = nullptr;  // within credentials, when it is one

  // The client for a certificate an exec plugin handed out.
  mutable std::mutex mu;
  // The certificate exec_http was built with. The two are set together under mu, and only after
  // the new client was created.
  std::optional<std::string> exec_certificate;  // GUARDED_BY(mu)
  std::shared_ptr<http::HttpClient> exec_http;  // GUARDED_BY(mu)

  // Settings common to both HTTP clients. client_for starts from them and replaces just the
  // certificate and key.
  http::ClientOptions http_options() const {
    http::ClientOptions out;
    out.timeout = options.request_timeout;
    out.trust_pem = config.ca_pem;
    out.server_name = config.tls_server_name;
    out.client_certificate_pem = config.client_certificate_pem;
    out.client_key_pem = config.client_key_pem;
    return out;
  }

  Result<std::shared_ptr<http::HttpClient>> client_for(const Login& login) {
    // Logins without a certificate share the client made in create(), which presents the
    // configured certificate if there is one.
    if (!login.certificate_pem) return http;
    std::lock_guard lock(mu);
    // Reusing the client while the certificate is unchanged avoids building one per request. A new
    // certificate replaces it, and requests under way keep the old client through their own
    // shared_ptr.
    if (exec_certificate == login.certificate_pem && exec_http) return exec_http;
    auto http_options_now = http_options();
    http_options_now.client_certificate_pem = login.certificate_pem;
    http_options_now.client_key_pem = login.key_pem;
    auto made = http::HttpClient::create(std::move(http_options_now));
    if (!made) return fail(std::move(made).error().context("exec credential plugin client certificate"));
    exec_certificate = login.certificate_pem;
    exec_http = std::move(*made);
    return exec_http;
  }

  // Sends the request and returns the answer's head, logging in again once
  // after a 401 when the credential can change.
  asio::awaitable<Result<http::ClientResponse>> start(std::string method, std::string target,
                                                      std::optional<std::string> body,
                                                      std::chrono::milliseconds timeout) {
    // Runs at most twice. A 401 on the second attempt is returned as an ordinary response, which
    // call() and open_stream() turn into an error.
    for (int attempt = 0;; ++attempt) {
      CO_TRY(Login login, co_await credentials->login());
      CO_TRY(std::shared_ptr<http::HttpClient> client, client_for(login));
      http::ClientRequest request;
      // Method, target and body are copied, not moved, because a second attempt needs them again.
      request.method = method;
      request.origin = origin;
      request.target = target;
      request.headers.emplace_back("Accept", "application/json");
      // The token travels in secret_headers, apart from the plain headers, and stays wrapped in
      // Secret.
      if (login.token) request.secret_headers.emplace_back("Authorization", Secret("Bearer " + login.token->reveal()));
      if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = payload::Bytes::copy_of(*body);
      }
      auto started = co_await client->start(std::move(request), timeout);
      if (!started) co_return fail(std::move(started).error());
      // The order matters: invalidate() is reached only for a 401 on the first attempt, so other
      // answers leave the cached credential alone.
      if (started->status() == 401 && attempt == 0 && credentials->invalidate()) {
        (void)co_await started->read_text(64 * 1024);  // keeps the connection when it can
        continue;
      }
      co_return std::move(*started);
    }
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(Config config, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->origin = TRY_CTX(http::Origin::parse(config.server), "Kubernetes API server of " + config.source);
  // Plain HTTP is refused because a bearer token would cross the network unencrypted.
  if (!impl->origin.tls)
    return fail("Kubernetes API server of " + config.source + " must be an https URL", ErrorKind::invalid_input);
  if (!options.clock) options.clock = std::make_shared<clock::SystemClock>();
  // config is moved here, so its source is read from impl->config afterwards. Both members must be
  // filled before http_options() is called for the HTTP client.
  impl->config = std::move(config);
  impl->options = std::move(options);
  impl->http = TRY_CTX(http::HttpClient::create(impl->http_options()), "Kubernetes API client of " + impl->config.source);
  const Config& c = impl->config;
  // The first source present wins: exec plugin, then token file, then fixed token. With none of
  // them FixedLogin holds no token and requests go out without an Authorization header.
  if (c.exec) {
    auto base = impl->options.exec_environment ? *impl->options.exec_environment : sys::current_environment();
    auto exec = std::make_unique<ExecLogin>(*c.exec, std::move(base), impl->options.exec_timeout,
                                            impl->options.exec_refresh_margin, impl->options.clock);
    // The typed pointer is kept before ownership moves to the base-class pointer, so that
    // exec_runs() can reach runs() without a cast.
    impl->exec = exec.get();
    impl->credentials = std::move(exec);
  } else if (c.token_file) {
    impl->credentials = std::make_unique<TokenFileLogin>(*c.token_file, impl->options.token_file_period);
  } else {
    impl->credentials = std::make_unique<FixedLogin>(c.token);
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const Config& Client::config() const { return impl_->config; }
const ClientOptions& Client::options() const { return impl_->options; }
std::size_t Client::exec_runs() const { return impl_->exec ? impl_->exec->runs() : 0; }

asio::awaitable<Result<nlohmann::json>> Client::call(std::string method, std::string target,
                                                     std::optional<nlohmann::json> body) const {
  // This copy keeps the Impl alive while the coroutine is suspended, even if the Client is
  // destroyed meanwhile.
  auto impl = impl_;
  std::optional<std::string> text_body;
  if (body) text_body = json::dump_value(*body);
  CO_TRY(http::ClientResponse response,
         co_await impl->start(method, target, std::move(text_body), impl->options.request_timeout));
  const int status = response.status();
  // The size limit applies to error bodies as well, as the text is read before the status is
  // judged.
  CO_TRY(std::string text, co_await response.read_text(impl->options.max_response_bytes));
  if (status < 200 || status > 299) co_return fail(api_error(method, target_path(target), status, text));
  auto j = json::parse_value_or_discarded(text);
  if (j.is_discarded())
    co_return fail(Error(method + " " + target_path(target) + ": the answer is not JSON", ErrorKind::invalid_data));
  co_return j;
}

asio::awaitable<Result<nlohmann::json>> Client::create_pod(std::string ns, nlohmann::json pod) const {
  // Not a coroutine itself: it passes on the awaitable of call(), which owns its arguments by
  // value, so no reference to these parameters outlives the return.
  return call("POST", resource_path(ns, "pods"), std::move(pod));
}

asio::awaitable<Result<nlohmann::json>> Client::get_pod(std::string ns, std::string name) const {
  return call("GET", resource_path(ns, "pods", name), std::nullopt);
}

asio::awaitable<Result<ObjectList>> Client::list_pods(std::string ns, Selectors selectors) const {
  std::string target = with_selectors(resource_path(ns, "pods"), selectors);
  CO_TRY(nlohmann::json list, co_await call("GET", std::move(target), std::nullopt));
  ObjectList out;
  out.resource_version = string_at(list, "metadata", "resourceVersion").value_or("");
  // Missing or null items count as an empty list; any other type that is not an array is an error.
  auto items = list.find("items");
  if (items != list.end() && items->is_array())
    for (auto& item : *items) out.items.push_back(std::move(item));
  else if (items != list.end() && !items->is_null())
    co_return fail(Error("GET " + resource_path(ns, "pods") + ": the list has no items array", ErrorKind::invalid_data));
  co_return out;
}

asio::awaitable<Result<nlohmann::json>> Client::delete_pod(std::string ns, std::string name,
                                                           std::optional<std::string> uid) const {
  nlohmann::json options = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  // With this precondition the API server refuses the delete when the name now belongs to a pod
  // with another uid, which protects a pod recreated under the same name.
  if (uid) options["preconditions"] = {{"uid", *uid}};
  return call("DELETE", resource_path(ns, "pods", name), std::move(options));
}

asio::awaitable<Result<nlohmann::json>> Client::get_secret(std::string ns, std::string name) const {
  return call("GET", resource_path(ns, "secrets", name), std::nullopt);
}

asio::awaitable<Result<nlohmann::json>> Client::create_secret(std::string ns, nlohmann::json secret) const {
  return call("POST", resource_path(ns, "secrets"), std::move(secret));
}

asio::awaitable<Result<http::ClientResponse>> Client::open_stream(std::string target) const {
  auto impl = impl_;
  // The watch time plus one ordinary request time, so that a watch lasting its full period still
  // has room to open and finish.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(impl->options.watch_timeout) +
                     impl->options.request_timeout;
  CO_TRY(http::ClientResponse response, co_await impl->start("GET", target, std::nullopt, bound));
  const int status = response.status();
  if (status < 200 || status > 299) {
    auto text = co_await response.read_text(64 * 1024);
    // If reading the error body fails too, the HTTP status is still reported, with an empty body.
    co_return fail(api_error("GET", target_path(target), status, text ? *text : std::string()));
  }
  // The body is left unread for the caller to consume as it arrives.
  co_return std::move(response);
}

// ---- paths and errors ----------------------------------------------------------------------

std::string resource_path(std::string_view ns, std::string_view resource, std::string_view name) {
  // Namespace default, resource pods and name web-0 give /api/v1/namespaces/default/pods/web-0. An
  // empty name gives the path of the whole collection.
  std::string out = "/api/v1/namespaces/" + http::percent_encode(ns) + "/" + http::percent_encode(resource);
  if (!name.empty()) out += "/" + http::percent_encode(name);
  return out;
}

std::string with_selectors(std::string target, const Selectors& selectors) {
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    // Looks at the target as it stands each time, so the first selector added gets '?' and the
    // next '&', and a target that already has a query is extended.
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += key;
    target += '=';
    target += http::percent_encode(value);
  };
  add("labelSelector", selectors.label);
  add("fieldSelector", selectors.field);
  return target;
}

namespace {

// Reasons are tested before bare statuses because they say more: AlreadyExists and Conflict both
// come with HTTP 409. A 409 without a known reason ends as other, and a 503 as unavailable.
ErrorKind kind_for_api_error(int status, std::string_view reason) {
  if (reason == "NotFound") return ErrorKind::not_found;
  if (reason == "AlreadyExists") return ErrorKind::already_exists;
  if (reason == "Conflict") return ErrorKind::conflict;
  if (reason == "Unauthorized" || status == 401) return ErrorKind::unauthenticated;
  if (reason == "Forbidden" || status == 403) return ErrorKind::permission_denied;
  if (reason == "Invalid" || status == 422) return ErrorKind::invalid_input;
  if (status == 404) return ErrorKind::not_found;
  if (status == 408 || status == 429 || status >= 500) return ErrorKind::unavailable;
  return ErrorKind::other;
}

}  // namespace

Error api_error(std::string_view method, std::string_view path, int status, std::string_view body) {
  const std::string what = std::string(method) + " " + std::string(path);
  auto j = json::parse_value_or_discarded(body);
  // Only a Kubernetes Status object supplies a reason and message, giving for example "GET /p:
  // NotFound (HTTP 404)". Any other body, such as a proxy's HTML page, is quoted as a short
  // printable excerpt.
  if (j.is_object() && j.value("kind", "") == "Status") {
    const std::string reason = j.value("reason", "");
    const std::string message = j.value("message", "");
    std::string text = what + ": " + (reason.empty() ? "HTTP " + std::to_string(status) : reason + " (HTTP " + std::to_string(status) + ")");
    if (!message.empty()) text += ": " + message;
    return Error(std::move(text), kind_for_api_error(status, reason)).with_upstream_status(status);
  }
  std::string text = what + ": HTTP " + std::to_string(status);
  const std::string excerpt = printable_excerpt(body, kErrorExcerpt);
  if (!excerpt.empty()) text += ": " + excerpt;
  return Error(std::move(text), kind_for_api_error(status, "")).with_upstream_status(status);
}

// ---- accessors -----------------------------------------------------------------------------

std::string object_name(const nlohmann::json& object) {
  // Falls back to generateName, which an object may carry before the server has given it a name.
  // The result is empty when neither is there.
  if (auto name = string_at(object, "metadata", "name"); name && !name->empty()) return *name;
  return string_at(object, "metadata", "generateName").value_or("");
}

std::optional<std::string> object_uid(const nlohmann::json& object) {
  auto uid = string_at(object, "metadata", "uid");
  if (uid && uid->empty()) return std::nullopt;
  return uid;
}

std::string resource_version(const nlohmann::json& object) {
  return string_at(object, "metadata", "resourceVersion").value_or("");
}

std::optional<std::string> label(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* labels = nested_member(object, "metadata", "labels");
  if (labels == nullptr || !labels->is_object()) return std::nullopt;
  auto it = labels->find(key);
  if (it == labels->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> pod_phase(const nlohmann::json& pod) { return string_at(pod, "status", "phase"); }

std::optional<std::string> pod_ip(const nlohmann::json& pod) {
  auto ip = string_at(pod, "status", "podIP");
  if (ip && ip->empty()) return std::nullopt;
  return ip;
}

std::optional<std::string> pod_condition(const nlohmann::json& pod, std::string_view type) {
  const nlohmann::json* conditions = nested_member(pod, "status", "conditions");
  if (conditions == nullptr || !conditions->is_array()) return std::nullopt;
  for (const auto& condition : *conditions) {
    // An entry of the right type but without a string status is passed over, and the search goes
    // on to later entries.
    if (!condition.is_object() || condition.value("type", "") != type) continue;
    auto value = condition.find("status");
    if (value != condition.end() && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> secret_data(const nlohmann::json& secret) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!secret.is_object()) return out;
  auto data = secret.find("data");
  // A secret without data is valid and gives an empty list, whereas one bad entry fails the whole
  // call. The errors name the key but not its value.
  if (data == secret.end() || data->is_null()) return out;
  if (!data->is_object()) return fail("secret " + object_name(secret) + ": data is not an object", ErrorKind::invalid_data);
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string())
      return fail("secret " + object_name(secret) + ": data " + key + " is not a string", ErrorKind::invalid_data);
    auto decoded = json::base64_decode(value.get_ref<const std::string&>());
    if (!decoded)
      return fail("secret " + object_name(secret) + ": data " + key + " is not base64", ErrorKind::invalid_data);
    out.emplace_back(key, std::move(*decoded));
  }
  return out;  // nlohmann objects iterate in ascending key order
}

// Returns Unix time in milliseconds. For 1970-01-02T00:00:00.5+01:00 there is 1 day, or 86400 s,
// less the 3600 s offset, giving 82800 s and the result 82800500.
Result<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
  auto bad = [&] { return fail("invalid RFC 3339 time", ErrorKind::invalid_data); };
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // The bounds check lets the fixed positions below be tried on text of any length; a short one
    // yields nullopt.
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  // The length test comes before the separators are indexed. 20 is the shortest form: 19
  // characters of date and time plus the zone letter.
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return bad();
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 is allowed for leap seconds, and the sum below makes it the first second of the next
  // minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return bad();
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    int scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      // The scale goes 100, 10, 1, 0, so digits after the third are accepted but add nothing:
      // .1239 gives 123.
      scale /= 10;
      ++at;
    }
    if (at == start) return bad();
  }
  std::int64_t offset_s = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':') return bad();
    // A positive offset means local time is ahead of UTC, which is why it is subtracted below.
    offset_s = (*oh * 3600 + *om * 60) * (text[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return bad();
  }
  if (at != text.size()) return bad();
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  // Times before 1970 are refused, as the unsigned result cannot hold them. The test comes after
  // the offset because that can move a time across the epoch.
  if (seconds < 0) return bad();
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(millis);
}

}  // namespace ostrel::kube
