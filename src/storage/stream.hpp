// Snapshot references and state streams.
//
// A `SnapshotRef` names one stored state snapshot and pins its bytes with a
// digest (SHA-256 in base64url without "=", 43 characters):
//   {"object":"ostrel/v3/snapshots/.../3.json","state_version":3,
//    "request_id":"r1","digest":"..."}
// A `StateStream` is the writing context of one owner of an actor:
//   {"session":"s","prefix":"<snapshot directory><nonce>/","owner_epoch":7,
//    "base_version":4}
// Readers take the keys in any order, all required, and skip undeclared ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::storage {

struct SnapshotRef {
  std::string object;
  std::uint64_t state_version = 0;
  std::string request_id;
  std::string digest;

  // The reference to the snapshot of `state_version` and `request_id` stored
  // as `bytes` (its exact encoding) under `object`. Cannot fail. The state
  // log's reference() takes the two from a StateSnapshot.
  static SnapshotRef make(std::string object, std::uint64_t state_version, std::string request_id,
                          std::string_view bytes);

  // "snapshot checksum mismatch" unless the digest of `bytes` equals `digest`.
  Status verify(std::string_view bytes) const;
  Status verify(const payload::Bytes& bytes) const { return verify(bytes.view()); }

  friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

bool read_json(json::Decoder& d, SnapshotRef& out);
void write_json(json::Writer& w, const SnapshotRef& ref);

struct StateStream {
  std::string session;
  std::string prefix;
  std::uint64_t owner_epoch = 0;
  std::uint64_t base_version = 0;

  // The state log's accept() turns the encoded bytes of one snapshot into a
  // reference through this stream.

  friend bool operator==(const StateStream&, const StateStream&) = default;
};

bool read_json(json::Decoder& d, StateStream& out);
void write_json(json::Writer& w, const StateStream& stream);

}  // namespace ostrel::storage
