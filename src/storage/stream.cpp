/*
 * Ties stored snapshot bytes to a digest and gives both stream types their JSON form. make()
 * hashes the encoded bytes and verify() hashes the bytes read back and compares the two texts, so
 * both must see the exact stored encoding. Each type has one record that its reader and writer
 * share, which keeps the keys the same in both directions.
 */
#include "storage/stream.hpp"

#include "json/record.hpp"
#include "storage/digest.hpp"

namespace ostrel::storage {

namespace {

const json::Record<SnapshotRef>& snapshot_ref_json() {
  // Built on the first call and shared from then on; the initialisation of a function-local static
  // is thread-safe.
  static const auto record = json::Record<SnapshotRef>("SnapshotRef")
                                 .field("object", &SnapshotRef::object)
                                 .field("state_version", &SnapshotRef::state_version)
                                 .field("request_id", &SnapshotRef::request_id)
                                 .field("digest", &SnapshotRef::digest)
                                 .ignore_unknown();
  return record;
}

const json::Record<StateStream>& state_stream_json() {
  static const auto record = json::Record<StateStream>("StateStream")
                                 .field("session", &StateStream::session)
                                 .field("prefix", &StateStream::prefix)
                                 .field("owner_epoch", &StateStream::owner_epoch)
                                 .field("base_version", &StateStream::base_version)
                                 .ignore_unknown();
  return record;
}

}  // namespace

SnapshotRef SnapshotRef::make(std::string object, std::uint64_t state_version, std::string request_id,
                              std::string_view bytes) {
  // Hashes `bytes` as given: the same JSON with other spacing or key order gives another digest.
  return SnapshotRef{std::move(object), state_version, std::move(request_id), sha256_base64url(bytes)};
}

Status SnapshotRef::verify(std::string_view bytes) const {
  if (sha256_base64url(bytes) != digest) return fail("snapshot checksum mismatch", ErrorKind::invalid_data);
  return {};
}

bool read_json(json::Decoder& d, SnapshotRef& out) { return snapshot_ref_json().read(d, out); }
void write_json(json::Writer& w, const SnapshotRef& ref) { snapshot_ref_json().write(w, ref); }
bool read_json(json::Decoder& d, StateStream& out) { return state_stream_json().read(d, out); }
void write_json(json::Writer& w, const StateStream& stream) { state_stream_json().write(w, stream); }

}  // namespace ostrel::storage
