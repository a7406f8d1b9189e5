// The control plane's holder of storage access for hosts: the actors'
// bucket location, the persistence configuration and the token source
// (direct, or behind the shared token cache).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "actor/protocol.hpp"
#include "artifacts/manifest.hpp"
#include "async/cancel.hpp"
#include "bucket/access/cache/shared_tokens.hpp"
#include "bucket/access/token_source.hpp"
#include "bucket/persistence.hpp"
#include "core/error.hpp"
#include "postgres/database.hpp"

namespace ostrel::bucket::access {

class RuntimeAccess {
 public:
  // A "file" location needs no token source; a "gcs" one builds a
  // GcsTokenSource from the environment (or takes `source` when given).
  static Result<RuntimeAccess> create(BucketLocation location, PersistenceConfig persistence,
                                      std::shared_ptr<const StorageTokenSource> source = nullptr);

  // Puts the token source behind a SharedTokens cache on `database` and
  // starts its maintenance until `token` is cancelled. Without a token
  // source the value is returned unchanged.
  static RuntimeAccess with_token_cache(RuntimeAccess self, postgres::PostgresDatabase database, std::string issuer,
                                        asio::any_io_executor executor, async::CancellationToken token,
                                        std::optional<Secret> secret);

  // None for a "file" location; else a token limited to the actor (and the
  // deployment its code artifact names).
  asio::awaitable<Result<std::optional<StorageToken>>> scoped_token(actor::ActorKey actor,
                                                                    std::optional<std::string> code_artifact) const;
  // The JSON text of the host's HostStorageConfig (OSTREL_RUNTIME_CONFIG).
  asio::awaitable<Result<std::string>> host_storage_config(std::string region, actor::ActorKey actor,
                                                           std::optional<std::string> code_artifact) const;
  // Whether a compiled bundle can be served from this location.
  Status check_artifact_bucket(const artifacts::ArtifactManifest& manifest) const;

  const BucketLocation& location() const { return location_; }

 private:
  RuntimeAccess(BucketLocation location, PersistenceConfig persistence) noexcept
      : location_(std::move(location)), persistence_(std::move(persistence)) {}

  BucketLocation location_;
  PersistenceConfig persistence_;
  std::shared_ptr<const StorageTokenSource> source_;
  std::optional<SharedTokens> cache_;
};

// Compact HostStorageConfig text; "path contains invalid UTF-8 characters"
// for a file location whose directory is not UTF-8.
Result<std::string> write_host_storage_config(const HostStorageConfig& config);

}  // namespace ostrel::bucket::access
