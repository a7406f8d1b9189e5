// Loopback fakes of Google Cloud Storage's JSON API, written from its
// documented wire format, with fault injection.
//
// FakeHttpServer is the shared core: one thread, plain http or TLS on
// 127.0.0.1, a handler per request, keep-alive, delays and dropped
// connections. FakeGcs serves objects over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {

struct FakeRequest {
  std::string method;
  std::string target;                         // as received
  std::string path;                           // percent-decoded path
  std::vector<std::string> segments;          // percent-decoded path segments
  std::map<std::string, std::string> query;   // decoded
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A reply body sent as HTTP/1.1 chunks while the test (or a fake) writes
// them, from any thread: the connection stays on this reply until the body
// is finished or dropped.
class FakeStream {
 public:
  void push(std::string bytes);  // one chunk (an empty text is ignored)
  void finish();                 // the last chunk: the body ends, the connection stays
  void drop();                   // the connection closes without the last chunk
  bool ended() const;

  // For the server: the items written since the last call, and the
  // wake-up it gets after each new item.
  struct Item {
    enum Kind { data, finish, drop } kind = data;
    std::string bytes;
  };
  std::vector<Item> take();
  void set_waker(std::function<void()> waker);

 private:
  void add(Item item);
  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::function<void()> waker_;
  bool ended_ = false;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
  bool close_after = false;  // answer as keep-alive, then close anyway
  // Send the head with the whole body's Content-Length, then only this many
  // bytes of the body, then close.
  std::optional<std::size_t> cut_body_at;
  std::chrono::milliseconds delay{0};
  // A chunked body written through this stream; `body` is then not sent.
  std::shared_ptr<FakeStream> stream;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
};

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  // When set, the server asks for a client certificate and accepts only
  // one issued by this CA.
  std::string client_ca_file;
};

// A test CA with a server certificate for "localhost" (DNS name only), one
// for "localhost", 127.0.0.1 and ::1 (`server_ip`), one for the name
// "api.cluster.test" only (`server_other_name`), a client certificate
// (`client`), and a second CA that issued nothing but a client certificate
// of its own (`other_client`). Made once per process with openssl(1), on
// P-256 keys (quick to make).
struct TestCa {
  std::string ca_file;
  std::string other_ca_file;
  TlsFiles server;
  TlsFiles server_ip;
  TlsFiles server_other_name;
  TlsFiles client;
  TlsFiles other_client;
  static const TestCa& shared();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:P", or "https://localhost:P" with TLS.
  std::string origin() const;
  std::size_t connections_accepted() const;
  // The server name (SNI) of each TLS handshake, "" where none was sent.
  std::vector<std::string> server_names() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Storage JSON API: media, multipart and resumable uploads with
// ifGenerationMatch, x-goog-generation, Range reads (206/416), listing with
// prefix and page tokens, object and bucket metadata. Only the newest
// generation of an object is kept: a read with a `generation` parameter
// naming another one is answered 404, as the service answers for a
// generation it does not hold.
class FakeGcs {
 public:
  explicit FakeGcs(std::optional<TlsFiles> tls = std::nullopt);
  ~FakeGcs();

  std::string origin() const { return server_->origin(); }
  std::string emulator_host() const;  // "127.0.0.1:P"
  FakeHttpServer& server() { return *server_; }

  // Objects per listing page (default 1000).
  void set_page_size(std::size_t n);
  // The bucket's metadata resource from now on: `metadata`'s members
  // (storageClass, customPlacementConfig, lifecycle, ...) with "kind" and
  // "name" added; a null value answers 404. A bucket never set answers a
  // fixed Standard, multi-region resource.
  void set_bucket_metadata(const std::string& bucket, nlohmann::json metadata);
  // Demand "Authorization: Bearer <token>" on every request to the bucket.
  void require_token(const std::string& bucket, const std::string& token);

  // Faults for the next requests to /storage or /upload (FIFO).
  void fail_next(int count, int status = 503);
  // The next write is applied, then the connection drops without an answer.
  void drop_after_next_write();
  void delay_next(std::chrono::milliseconds delay, int count = 1);
  // The next answer's body is cut off after `bytes` bytes (its head still
  // declares the whole length), and the connection closes.
  void cut_next_body(std::size_t bytes);

  // Direct access to the object store.
  void put(const std::string& bucket, const std::string& name, std::string bytes);
  std::optional<std::string> object(const std::string& bucket, const std::string& name) const;
  std::optional<std::int64_t> generation(const std::string& bucket, const std::string& name) const;
  // Every object of every bucket: bucket name -> object name -> bytes.
  std::map<std::string, std::map<std::string, std::string>> objects() const;

  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
  };
  std::vector<Seen> requests() const;
  std::size_t writes_applied() const;

 private:
  FakeReply handle(const FakeRequest& request);
  FakeReply handle_storage(const FakeRequest& request);

  struct Object {
    std::string bytes;
    std::int64_t generation = 0;
    std::int64_t metageneration = 1;
  };
  struct Upload {
    std::string bucket;
    std::string name;
    std::optional<std::int64_t> if_generation_match;
    std::uint64_t total = 0;
    std::string received;
  };
  struct Fault {
    enum Kind { status, drop_after_write, delay, cut_body } kind;
    int status_code = 503;
    std::chrono::milliseconds wait{0};
    std::size_t cut_at = 0;
  };

  FakeReply write_object(const std::string& bucket, const std::string& name,
                         std::optional<std::int64_t> if_generation_match, std::string bytes);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, nlohmann::json> bucket_metadata_;
  std::map<std::string, Upload> uploads_;
  std::vector<Fault> faults_;
  std::vector<Seen> seen_;
  std::size_t page_size_ = 1000;
  std::int64_t next_generation_ = 1700000000000000;
  std::size_t writes_ = 0;
  std::uint64_t next_upload_ = 1;
  bool drop_pending_ = false;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace ostrel::test
