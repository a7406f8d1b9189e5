// Code artifact manifests: the files of a customer's compiled code bundle in
// a Cloud Storage bucket, and the code-snapshot text that carries one
// ("gcs:" and the base64url of its compact JSON).
//
// This holds what host configuration needs (decode with validation); the
// artifacts module keeps these names and rules.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::artifacts {

struct ArtifactFile {
  std::string path;        // relative to the customer directory, '/'-separated
  std::string object;      // object name in the bucket
  std::int64_t generation = 0;
  std::string sha256;      // base64url without padding of the 32-byte digest

  friend bool operator==(const ArtifactFile&, const ArtifactFile&) = default;
};

struct ArtifactManifest {
  std::string bucket;
  std::vector<ArtifactFile> files;

  // The first violated rule: "invalid storage bucket", "artifact path must
  // stay inside the customer directory", "duplicate artifact path", "invalid
  // artifact identity", the base64url decoder's error, or the entrypoint's.
  Status validate() const;
  // The path of the one file named exactly "actors.mjs" or "actors.pyz";
  // else "actor artifact requires exactly one compiled entrypoint".
  Result<std::string> entrypoint() const;
  // "gcs:" + base64url(compact JSON), after validate().
  Result<std::string> encode() const;
  // The inverse of encode(): "GCS artifact reference required" without the
  // prefix, then the decoder's, the JSON reader's or validate()'s error.
  static Result<ArtifactManifest> decode(std::string_view text);

  friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

// The executor an artifact's compiled entrypoint needs: bun for a
// TypeScript bundle (".mjs"), the Python interpreter for a zip application
// (".pyz").
class ActorRuntime {
 public:
  enum Kind { TypeScript, Python };

  constexpr ActorRuntime(Kind kind) : kind_(kind) {}  // NOLINT: a runtime is its kind

  // By the name's ending, exactly (case-sensitive): ".mjs" TypeScript,
  // ".pyz" Python; else "actor entrypoint must be a compiled .mjs or .pyz
  // artifact".
  static Result<ActorRuntime> from_entrypoint(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  friend constexpr bool operator==(ActorRuntime, ActorRuntime) = default;
  friend std::ostream& operator<<(std::ostream& out, ActorRuntime runtime) {
    return out << (runtime.kind_ == TypeScript ? "TypeScript" : "Python");
  }

 private:
  Kind kind_;
};

// Not empty, not absolute, no leading "." part, no ".." part; else
// "artifact path must stay inside the customer directory".
Status validate_path(std::string_view path);

bool read_json(json::Decoder& d, ArtifactFile& out);
bool read_json(json::Decoder& d, ArtifactManifest& out);
void write_json(json::Writer& w, const ArtifactFile& file);
void write_json(json::Writer& w, const ArtifactManifest& manifest);

}  // namespace ostrel::artifacts
