// Persistence configuration and the host's storage records.
//
// These are the records and checks that configuration reading needs; the
// bucket module that owns them keeps these names and shapes when it lands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace ostrel::bucket {

// One Rapid (zonal) bucket of the append log.
struct RapidBucket {
  std::string bucket;
  std::string zone;
  friend bool operator==(const RapidBucket&, const RapidBucket&) = default;
};

// The default is the default archive batch: 16 MiB, 10 s.
struct ArchiveBatchConfig {
  std::uint64_t bytes = 16777216;
  std::uint64_t interval_ms = 10000;

  // "archive batch bytes must be positive and leave room for one record",
  // "archive batch interval must be positive and representable".
  Status validate() const;
  friend bool operator==(const ArchiveBatchConfig&, const ArchiveBatchConfig&) = default;
};

struct LocalPersistence {
  friend bool operator==(const LocalPersistence&, const LocalPersistence&) = default;
};

struct RapidPersistence {
  std::vector<RapidBucket> buckets;
  std::string archive_bucket;
  ArchiveBatchConfig archive_batch;
  friend bool operator==(const RapidPersistence&, const RapidPersistence&) = default;
};

// Where committed actor state is persisted: "local" (snapshots in the
// bucket) or "rapid" (append logs in two zones, archived to a bucket).
struct PersistenceConfig {
  std::variant<LocalPersistence, RapidPersistence> value;

  bool is_rapid() const { return std::holds_alternative<RapidPersistence>(value); }
  // The first violated rule, as one message; Local always passes.
  Status validate() const;
  // Whether two configurations name one storage backend: both Local, or
  // both Rapid with the same buckets and zones in the same order and the
  // same archive bucket (the archive batch limits are not compared).
  static bool same_backend(const PersistenceConfig& a, const PersistenceConfig& b);
  friend bool operator==(const PersistenceConfig&, const PersistenceConfig&) = default;
};

// A down-scoped storage token. The access token is a credential.
struct StorageToken {
  Secret access_token;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const StorageToken&, const StorageToken&) = default;
};

struct GcsLocation {
  std::string bucket;
  std::string artifact_bucket;
  friend bool operator==(const GcsLocation&, const GcsLocation&) = default;
};
struct FileLocation {
  std::filesystem::path directory;
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};
using BucketLocation = std::variant<GcsLocation, FileLocation>;

// A host's whole storage configuration (its OSTREL_RUNTIME_CONFIG).
struct HostStorageConfig {
  BucketLocation bucket;
  PersistenceConfig persistence;
  std::string region;
  std::optional<StorageToken> token;
  friend bool operator==(const HostStorageConfig&, const HostStorageConfig&) = default;
};

}  // namespace ostrel::bucket
