/*
 * Serves object storage from memory over HTTP or HTTPS on the loopback address, with faults that a
 * test can ask for, and issues test certificates through the openssl command. One thread per
 * server runs all its connections as coroutines: bytes are parsed into a FakeRequest, the handler
 * returns a FakeReply, and the server sends that reply, delays it, cuts it, streams it or drops
 * the connection. FakeGcs is such a handler; its objects, uploads and queued faults sit under one
 * mutex, since test threads change them while the server thread reads them. FakeStream carries
 * reply bytes from other threads to the server thread through a queue and a waker.
 */
#include "support/fake_gcs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/hex.hpp"
#include "json/text.hpp"

namespace ostrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Flattens a parsed request into plain strings and maps for the handlers. When a query parameter
// or header is repeated, the last value wins.
FakeRequest parse_request(const bhttp::request<bhttp::string_body>& req) {
  FakeRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  std::string_view target = out.target;
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  out.path = percent_decode_bytes(raw_path, false);
  // The raw path is split at slashes before decoding, so an escaped slash stays inside its
  // segment: "/storage/v1/b/k/o/a%2Fb" gives "storage", "v1", "b", "k", "o" and "a/b". Splitting
  // out.path instead would break such an object name in two. Starting at 1 skips the leading
  // slash, and a trailing slash yields a last, empty segment.
  std::size_t start = 1;
  while (start <= raw_path.size()) {
    auto slash = raw_path.find('/', start);
    if (slash == std::string_view::npos) slash = raw_path.size();
    out.segments.push_back(percent_decode_bytes(raw_path.substr(start, slash - start), false));
    start = slash + 1;
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      auto eq = pair.find('=');
      out.query[percent_decode_bytes(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : percent_decode_bytes(pair.substr(eq + 1), true);
      // Needed to end the loop: with no further '&', amp + 1 would wrap to 0, remove nothing and
      // parse the same pair for ever.
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // Header names are stored in lower case, so the handlers must look them up that way, as in
  // header("content-range").
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = req.body();
  return out;
}

// The command goes through a shell, which the quoting and output redirection in TestCa::shared
// depend on. Zero means success.
int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.body = std::move(body);
  return reply;
}

// Creates the certificates on the first call and returns the same set afterwards. Initialisation
// of a local static is thread-safe, and if it throws, the next call tries again from the start in
// a new directory.
const TestCa& TestCa::shared() {
  static const TestCa ca = [] {
    char tmpl[] = "/tmp/ostrel-test-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    std::string dir = tmpl;
    const std::string quiet = " >/dev/null 2>&1";
    // Two unrelated self-signed roots are made, so that tests can present a certificate whose
    // issuer the other side does not trust.
    for (std::string name : {"ca", "other-ca"}) {
      if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=ostrel test " + name + "' -keyout " +
              dir + "/" + name + ".key -out " + dir + "/" + name + ".crt" + quiet) != 0)
        throw std::runtime_error("openssl req failed");
    }
    // Signs a new key with the named root in two steps: a signing request, then a certificate that
    // takes its extensions from the .ext file. The root's .crt and .key must already exist in dir.
    auto issue = [&](const std::string& name, const std::string& subject, const std::string& ext,
                     const std::string& issuer) {
      // The temporary stream closes at the end of this statement, so the extensions are on disk
      // before openssl reads them.
      std::ofstream(dir + "/" + name + ".ext") << ext << "\n";
      if (run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '" + subject + "' -keyout " + dir + "/" + name +
              ".key -out " + dir + "/" + name + ".csr" + quiet) != 0 ||
          run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + issuer + ".crt -CAkey " + dir +
              "/" + issuer + ".key -CAcreateserial -days 2 -extfile " + dir + "/" + name + ".ext -out " + dir + "/" +
              name + ".crt" + quiet) != 0)
        throw std::runtime_error("openssl x509 failed");
      return TlsFiles{dir + "/" + name + ".crt", dir + "/" + name + ".key", ""};
    };
    TestCa out;
    out.ca_file = dir + "/ca.crt";
    out.other_ca_file = dir + "/other-ca.crt";
    out.server = issue("server", "/CN=localhost", "subjectAltName=DNS:localhost", "ca");
    out.server_ip = issue("server-ip", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "ca");
    // Signed by the trusted root but valid only for a name other than localhost, so a client that
    // connects to localhost and checks host names must refuse it.
    out.server_other_name = issue("server-other", "/CN=api.cluster.test", "subjectAltName=DNS:api.cluster.test", "ca");
    out.client = issue("client", "/CN=ostrel-test-client", "extendedKeyUsage=clientAuth", "ca");
    // Has the same subject as client, so only the issuer tells the two apart.
    out.other_client = issue("other-client", "/CN=ostrel-test-client", "extendedKeyUsage=clientAuth", "other-ca");
    return out;
  }();
  return ca;
}

// ---- FakeHttpServer -------------------------------------------------------------

struct FakeHttpServer::Impl {
  // Called on the server thread, one request at a time, so a handler that blocks stalls the other
  // connections too.
  Handler handler;
  // Must be declared before the acceptor, which is built from it and has to be destroyed before
  // it.
  asio::io_context io;
  // Null for a plain HTTP server; session and origin choose by this.
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Atomic because tests read it while the server thread counts.
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex names_mu;
  std::vector<std::string> names;  // GUARDED_BY(names_mu)
  std::thread thread;

  // Answers requests on one connection until it closes, fails or a reply ends it. Returning is
  // what closes the connection, as the socket belongs to the calling session coroutine.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests because a read may already have taken in the start of the next one;
    // the parser, by contrast, serves for a single message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the limit to 3 GiB, as Beast's default for requests is far too small for large
      // uploads. The 64-bit type matters: 3 << 30 does not fit in an int.
      parser.body_limit(std::uint64_t{3} << 30);
      beast::error_code ec;
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto request = parser.release();
      FakeReply reply = handler(parse_request(request));
      // Waits on a timer rather than sleeping, so other connections go on being served. The
      // handler has already run, so its effects are visible before the delay ends.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Closes without sending a byte, though the handler's work is done: the client cannot tell
      // whether its request took effect.
      if (reply.drop) co_return;
      if (reply.stream) {
        if (!co_await stream_reply(stream, reply)) co_return;
        continue;
      }
      // Written by hand because the headers must promise more than is sent. With a 10-byte body
      // cut at 4, the client reads "Content-Length: 10", gets 4 bytes and then the end of the
      // connection. A cut beyond the body sends all of it, but still closes.
      if (reply.cut_body_at) {
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Cut\r\n";
        for (auto& [name, value] : reply.headers) raw += name + ": " + value + "\r\n";
        raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        raw += reply.body.substr(0, std::min(*reply.cut_body_at, reply.body.size()));
        co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      for (auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive());
      // A HEAD answer states the length of the body it leaves out. The length must be set before
      // the body is cleared, and prepare_payload is not used here because it would work from the
      // emptied body.
      if (request.method() == bhttp::verb::head) {
        response.content_length(response.body().size());
        response.body().clear();
      } else {
        response.prepare_payload();
      }
      co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive() || reply.close_after) co_return;
    }
  }

  // Writes a chunked reply as its stream is written; false when the
  // connection is to close.
  template <class Stream>
  asio::awaitable<bool> stream_reply(Stream& stream, const FakeReply& reply) {
    beast::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    for (auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Used as a signal, not a clock: it never expires by itself, and cancelling it wakes the loop
    // below.
    auto wake = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = wake;
    // The waker may run on any thread, so it only posts to the server thread, where the timer is
    // used. It holds the timer weakly, so a wake-up that arrives after this reply has ended does
    // nothing.
    reply.stream->set_waker([this, weak] {
      asio::post(io, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    bool keep = true;
    for (bool open = true; open;) {
      auto items = reply.stream->take();
      // No wake-up is lost between take and the wait: an item added in that gap posts its cancel
      // to this same thread, which cannot run it until the coroutine is suspended in async_wait.
      // Items added before the waker was set are found by the first take.
      if (items.empty()) {
        wake->expires_at(asio::steady_timer::time_point::max());
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::string out;
      for (auto& item : items) {
        if (!open) break;
        if (item.kind == FakeStream::Item::data) {
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". A 64-bit size needs at
          // most 16 digits.
          char size[24];
          auto end = std::to_chars(size, size + sizeof size, item.bytes.size(), 16).ptr;
          out += std::string(size, end) + "\r\n" + item.bytes + "\r\n";
        } else {
          // Finishing sends the zero-length chunk that ends the body and keeps the connection for
          // another request. A drop sends no such chunk and closes, so the client sees a truncated
          // body.
          if (item.kind == FakeStream::Item::finish) out += "0\r\n\r\n";
          keep = item.kind == FakeStream::Item::finish;
          open = false;
        }
      }
      // Data taken together with a drop is still sent before the connection closes; a drop on its
      // own leaves nothing to write.
      if (!out.empty()) {
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          keep = false;
          open = false;
        }
      }
    }
    // Detaches the stream, which the test may hold and add to after this reply is over.
    reply.stream->set_waker(nullptr);
    co_return keep;
  }

  // Owns the socket for the life of the connection; it is taken by value because the coroutine
  // runs detached from accept_loop.
  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        // The name the client asked for in the handshake, recorded as an empty string when it sent
        // none. Failed handshakes return above, so they count as accepted connections but add no
        // name.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(names_mu);
        names.emplace_back(name != nullptr ? name : "");
      }
      co_await serve(stream);
    } else {
      co_await serve(socket);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      accepted.fetch_add(1);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// Listens before it returns, so a client may connect at once: the connection waits in the backlog
// until the thread accepts it.
FakeHttpServer::FakeHttpServer(Handler handler, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, ssl::context::pem);
    if (!tls->client_ca_file.empty()) {
      impl_->tls->load_verify_file(tls->client_ca_file);
      // Both flags are needed: verify_peer alone would let a client through that presents no
      // certificate.
      impl_->tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide. The real
  // number is known only after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The thread uses Impl through a raw pointer, so it must be joined before impl_ is freed. Stopping
// abandons the open connections, and their coroutines are destroyed with the context.
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }
std::string FakeHttpServer::origin() const {
  // The TLS form uses localhost because that name is in the certificates of TestCa's server and
  // server_ip.
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
std::size_t FakeHttpServer::connections_accepted() const { return impl_->accepted.load(); }
std::vector<std::string> FakeHttpServer::server_names() const {
  std::lock_guard lock(impl_->names_mu);
  return impl_->names;
}

// ---- FakeStream ------------------------------------------------------------------

void FakeStream::add(Item item) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (item.kind != Item::data) ended_ = true;
    items_.push_back(std::move(item));
    waker = waker_;
  }
  if (waker) waker();
}

void FakeStream::push(std::string bytes) {
  // Empty data must not be queued: as a chunk it would read "0\r\n\r\n", which is exactly the mark
  // that ends the body.
  if (!bytes.empty()) add({Item::data, std::move(bytes)});
}
void FakeStream::finish() { add({Item::finish, {}}); }
void FakeStream::drop() { add({Item::drop, {}}); }
bool FakeStream::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}
// Hands over the queued items in order and leaves the queue empty; returns at once with nothing
// when there are none.
std::vector<FakeStream::Item> FakeStream::take() {
  std::lock_guard lock(mu_);
  return std::exchange(items_, {});
}
void FakeStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// ---- FakeGcs -----------------------------------------------------------------------

namespace {

// Builds the API's JSON error form, with the reason inside an "errors" array:
// {"error":{"code":412,"message":"...","errors":[{"reason":"conditionNotMet","message":"..."}]}}.
FakeReply gcs_error(int status, const std::string& reason, const std::string& message) {
  nlohmann::json body = {{"error",
                          {{"code", status},
                           {"message", message},
                           {"errors", nlohmann::json::array({{{"reason", reason}, {"message", message}}})}}}};
  return FakeReply::json(status, json::dump_value(body));
}

FakeReply precondition_failed() {
  return gcs_error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.");
}

// Accepts a decimal number only if it reaches to the end of the text: "12" gives 12, while "12x"
// and empty text give nothing. Values out of range are clamped by strtoll, not refused.
std::optional<std::int64_t> parse_i64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

// The handler captures this, so the object must stay at its address while the server runs.
FakeGcs::FakeGcs(std::optional<TlsFiles> tls)
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); }, std::move(tls))) {}

// Stops and joins the server thread first, as a request still being handled uses the other
// members.
FakeGcs::~FakeGcs() { server_.reset(); }

std::string FakeGcs::emulator_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void FakeGcs::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
void FakeGcs::set_bucket_metadata(const std::string& bucket, nlohmann::json metadata) {
  std::lock_guard lock(mu_);
  bucket_metadata_[bucket] = std::move(metadata);
}

// Applies to this bucket only; buckets without an entry accept any caller.
void FakeGcs::require_token(const std::string& bucket, const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_[bucket] = token;
}
// Faults form one queue, and each request uses up the front entry. After fail_next(2, 503) and
// delay_next(d, 1), two requests fail and the third is delayed.
void FakeGcs::fail_next(int count, int status) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) faults_.push_back({Fault::status, status, {}});
}
// Waits for the next write that succeeds, so reads and failed preconditions before it leave it
// armed.
void FakeGcs::drop_after_next_write() {
  std::lock_guard lock(mu_);
  drop_pending_ = true;
}
void FakeGcs::delay_next(std::chrono::milliseconds delay, int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) faults_.push_back({Fault::delay, 0, delay});
}

void FakeGcs::cut_next_body(std::size_t bytes) {
  std::lock_guard lock(mu_);
  faults_.push_back({Fault::cut_body, 0, {}, bytes});
}

// Stores directly, past preconditions, tokens and faults. The object gets a new generation, as
// with a write over HTTP, but writes_applied does not count it.
void FakeGcs::put(const std::string& bucket, const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  auto& object = buckets_[bucket][name];
  object.bytes = std::move(bytes);
  object.generation = ++next_generation_;
}

std::optional<std::string> FakeGcs::object(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second.bytes;
}

std::map<std::string, std::map<std::string, std::string>> FakeGcs::objects() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& [bucket, objects] : buckets_) {
    auto& names = out[bucket];
    for (const auto& [name, object] : objects) names.emplace(name, object.bytes);
  }
  return out;
}

std::optional<std::int64_t> FakeGcs::generation(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second.generation;
}

std::vector<FakeGcs::Seen> FakeGcs::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeGcs::writes_applied() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// Records the request, uses up one fault and passes the rest to handle_storage. The lock is held
// throughout, so requests are atomic to one another and to the test's calls; handle_storage and
// write_object rely on it and take no lock themselves.
FakeReply FakeGcs::handle(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back({request.method, request.target, request.header("authorization")});
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> cut;
  if (!faults_.empty()) {
    Fault fault = faults_.front();
    faults_.erase(faults_.begin());
    // Returns before the storage is touched, so an injected error means nothing was written,
    // though the request is still listed in requests().
    if (fault.kind == Fault::status)
      return gcs_error(fault.status_code, "backendError", "injected failure");
    if (fault.kind == Fault::cut_body) cut = fault.cut_at;
    delay = fault.wait;
  }
  FakeReply reply = handle_storage(request);
  // The server carries these out after mu_ is released, so a delayed reply does not block the test
  // or other requests.
  reply.delay = delay;
  reply.cut_body_at = cut;
  return reply;
}

// Stores an object if its precondition holds. No value means store regardless, 0 means the object
// must not exist, and another number must equal the current generation. A refused write changes
// neither the object nor the counters.
FakeReply FakeGcs::write_object(const std::string& bucket, const std::string& name,
                                std::optional<std::int64_t> if_generation_match, std::string bytes) {
  auto& objects = buckets_[bucket];
  auto it = objects.find(name);
  if (if_generation_match) {
    if (*if_generation_match == 0) {
      if (it != objects.end()) return precondition_failed();
    } else if (it == objects.end() || it->second.generation != *if_generation_match) {
      return precondition_failed();
    }
  }
  auto& object = objects[name];
  object.bytes = std::move(bytes);
  object.generation = ++next_generation_;
  ++writes_;
  nlohmann::json resource = {{"kind", "storage#object"},
                             {"bucket", bucket},
                             {"name", name},
                             {"generation", std::to_string(object.generation)},
                             {"metageneration", "1"},
                             {"size", std::to_string(object.bytes.size())}};
  FakeReply reply = FakeReply::json(200, json::dump_value(resource));
  // The write stays applied and only its answer is lost. A client that repeats a create with
  // ifGenerationMatch=0 then gets 412 from its own first attempt.
  if (drop_pending_) {
    drop_pending_ = false;
    reply.drop = true;
  }
  return reply;
}

// Routes by decoded segments. Uploads are upload/storage/v1/b/<bucket>/o; reads are
// storage/v1/b/<bucket>, optionally followed by /o for a listing or /o/<object> for one object.
FakeReply FakeGcs::handle_storage(const FakeRequest& request) {
  const auto& s = request.segments;
  // The size checks also guarantee that the bucket's segment, s[4] for uploads and s[3] otherwise,
  // exists.
  const bool upload = s.size() >= 5 && s[0] == "upload" && s[1] == "storage" && s[2] == "v1" && s[3] == "b";
  const bool api = s.size() >= 4 && s[0] == "storage" && s[1] == "v1" && s[2] == "b";
  if (!upload && !api) return FakeReply::text(404, "Not Found");
  const std::string& bucket = upload ? s[4] : s[3];
  if (auto t = tokens_.find(bucket); t != tokens_.end()) {
    if (request.header("authorization") != "Bearer " + t->second)
      return gcs_error(401, "required", "Anonymous caller does not have storage.objects.get access.");
  }
  auto query = [&](const std::string& name) -> std::string {
    auto it = request.query.find(name);
    return it == request.query.end() ? "" : it->second;
  };
  auto precondition = [&]() -> std::optional<std::int64_t> {
    if (!request.query.contains("ifGenerationMatch")) return std::nullopt;
    // A malformed number becomes -1, so it is treated as a generation to match and not as a
    // missing precondition.
    return parse_i64(query("ifGenerationMatch")).value_or(-1);
  };

  if (upload) {
    if (s.size() != 6 || s[5] != "o") return FakeReply::text(404, "Not Found");
    const std::string type = query("uploadType");
    if (request.method == "POST" && type == "media") {
      if (query("name").empty()) return gcs_error(400, "required", "Required parameter: name");
      return write_object(bucket, query("name"), precondition(), request.body);
    }
    if (request.method == "POST" && type == "multipart") {
      const std::string content_type = request.header("content-type");
      auto at = content_type.find("boundary=");
      if (at == std::string::npos) return gcs_error(400, "invalid", "missing boundary");
      // Nine is the length of "boundary="; the rest of the header is taken as the boundary, less
      // any quotes.
      std::string boundary = content_type.substr(at + 9);
      if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
      const std::string delimiter = "--" + boundary;
      // Two parts: metadata JSON, then the content.
      std::vector<std::string> parts;
      std::size_t pos = request.body.find(delimiter);
      // At the top of the loop pos is on a delimiter. Part headers are skipped up to the blank
      // line. With boundary b, "--b\r\nH: x\r\n\r\nabc\r\n--b--" gives start 13 and end 16, so the
      // part is "abc"; pos becomes 18, and the "--" after that delimiter stops the loop. A
      // malformed part also stops it, and the count below then refuses the body.
      while (pos != std::string::npos) {
        std::size_t start = pos + delimiter.size();
        if (request.body.compare(start, 2, "--") == 0) break;
        start = request.body.find("\r\n\r\n", start);
        if (start == std::string::npos) break;
        start += 4;
        std::size_t end = request.body.find("\r\n" + delimiter, start);
        if (end == std::string::npos) break;
        parts.push_back(request.body.substr(start, end - start));
        pos = end + 2;
      }
      if (parts.size() != 2) return gcs_error(400, "invalid", "multipart body must have two parts");
      auto metadata = json::parse_value_or_discarded(parts[0]);
      if (!metadata.is_object() || !metadata.contains("name")) return gcs_error(400, "required", "name required");
      return write_object(bucket, metadata["name"].get<std::string>(), precondition(), parts[1]);
    }
    if (request.method == "POST" && type == "resumable") {
      if (query("name").empty()) return gcs_error(400, "required", "Required parameter: name");
      auto pre = precondition();
      // An early check that spares the client a doomed upload. The precondition is stored too and
      // tested again by write_object at the end, as the object may change in between.
      if (pre) {
        auto& objects = buckets_[bucket];
        auto it = objects.find(query("name"));
        bool holds = *pre == 0 ? it == objects.end() : it != objects.end() && it->second.generation == *pre;
        if (!holds) return precondition_failed();
      }
      std::string id = "upload-" + std::to_string(next_upload_++);
      uploads_[id] = Upload{bucket, query("name"), pre, 0, {}};
      FakeReply reply = FakeReply::json(200, "");
      reply.headers.emplace_back("Location", origin() + "/upload/storage/v1/b/" + bucket +
                                                 "/o?uploadType=resumable&upload_id=" + id);
      return reply;
    }
    if (request.method == "PUT" && type == "resumable") {
      auto it = uploads_.find(query("upload_id"));
      if (it == uploads_.end()) return gcs_error(404, "notFound", "No such upload");
      Upload& u = it->second;
      // Content-Range: bytes a-b/N, bytes a-b/*, bytes */N
      std::string range = request.header("content-range");
      if (!range.starts_with("bytes ")) return gcs_error(400, "invalid", "Content-Range required");
      range = range.substr(6);
      auto slash = range.find('/');
      std::string span = range.substr(0, slash), total = range.substr(slash + 1);
      if (span != "*") {
        auto dash = span.find('-');
        auto first = parse_i64(span.substr(0, dash));
        // Chunks must arrive in order without gaps or overlap. Only the start of the span is
        // checked; the length comes from the body.
        if (!first || static_cast<std::uint64_t>(*first) != u.received.size())
          return gcs_error(400, "invalid", "chunk does not continue the upload");
        u.received += request.body;
      }
      if (total == "*") {
        FakeReply reply;
        reply.status = 308;
        if (!u.received.empty()) reply.headers.emplace_back("Range", "bytes=0-" + std::to_string(u.received.size() - 1));
        return reply;
      }
      if (auto n = parse_i64(total); !n || static_cast<std::uint64_t>(*n) != u.received.size())
        return gcs_error(400, "invalid", "upload size mismatch");
      // Moved out before the erase, which destroys what u refers to. The session is gone even if
      // write_object then refuses the precondition.
      Upload done = std::move(u);
      uploads_.erase(it);
      return write_object(done.bucket, done.name, done.if_generation_match, std::move(done.received));
    }
    return gcs_error(400, "invalid", "unsupported upload");
  }

  if (request.method != "GET") return gcs_error(405, "notAllowed", "method not allowed");
  if (s.size() == 4) {
    if (auto set = bucket_metadata_.find(bucket); set != bucket_metadata_.end()) {
      // A null entry set by the test stands for a bucket that does not exist; a bucket with no
      // entry gets the default metadata below.
      if (set->second.is_null()) return gcs_error(404, "notFound", "The specified bucket does not exist.");
      nlohmann::json body = set->second;
      body["kind"] = "storage#bucket";
      body["name"] = bucket;
      return FakeReply::json(200, json::dump_value(body));
    }
    nlohmann::json body = {{"kind", "storage#bucket"},  {"name", bucket},  {"location", "US"},
                           {"locationType", "multi-region"}, {"storageClass", "STANDARD"}};
    return FakeReply::json(200, json::dump_value(body));
  }
  if (s[4] != "o") return FakeReply::text(404, "Not Found");
  // Creates the bucket if it is new, so listing an unknown bucket gives an empty result, and
  // objects() then includes it without names.
  auto& objects = buckets_[bucket];
  if (s.size() == 5) {
    const std::string prefix = query("prefix");
    const std::string token = query("pageToken");
    nlohmann::json items = nlohmann::json::array();
    std::string next;
    // The page token is the name of the first object not yet returned. With a page size of 2 and
    // names a1, a2, a3 and b, prefix "a" gives a1 and a2 with token a3; the next request starts at
    // a3 and stops at b. Names are sorted, so the first one without the prefix ends the listing.
    for (auto it = objects.lower_bound(token.empty() ? prefix : std::max(prefix, token)); it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      // Tested after the prefix and before adding, so a token is given only when another matching
      // object remains.
      if (items.size() == page_size_) {
        next = it->first;
        break;
      }
      items.push_back({{"kind", "storage#object"}, {"name", it->first}, {"bucket", bucket},
                       {"generation", std::to_string(it->second.generation)},
                       {"size", std::to_string(it->second.bytes.size())}});
    }
    nlohmann::json body = {{"kind", "storage#objects"}};
    if (!items.empty()) body["items"] = items;
    if (!next.empty()) body["nextPageToken"] = next;
    return FakeReply::json(200, json::dump_value(body));
  }
  if (s.size() != 6) return FakeReply::text(404, "Not Found");
  auto it = objects.find(s[5]);
  if (it == objects.end()) return gcs_error(404, "notFound", "No such object: " + bucket + "/" + s[5]);
  const Object& object = it->second;
  // A generation that is not a number compares unequal to any stored one, so it is also answered
  // with 404.
  if (request.query.contains("generation") && parse_i64(query("generation")) != object.generation)
    return gcs_error(404, "notFound", "No such object: " + bucket + "/" + s[5] + "#" + query("generation"));
  if (query("alt") != "media") {
    nlohmann::json body = {{"kind", "storage#object"}, {"bucket", bucket}, {"name", s[5]},
                           {"generation", std::to_string(object.generation)}, {"metageneration", "1"},
                           {"size", std::to_string(object.bytes.size())}};
    return FakeReply::json(200, json::dump_value(body));
  }
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.headers.emplace_back("x-goog-generation", std::to_string(object.generation));
  reply.headers.emplace_back("x-goog-metageneration", "1");
  reply.headers.emplace_back("x-goog-stored-content-length", std::to_string(object.bytes.size()));
  std::string range = request.header("range");
  if (range.empty()) {
    reply.body = object.bytes;
    return reply;
  }
  // bytes=a-b
  std::uint64_t size = object.bytes.size();
  auto dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos) return gcs_error(400, "invalid", "bad Range");
  std::uint64_t first = std::strtoull(range.substr(6, dash - 6).c_str(), nullptr, 10);
  std::string last_text = range.substr(dash + 1);
  // An open range runs to the last byte. For an empty object size - 1 wraps round, but first >=
  // size then holds and the 416 is returned before last is used.
  std::uint64_t last = last_text.empty() ? size - 1 : std::strtoull(last_text.c_str(), nullptr, 10);
  if (first >= size) {
    FakeReply out = gcs_error(416, "requestedRangeNotSatisfiable", "The requested range cannot be satisfied.");
    out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return out;
  }
  // An end past the object is cut to its last byte: for 10 bytes, both "bytes=4-" and "bytes=4-99"
  // return 6 bytes with "bytes 4-9/10".
  if (last >= size) last = size - 1;
  reply.status = 206;
  reply.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  reply.body = object.bytes.substr(first, last - first + 1);
  return reply;
}

}  // namespace ostrel::test
