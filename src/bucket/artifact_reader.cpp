/*
 * Starts a GET for one generation of an object and hands back the response with its body still
 * unread, so content is pulled from the connection as the caller asks for chunks. The bucket
 * prefix, the client's call and the reported generation are checked first, so these failures
 * surface before any chunk exists.
 */
#include "bucket/artifact_reader.hpp"

#include <string>
#include <utility>

#include "http/client.hpp"

namespace ostrel::bucket {

namespace asio = boost::asio;

namespace {

// Owns the response, because the coroutine that made the call has finished by the time chunks are
// pulled.
class ResponseChunks final : public artifacts::ArtifactChunks {
 public:
  explicit ResponseChunks(http::ClientResponse response) : response_(std::move(response)) {}
  asio::awaitable<Result<std::optional<payload::Bytes>>> next() override { return response_.read_chunk(); }

 private:
  http::ClientResponse response_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<artifacts::ArtifactChunks>>> GcsArtifactReader::read_artifact_object(
    std::string bucket, std::string object, std::int64_t generation) const {
  if (!bucket.starts_with(kBucketResourcePrefix)) co_return fail("invalid storage bucket", ErrorKind::invalid_input);
  const std::string bare = bucket.substr(kBucketResourcePrefix.size());
  const std::string target = "/storage/v1/b/" + http::percent_encode(bare) + "/o/" + http::percent_encode(object) +
                             "?alt=media&generation=" + std::to_string(generation);
  CO_TRY(http::ClientResponse response, co_await client_->call("GET", target, {}, std::nullopt));
  // A missing header is accepted; a present one is compared as text.
  if (auto served = response.header("x-goog-generation"); served && *served != std::to_string(generation))
    co_return fail("artifact read answered generation " + *served + " for " + std::to_string(generation),
                   ErrorKind::invalid_data);
  co_return std::make_unique<ResponseChunks>(std::move(response));
}

}  // namespace ostrel::bucket
