/*
 * Wraps a storage client in an artifact reader and passes the manifest and target directory on to
 * artifacts::fetch_artifacts, whose status comes back as it is.
 */
#include "host/artifact_fetch.hpp"

#include <utility>

#include "bucket/artifact_reader.hpp"

namespace ostrel::host {

boost::asio::awaitable<Status> StorageArtifactFetcher::fetch(artifacts::ArtifactManifest manifest,
                                                             std::filesystem::path directory) {
  co_return co_await artifacts::fetch_artifacts(std::move(manifest), client_, std::move(directory));
}

actor::executor_connection::HostStorageArtifacts storage_artifacts(std::shared_ptr<const bucket::StorageClient> client) {
  // The result stays empty rather than holding a fetcher around a null client.
  if (!client) return {};
  return {std::make_shared<StorageArtifactFetcher>(std::make_shared<bucket::GcsArtifactReader>(std::move(client)))};
}

}  // namespace ostrel::host
