// Costs of the Kubernetes API client against the loopback fake API server,
// each beside a raw baseline measured in alternation in the same run:
//
// - a get-pod round trip through the client on its kept-alive TLS
//   connection, beside a raw Beast HTTPS GET of the same path with the same
//   token on a kept-alive connection of its own;
// - watch-event parsing (lines cut from 16 KiB chunks and decoded), beside
//   a raw JSON parse of the same lines already split.
//
//   kube_bench [ITERATIONS]
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../bucket/figures.hpp"
#include "async/runtime.hpp"
#include "kube/client.hpp"
#include "kube/watch.hpp"
#include "support/fake_kube_api.hpp"

using namespace ostrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;

namespace {

// noreturn lets callers use a result straight after testing it. std::exit ends the process without
// unwinding, so it also works from inside a coroutine, where an exception would have to travel
// through block_on.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "kube_bench: %s\n", text.c_str());
  std::exit(1);
}

// Copies the whole file through the stream buffer. A file that cannot be opened gives an empty
// string rather than an error.
std::string bench_file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One kept-alive verified TLS connection sending the same GET.
struct RawConnection {
  // Declared before stream, so it is destroyed after the stream built from it.
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Held by pointer because the stream needs an executor, which is only at hand once raw_connect
  // is running.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  // Must last as long as the connection: a read may take in bytes beyond the current response, and
  // those belong to the next one.
  beast::flat_buffer buffer;
  bhttp::request<bhttp::empty_body> request;
};

// ca_file is taken by value so that the coroutine frame owns its copy across suspensions. raw is
// only borrowed and must outlive the call, which holds because main blocks on it.
asio::awaitable<void> raw_connect(RawConnection* raw, std::uint16_t port, std::string ca_file) {
  // Trust and verify mode are set before the stream is made, since an OpenSSL session takes its
  // verify mode from the context at creation.
  raw->tls.load_verify_file(ca_file);
  raw->tls.set_verify_mode(asio::ssl::verify_peer);
  auto ex = co_await asio::this_coro::executor;
  raw->stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, raw->tls);
  // Ties the certificate to this address. Without it, peer verification would check only the chain
  // and accept any certificate the CA had issued. It has to precede the handshake, where the check
  // happens.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(raw->stream->native_handle()), "127.0.0.1");
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // TCP connects on the lowest layer first; the handshake then runs over that open socket.
  co_await beast::get_lowest_layer(*raw->stream).async_connect(endpoint, asio::use_awaitable);
  co_await raw->stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

// Sends the prepared request and reads the full response, which leaves the connection at a message
// boundary for the next call. Calls must not overlap, as they share the stream and buffer. A
// status other than 200 ends the run, so failures are not timed as round trips.
asio::awaitable<std::size_t> raw_get(RawConnection* raw) {
  co_await bhttp::async_write(*raw->stream, raw->request, asio::use_awaitable);
  bhttp::response<bhttp::string_body> response;
  co_await bhttp::async_read(*raw->stream, raw->buffer, response, asio::use_awaitable);
  if (response.result_int() != 200) die("raw GET answered " + std::to_string(response.result_int()));
  co_return response.body().size();
}

// Holding the shared_ptr by value keeps the client alive while the coroutine is suspended.
asio::awaitable<std::size_t> client_get(std::shared_ptr<kube::Client> client) {
  auto pod = co_await client->get_pod("bench", "pod-1");
  if (!pod) die(pod.error().to_string());
  co_return pod->is_object() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  test::FakeKubeApi api;
  // Both contenders run through block_on on this one runtime, so the cost of handing work to it
  // falls on each alike.
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  kube::Config config;
  config.server = api.server();
  config.ca_pem = bench_file_text(api.ca_file());
  config.token = Secret("fake-kube-token");
  config.source = "bench";
  auto made = kube::Client::create(config);
  if (!made) die(made.error().to_string());
  auto client = *made;
  // json::array is spelled out because nested braces alone leave nlohmann to infer whether an
  // array or an object is meant.
  json pod = {{"metadata", {{"name", "pod-1"}, {"labels", {{"app.kubernetes.io/managed-by", "pelto"}}}}},
              {"spec", {{"containers", json::array({{{"name", "main"}, {"image", "busybox"}}})}}}};
  // The pod must exist before anything else: both GETs fetch it, and the api.pod lookups below
  // dereference it.
  if (auto created = runtime.block_on(client->create_pod("bench", pod)); !created) die(created.error().to_string());

  // Declared after runtime, so it is destroyed first, while the runtime that supplied its executor
  // still exists.
  RawConnection raw;
  // Connecting and handshaking happen here, outside the measurement, so the raw figure covers only
  // requests on an open connection.
  runtime.block_on(raw_connect(&raw, api.port(), api.ca_file()));
  raw.request.method(bhttp::verb::get);
  raw.request.target(kube::resource_path("bench", "pods", "pod-1"));
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1. The request is
  // built once and sent unchanged by each raw_get.
  raw.request.version(11);
  raw.request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(api.port()));
  raw.request.set(bhttp::field::authorization, "Bearer fake-kube-token");
  raw.request.set(bhttp::field::accept, "application/json");
  raw.request.keep_alive(true);

  const std::size_t body = api.pod("bench", "pod-1")->dump().size();
  // Results come back by position: 0 is the client and 1 the raw GET. The prints below rely on
  // that order, showing the baseline first and passing it as the reference for the client's row.
  auto round_trips = bench::measure(iterations, {
                                                    [&] { runtime.block_on(client_get(client)); },
                                                    [&] { runtime.block_on(raw_get(&raw)); },
                                                });
  std::printf("get pod round trip, kept-alive TLS (%d rounds, %zu-byte pod)\n", iterations, body);
  bench::print("raw Beast HTTPS GET", body, round_trips[1], nullptr);
  bench::print("kube::Client::get_pod", body, round_trips[0], &round_trips[1]);

  // 1000 MODIFIED events of a pod of about 1.5 KiB, as one watch body.
  json modified = *api.pod("bench", "pod-1");
  modified["status"]["conditions"] = json::array();
  for (int i = 0; i < 12; ++i)
    modified["status"]["conditions"].push_back(
        {{"type", "Condition" + std::to_string(i)}, {"status", "True"}, {"lastTransitionTime", "2026-01-01T00:00:00Z"}});
  std::string stream;
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    // Versions run from 1000 to 1999, always four digits, so all lines are equally long and
    // lines.front().size() can speak for every event.
    modified["metadata"]["resourceVersion"] = std::to_string(1000 + i);
    // dump escapes newlines inside strings, so the newline appended below occurs only between
    // events.
    lines.push_back(json{{"type", "MODIFIED"}, {"object", modified}}.dump());
    stream += lines.back() + "\n";
  }
  std::size_t events = 0;
  // Each round parses 1000 events, so far fewer are needed: 2000 iterations give 20 rounds, while
  // 300 would give 3 and are raised to 5.
  const int parse_rounds = std::max(iterations / 100, 5);
  auto parsing = bench::measure(parse_rounds, {
                                                  [&] {
                                                    // One parser serves the whole stream because chunks
                                                    // end in mid-line. With 1500-byte events, 16384
                                                    // bytes hold ten full lines and part of an eleventh,
                                                    // which the next feed must complete.
                                                    kube::WatchLineParser parser;
                                                    // Reset each round, so the check after the
                                                    // measurement sees the last round's count and not a
                                                    // running total.
                                                    events = 0;
                                                    // substr shortens the final chunk when fewer than
                                                    // 16384 bytes remain.
                                                    for (std::size_t at = 0; at < stream.size(); at += 16384) {
                                                      auto got = parser.feed(std::string_view(stream).substr(at, 16384));
                                                      if (!got) die(got.error().to_string());
                                                      events += got->size();
                                                    }
                                                  },
                                                  [&] {
                                                    for (const auto& line : lines) {
                                                      auto j = json::parse(line);
                                                      if (!j.is_object()) die("raw parse");
                                                    }
                                                  },
                                              });
  // Guards the figure: a parser that dropped events would otherwise look fast.
  if (events != lines.size()) die("watch parser lost events");
  std::printf("watch parsing, 1000 events of %zu bytes (%d rounds)\n", lines.front().size(), parse_rounds);
  // Both rows use the stream's size, which includes one newline per event that the raw parse does
  // not read, so the rates share one byte count.
  bench::print("raw nlohmann::json::parse of lines", stream.size(), parsing[1], nullptr);
  bench::print("kube::WatchLineParser from chunks", stream.size(), parsing[0], &parsing[1]);
  return 0;
}
