// Fetching a code artifact onto the host's disk: every file of the manifest
// is read from its bucket at its pinned generation, streamed into a
// temporary file beside its target while its SHA-256 is computed, and
// renamed onto the target only once the digest matches.
//
// Temporary files are ".tmp" and six random letters or digits, created
// exclusively with mode 0600 in the target's directory; a file whose fetch
// fails or is abandoned (the fetch's task cancelled) leaves no temporary file
// and its target as it was. Files of the destination that the manifest does
// not list are never touched. Nothing is synchronised to disk: the fetch is
// repeated at every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "artifacts/manifest.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::artifacts {

// One object's content as it arrives.
class ArtifactChunks {
 public:
  virtual ~ArtifactChunks() = default;
  // The next piece of the content (never empty), nullopt at its end, or a
  // read error.
  virtual boost::asio::awaitable<Result<std::optional<payload::Bytes>>> next() = 0;
};

// Reads artifact objects: the media content of `object` at exactly
// `generation` in `bucket` (a resource name, "projects/_/buckets/<name>").
// A missing object or generation, a refused access or a transport failure is
// the reader's error.
class ArtifactReader {
 public:
  virtual ~ArtifactReader() = default;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ArtifactChunks>>> read_artifact_object(
      std::string bucket, std::string object, std::int64_t generation) const = 0;
};

// Validates the manifest (its error unchanged, nothing read), refuses two
// paths that name one target once empty and inner "." parts are dropped
// ("a//b" and "a/b": "duplicate artifact path"), then fetches every file at
// once. The first failure ends the fetch with its error; the other files'
// fetches are abandoned and waited for, so no temporary file outlives the
// call (files already in place stay). Cancelling the call does the same and
// ends it with "artifact fetch was cancelled".
boost::asio::awaitable<Status> fetch_artifacts(ArtifactManifest manifest, std::shared_ptr<const ArtifactReader> client,
                                               std::filesystem::path destination);

// One file into `destination`/`file.path`. Errors: the reader's, "artifact
// path must stay inside the customer directory", "artifact parent missing",
// the directory creation's, the temporary file's or a write's, the content's
// read error, "artifact digest mismatch", "failed to persist temporary
// file: …".
boost::asio::awaitable<Status> fetch_artifact(std::shared_ptr<const ArtifactReader> client, std::string bucket,
                                              std::filesystem::path destination, ArtifactFile file);

}  // namespace ostrel::artifacts
