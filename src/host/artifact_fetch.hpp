// The host storage's code artifact fetch, which the executor start-up runs
// before it starts the executor: the manifest's files into the customer
// directory through the host's Cloud Storage artifact client.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/services.hpp"
#include "artifacts/fetch.hpp"
#include "bucket/gcs.hpp"

namespace ostrel::host {

class StorageArtifactFetcher final : public actor::executor_connection::CodeArtifactFetcher {
 public:
  explicit StorageArtifactFetcher(std::shared_ptr<const artifacts::ArtifactReader> client)
      : client_(std::move(client)) {}

  // artifacts::fetch_artifacts; its errors unchanged.
  boost::asio::awaitable<Status> fetch(artifacts::ArtifactManifest manifest,
                                       std::filesystem::path directory) override;

 private:
  std::shared_ptr<const artifacts::ArtifactReader> client_;
};

// What start-up takes of the host storage: the fetch over `client`, the
// host's Cloud Storage client for artifact reads; none without a client
// (start-up then fails with "GCS artifact client missing").
actor::executor_connection::HostStorageArtifacts storage_artifacts(std::shared_ptr<const bucket::StorageClient> client);

}  // namespace ostrel::host
