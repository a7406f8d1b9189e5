// Segment manifests: the record that ties a segment's zonal copies to its
// log stream. Written once when the segment is opened, under
// "<flat name of the stream's prefix>log~<id>.manifest" in the archive
// bucket, and validated against that name, the expected key prefix and the
// store's zones whenever it is read back.
//
// JSON, compact, members in this order:
//   {"format":1,"id":"<uuid>","stream":{"session":..,"prefix":..,
//    "owner_epoch":..,"base_version":..},"first_version":N,
//    "replicas":[{"bucket":..,"object":..,"generation":G},...]}
// The reader refuses undeclared manifest members; replicas skip them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/rapid/zone.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket::rapid {

struct Manifest {
  static constexpr std::uint32_t kFormat = 1;

  std::uint32_t format = kFormat;
  std::string id;  // a UUID; also the middle of the segment object names
  storage::StateStream stream;
  std::uint64_t first_version = 0;  // the lowest version the segment may hold
  std::vector<Replica> replicas;    // one per zone, in the store's zone order

  // The manifest object's name (errors of object_name on the stream prefix).
  Result<std::string> key() const;
  // The name of a marker ("replicated", "closed", "cleaned"): the key with
  // ".manifest" replaced by "." + word.
  Result<std::string> marker(std::string_view word) const;

  // The first violation, in order: "invalid log manifest", the UUID error,
  // "manifest escaped its stream" (a name other than `name`, a stream
  // outside `prefix`), the snapshot-key errors of the first version's key,
  // "manifest epoch mismatch", "missing log replicas", "invalid log replica
  // descriptor". No side effects.
  Status validate(std::string_view name, std::string_view prefix,
                  std::span<const std::shared_ptr<LogZone>> zones) const;

  // The compact JSON in a payload spool's finished bytes.
  Result<payload::Bytes> encode() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

bool read_json(json::Decoder& d, Manifest& out);
void write_json(json::Writer& w, const Manifest& manifest);

// Reads manifest bytes (the JSON reader's errors).
Result<Manifest> decode_manifest(std::string_view text);

}  // namespace ostrel::bucket::rapid
