/*
 * Decides how a host reaches its bucket and writes that decision as JSON. create() fixes the
 * location and, for GCS, a token source; with_token_cache() may then put a shared cache in front
 * of that source. host_storage_config() asks scoped_token() for a token limited to one actor and
 * passes it to write_host_storage_config(). A file location has no source, so it gets neither a
 * cache nor a token.
 */
#include "bucket/access/runtime_access.hpp"

#include <nlohmann/json.hpp>

#include "bucket/access/boundary.hpp"
#include "bucket/persistence_json.hpp"
#include "core/utf8.hpp"
#include "json/writer.hpp"

namespace ostrel::bucket::access {

// The result contains the access token in clear text, so handle the whole string as a secret.
Result<std::string> write_host_storage_config(const HostStorageConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("bucket");
  w.begin_object();
  if (const auto* gcs = std::get_if<GcsLocation>(&config.bucket)) {
    w.key("type");
    w.string("gcs");
    w.key("bucket");
    w.string(gcs->bucket);
    w.key("artifact_bucket");
    w.string(gcs->artifact_bucket);
  } else {
    // std::get throws if the variant holds anything else, so a new kind of location needs its own
    // branch here.
    const auto& file = std::get<FileLocation>(config.bucket);
    const std::string directory = file.directory.native();
    // A native path is a plain byte string on POSIX and need not be UTF-8, while JSON text must
    // be. The early return discards the partly written object.
    if (!is_valid_utf8(directory)) return fail("path contains invalid UTF-8 characters", ErrorKind::invalid_input);
    w.key("type");
    w.string("file");
    w.key("directory");
    w.string(directory);
  }
  w.end_object();
  w.key("persistence");
  write_json(w, config.persistence);
  w.key("region");
  w.string(config.region);
  w.key("token");
  if (config.token) {
    w.begin_object();
    w.key("accessToken");
    w.string(config.token->access_token.reveal());
    w.key("expiresAtMs");
    w.u64(config.token->expires_at_ms);
    w.end_object();
  } else {
    // The key is written even without a token, with an explicit null.
    w.null();
  }
  w.end_object();
  return out;
}

Result<RuntimeAccess> RuntimeAccess::create(BucketLocation location, PersistenceConfig persistence,
                                            std::shared_ptr<const StorageTokenSource> source) {
  // Read before the location is moved into the new object.
  const bool gcs = std::holds_alternative<GcsLocation>(location);
  RuntimeAccess access(std::move(location), std::move(persistence));
  if (gcs) {
    if (!source) source = TRY(GcsTokenSource::create());
    // A source passed along with a file location is ignored. The empty source_ is what later makes
    // with_token_cache() a no-op.
    access.source_ = std::move(source);
  }
  return access;
}

// Takes and returns the object by value, so the caller must use the returned one. The cache shares
// the existing source and uses the default timings.
RuntimeAccess RuntimeAccess::with_token_cache(RuntimeAccess self, postgres::PostgresDatabase database,
                                              std::string issuer, asio::any_io_executor executor,
                                              async::CancellationToken token, std::optional<Secret> secret) {
  if (!self.source_) return self;
  SharedTokens cache(std::move(issuer), std::move(database), self.source_, std::move(secret));
  cache.start(std::move(executor), std::move(token));
  // From here on scoped_token() goes through the cache. The maintenance task was started on its
  // own copy, so moving this handle does not disturb it.
  self.cache_ = std::move(cache);
  return self;
}

Status RuntimeAccess::check_artifact_bucket(const artifacts::ArtifactManifest& manifest) const {
  const auto* gcs = std::get_if<GcsLocation>(&location_);
  if (!gcs) return fail("compiled GCS bundles require GCS storage", ErrorKind::invalid_input);
  if (manifest.bucket != gcs->artifact_bucket)
    return fail("code artifact belongs to another bucket", ErrorKind::invalid_input);
  // The object list itself is dropped; the call is made for its error, which rejects a manifest
  // whose files cannot be turned into artifact objects.
  TRY(artifact_objects(manifest.files));
  return {};
}

asio::awaitable<Result<std::optional<StorageToken>>> RuntimeAccess::scoped_token(
    actor::ActorKey actor, std::optional<std::string> code_artifact) const {
  const auto* gcs = std::get_if<GcsLocation>(&location_);
  if (!gcs) co_return std::nullopt;
  std::optional<artifacts::ArtifactManifest> manifest;
  if (code_artifact) {
    auto decoded = artifacts::ArtifactManifest::decode(*code_artifact);
    if (!decoded) co_return fail(std::move(decoded).error());
    manifest = std::move(*decoded);
  }
  // The boundary also determines the cache's scope key, so requests that yield an equal boundary
  // under one issuer share a cached token. The manifest stays empty when no code artifact is
  // given.
  auto limits = boundary(gcs->bucket, persistence_, gcs->artifact_bucket, actor, manifest);
  if (!limits) co_return fail(std::move(limits).error());
  if (cache_) {
    auto token = co_await cache_->token(std::move(*limits));
    if (!token) co_return fail(std::move(token).error());
    co_return std::move(*token);
  }
  if (!source_) co_return fail("storage token issuer missing");
  auto token = co_await source_->exchange(std::move(*limits));
  if (!token) co_return fail(std::move(token).error());
  co_return std::move(*token);
}

asio::awaitable<Result<std::string>> RuntimeAccess::host_storage_config(std::string region, actor::ActorKey actor,
                                                                        std::optional<std::string> code_artifact) const {
  HostStorageConfig config{location_, persistence_, std::move(region), std::nullopt};
  // The token is obtained before any text is written, so a failure returns an error and no partial
  // configuration. For a file location the result is empty and the token field becomes null.
  auto token = co_await scoped_token(std::move(actor), std::move(code_artifact));
  if (!token) co_return fail(std::move(token).error());
  config.token = std::move(*token);
  co_return write_host_storage_config(config);
}

}  // namespace ostrel::bucket::access
