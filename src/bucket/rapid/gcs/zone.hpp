// The zonal buckets over Cloud Storage's gRPC API: `GcsZone` (one bucket)
// and `GcsWriter` (the write stream of one appendable object), behind the
// zone interface. The generated protocol code stays inside the .cpp.
//
// The client never reopens or resumes a write stream by itself and never
// retries an append or a read: a reopen takes the object over exactly as a
// fenced read does, so an old writer reopening after a new owner's recovery
// could persist a record the recovery never saw. A broken stream fails the
// append (the caller treats it as uncertain). Redirects are followed only
// while a stream is being opened, before any data, at most three times.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "bucket/rapid/zone.hpp"
#include "google/credentials.hpp"
#include "core/error.hpp"
#include "http/grpc_envelope.hpp"

namespace grpc {
class Channel;
}

namespace ostrel::bucket {
struct GcsClients;
}

namespace ostrel::bucket::rapid::gcs {

// Where the storage gRPC channel goes. `emulator` ("host:port", plain
// text) is for tests on loopback only; a host that is not loopback is
// refused.
struct StorageChannelOptions {
  std::string endpoint = "storage.googleapis.com:443";
  std::optional<std::string> emulator;
};

// The variable that sets `emulator` for process-level tests.
inline constexpr const char* kEmulatorVariable = "OSTREL_STORAGE_GRPC_EMULATOR_HOST";

// One gRPC channel to the storage service, shared by every zone of the
// process (opaque here).
class StorageChannel;

// The grpc++ channel underneath (for baselines on the same connection).
std::shared_ptr<grpc::Channel> grpc_channel(const StorageChannel& channel);

// Opens the channel: TLS with the system's root certificates (SSL_CERT_FILE
// honoured), or plain text for a loopback emulator; a receive limit of
// 32 MiB and keepalive.
Result<std::shared_ptr<const StorageChannel>> open_storage_channel(const StorageChannelOptions& options);

// The options with `emulator` taken from kEmulatorVariable when set.
StorageChannelOptions storage_channel_options_from_environment();

// Credential metadata for one call (for example "authorization"), read per
// call. Values are checked before they reach gRPC and never appear in an
// error text.
using CallCredentials = std::function<boost::asio::awaitable<Result<http::Metadata>>()>;

// The headers of `credentials` as call metadata (keys in lower case), read
// per call.
CallCredentials call_credentials(google::CredentialsHandle credentials);

// The process's one storage channel, opened on first use with
// storage_channel_options_from_environment(); a failed open is tried again
// on the next use.
Result<std::shared_ptr<const StorageChannel>> process_storage_channel();
// Lets go of the process's storage channel (it ends with its last user; a
// later use opens a new one). gRPC's shutdown calls it (the channel registers
// it when opened), since it would otherwise wait its whole bound for a
// channel still held.
void release_process_storage_channel();

class GcsZone final : public LogZone {
 public:
  // `bucket` is the resource name "projects/_/buckets/<name>". `permits`
  // is the operation semaphore shared with every bucket handle of the same
  // clients; reads hold one permit throughout. A read is held back by a
  // slow reader: at most four responses read ahead, over a fixed 4 MiB
  // stream window, so a large segment read never piles up in memory.
  GcsZone(std::string bucket, std::shared_ptr<const StorageChannel> channel, CallCredentials credentials,
          async::Semaphore permits);
  // A zone on the bucket named `name` over the shared clients: the
  // credentials of their storage client, their operation semaphore and the
  // process's storage channel (opened by the first call, so making a zone
  // cannot fail and a process without zones opens nothing).
  static std::shared_ptr<GcsZone> with_clients(const std::string& name, const GcsClients& clients);

  const std::string& bucket() const override { return bucket_; }
  boost::asio::awaitable<Result<OpenedReplica>> open(std::string name) const override;
  boost::asio::awaitable<Result<payload::Bytes>> read(Replica replica, bool fenced) const override;
  boost::asio::awaitable<Result<payload::Bytes>> read_range(Replica replica, std::uint64_t offset,
                                                            std::uint64_t length) const override;
  boost::asio::awaitable<Status> remove(Replica replica) const override;

  // The largest data message of an append.
  static constexpr std::size_t kChunkSize = 2 * 1024 * 1024;
  // How many redirects opening one stream follows.
  static constexpr int kMaxRedirects = 3;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
  std::string bucket_;
  async::Semaphore permits_;
};

}  // namespace ostrel::bucket::rapid::gcs
