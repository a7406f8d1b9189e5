// Google Cloud Storage behind the Bucket interface, over the JSON API.
//
// GcsClients is one set of clients (the HTTPS connections, the credentials
// and 2 permits for transfers above 64 KiB); copies share all of it, so the
// permit limit holds across every bucket made over one set. WarmGcs builds
// clients over an empty credential slot so a spare can open connections
// before it knows its bucket and credentials.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket/bucket.hpp"
#include "core/error.hpp"
#include "google/credentials.hpp"

namespace ostrel::async {
class Semaphore;
}
namespace ostrel::http {
class HttpClient;
class ClientResponse;
}  // namespace ostrel::http

namespace ostrel::bucket {

inline constexpr std::string_view kBucketResourcePrefix = "projects/_/buckets/";

// "projects/_/buckets/" + bucket; "invalid storage bucket" for an empty
// name or one containing "/".
Result<std::string> bucket_name(std::string_view bucket);

// What the client library would leave at its defaults.
struct GcsClientOptions {
  std::string endpoint;  // empty: STORAGE_EMULATOR_HOST or https://storage.googleapis.com
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  int max_attempts = 5;  // for 408, 429, 5xx and broken connections
  std::chrono::milliseconds initial_backoff{std::chrono::milliseconds(200)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(8)};
  std::uint64_t resumable_threshold = 8u << 20;  // uploads above this are resumable
  std::uint64_t resumable_chunk = 8u << 20;      // a multiple of 256 KiB
};

// The JSON API client ("storage" and "control" are the same kind here).
class StorageClient {
 public:
  struct Impl;
  explicit StorageClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // One request with retries; an answer of 400..599 is an error carrying
  // its status (never the body). 404 and 412 are not retried.
  asio::awaitable<Result<http::ClientResponse>> call(std::string method, std::string target,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     std::optional<Bytes> body) const;
  // As call, without retries and without following the status.
  asio::awaitable<Result<http::ClientResponse>> call_once(std::string method, std::string target,
                                                          std::vector<std::pair<std::string, std::string>> headers,
                                                          std::optional<Bytes> body) const;
  const GcsClientOptions& options() const;
  const google::CredentialsHandle& credentials() const;
  std::shared_ptr<const http::HttpClient> http() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct GcsClients {
  std::shared_ptr<const StorageClient> storage;
  std::shared_ptr<const StorageClient> control;
  std::shared_ptr<const async::Semaphore> permits;
};

asio::awaitable<Result<GcsClients>> build_clients(google::CredentialsHandle credentials, GcsClientOptions options);
// With the default options. (Overloads rather than defaulted arguments on
// the coroutines here: g++ 12 destroys a defaulted class-type argument twice.)
inline asio::awaitable<Result<GcsClients>> build_clients(google::CredentialsHandle credentials) {
  return build_clients(std::move(credentials), GcsClientOptions{});
}

// What a bucket's metadata resource says about where and how it keeps its
// objects: the storage class, the data locations of a custom (zonal or
// dual-region) placement, and the lifecycle rules.
struct LifecycleCondition {
  // "matchesPrefix"; absent when the condition names none.
  std::optional<std::vector<std::string>> matches_prefix;
  friend bool operator==(const LifecycleCondition&, const LifecycleCondition&) = default;
};

struct LifecycleRule {
  std::string action_type;  // "action.type": "Delete", "SetStorageClass", ...
  std::optional<LifecycleCondition> condition;
  friend bool operator==(const LifecycleRule&, const LifecycleRule&) = default;
};

struct BucketMetadata {
  std::string storage_class;  // "STANDARD", "RAPID", ...
  // "customPlacementConfig.dataLocations"; absent without a custom placement.
  std::optional<std::vector<std::string>> data_locations;
  // "lifecycle.rule"; absent without a lifecycle configuration.
  std::optional<std::vector<LifecycleRule>> lifecycle_rules;
  friend bool operator==(const BucketMetadata&, const BucketMetadata&) = default;
};

// The metadata resource's JSON text as BucketMetadata; members this system
// does not use are ignored. "bucket metadata is not a JSON object" (and the
// like, naming the member) for an answer of another shape.
Result<BucketMetadata> parse_bucket_metadata(std::string_view text);

class GcsBucket final : public Bucket {
 public:
  static constexpr std::uint64_t kPermitFree = 65536;

  // Application-default credentials.
  static asio::awaitable<Result<std::shared_ptr<GcsBucket>>> create(std::string bucket, GcsClientOptions options);
  static asio::awaitable<Result<std::shared_ptr<GcsBucket>>> create(std::string bucket) {
    return create(std::move(bucket), GcsClientOptions{});
  }
  static asio::awaitable<Result<std::shared_ptr<GcsBucket>>> connect(std::string bucket,
                                                                     google::CredentialsHandle credentials,
                                                                     GcsClientOptions options);
  static asio::awaitable<Result<std::shared_ptr<GcsBucket>>> connect(std::string bucket,
                                                                     google::CredentialsHandle credentials) {
    return connect(std::move(bucket), std::move(credentials), GcsClientOptions{});
  }
  static Result<std::shared_ptr<GcsBucket>> with_clients(std::string bucket, GcsClients clients);

  GcsClients clients() const { return clients_; }
  const std::string& name() const { return name_; }  // "projects/_/buckets/..."

  asio::awaitable<Result<std::optional<BucketObject>>> get(std::string key) const override;
  asio::awaitable<Result<std::optional<BucketObject>>> range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) const override;
  asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                 Bytes bytes) const override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;

  // The bucket's metadata resource, read with the control client (GET
  // "/storage/v1/b/<bucket>"); the client's error for a failed request.
  asio::awaitable<Result<BucketMetadata>> metadata() const;

  GcsBucket(GcsClients clients, std::string name);

 private:
  struct Range {
    std::uint64_t offset, length;
  };
  asio::awaitable<Result<std::optional<BucketObject>>> read(std::string key, std::optional<Range> range) const;
  asio::awaitable<Result<bool>> upload_resumable(std::string key, std::int64_t if_generation_match,
                                                 Bytes bytes) const;

  GcsClients clients_;
  std::string name_;
  std::string bare_;  // the bucket name in URLs
};

// A set-once credential slot read without locking.
class CredentialSlot {
 public:
  CredentialSlot() = default;
  // false when already set (the offered credentials are dropped).
  bool set(google::CredentialsHandle credentials);
  google::CredentialsHandle get() const;  // null while empty

 private:
  std::atomic<std::shared_ptr<const google::Credentials>> value_;
};

// Headers of the slot's credentials once set; before that an empty header
// set with a fresh entity tag, at once.
class PendingCredentials final : public google::Credentials {
 public:
  explicit PendingCredentials(std::shared_ptr<CredentialSlot> slot) : slot_(std::move(slot)) {}
  asio::awaitable<Result<google::AuthHeaders>> headers() const override;
  std::string debug_text() const override { return "PendingCredentials"; }

 private:
  std::shared_ptr<CredentialSlot> slot_;
};

class WarmGcs {
 public:
  static constexpr std::chrono::milliseconds kWarmLimit{250};
  static constexpr std::chrono::seconds kPeriod{20};

  static asio::awaitable<Result<WarmGcs>> create(GcsClientOptions options);
  static asio::awaitable<Result<WarmGcs>> create() { return create(GcsClientOptions{}); }

  // One warm-up read (at most 250 ms); never fails.
  asio::awaitable<void> warm() const;
  // A warm-up read every 20 s (first after 20 s; missed ticks skipped).
  // Never completes: cancel it to stop.
  asio::awaitable<void> keep_warm() const;
  // "invalid storage bucket", "storage already assigned".
  static Result<std::shared_ptr<GcsBucket>> bind(WarmGcs self, std::string bucket,
                                                 google::CredentialsHandle credentials);

  const GcsClients& clients() const { return clients_; }

 private:
  WarmGcs(GcsClients clients, std::shared_ptr<CredentialSlot> pending)
      : clients_(std::move(clients)), pending_(std::move(pending)) {}
  GcsClients clients_;
  std::shared_ptr<CredentialSlot> pending_;
};

}  // namespace ostrel::bucket
