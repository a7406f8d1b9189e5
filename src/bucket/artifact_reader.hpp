// Code artifact reads over the Cloud Storage JSON API: the media of an
// object pinned to one generation, delivered as the body arrives.
#pragma once

#include <memory>

#include "artifacts/fetch.hpp"
#include "bucket/gcs.hpp"

namespace ostrel::bucket {

class GcsArtifactReader final : public artifacts::ArtifactReader {
 public:
  explicit GcsArtifactReader(std::shared_ptr<const StorageClient> client) : client_(std::move(client)) {}

  // GET .../o/<object>?alt=media&generation=<generation>, with the client's
  // retries. A bucket not named "projects/_/buckets/<name>" is "invalid
  // storage bucket"; an answer of 400..599 (404 for another generation) is
  // the client's error; an answer for another generation than asked is
  // refused.
  boost::asio::awaitable<Result<std::unique_ptr<artifacts::ArtifactChunks>>> read_artifact_object(
      std::string bucket, std::string object, std::int64_t generation) const override;

 private:
  std::shared_ptr<const StorageClient> client_;
};

}  // namespace ostrel::bucket
