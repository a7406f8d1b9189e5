/*
 * Converts ownership records and their hints to JSON and back, and derives from a record the state
 * stream its owner writes to and the placement other code sees. Each struct has one member table,
 * and its reader and writer both go through that table, so the two directions stay in step. The
 * text and byte helpers further down are thin entries over the same tables. Both derived views
 * read only the record itself.
 */
#include "bucket/runtime/ownership.hpp"

#include "bucket/persistence_json.hpp"
#include "json/record.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::runtime {

namespace {

// The order of the calls below is the order in which members are written. The table is a
// function-local static: it is built on the first call, once even with several threads, and only
// read afterwards.
const json::Record<Ownership>& ownership_json() {
  static const auto record = json::Record<Ownership>("Ownership")
                                 .field("persistence", &Ownership::persistence)
                                 .optional("sealed", &Ownership::sealed)
                                 .field("inventory", &Ownership::inventory)
                                 .field("lease", &Ownership::lease)
                                 .field("mutation", &Ownership::mutation)
                                 .field("actor", &Ownership::actor)
                                 .field("epoch", &Ownership::epoch)
                                 .field("region", &Ownership::region)
                                 .field("base", &Ownership::base)
                                 .ignore_unknown();
  return record;
}

const json::Record<OwnershipHint>& ownership_hint_json() {
  static const auto record = json::Record<OwnershipHint>("OwnershipHint")
                                 .field("generation", &OwnershipHint::generation)
                                 .field("record", &OwnershipHint::record)
                                 .ignore_unknown();
  return record;
}

}  // namespace

Result<storage::StateStream> Ownership::stream() const {
  // Version 1 serves only to obtain a well-formed name; the directory in front of it is what is
  // wanted, and it depends on the actor and epoch alone.
  const std::string first = TRY(storage::snapshot_object_name(actor, 1, storage::owner_nonce(epoch)));
  constexpr std::size_t kFirstName = std::string_view("1.json").size();
  // Cutting the six characters of "1.json" turns "<dir>/1.json" into "<dir>/", slash kept. This
  // relies on snapshot names ending in the plain version number and ".json"; another ending would
  // make the cut land in the wrong place.
  return storage::StateStream{lease.session_id, first.substr(0, first.size() - kFirstName), epoch,
                              base ? base->state_version : 0};
}

ObjectPlacement Ownership::placement() const {
  ObjectPlacement p;
  p.lease = lease;
  p.storage_key = actor.storage_key();
  p.owner_host_id = lease.id;
  p.region = region;
  // Without a base the acknowledged fields keep the defaults of ObjectPlacement.
  if (base) {
    p.acknowledged_object = base->object;
    p.acknowledged_request_id = base->request_id;
    p.acknowledged_state_version = base->state_version;
  }
  p.owner_epoch = epoch;
  return p;
}

Result<std::string> ownership_key(std::string_view storage_key) { return storage_paths::owner(storage_key); }

bool read_json(json::Decoder& d, Ownership& out) { return ownership_json().read(d, out); }
void write_json(json::Writer& w, const Ownership& record) { ownership_json().write(w, record); }
bool read_json(json::Decoder& d, OwnershipHint& out) { return ownership_hint_json().read(d, out); }
void write_json(json::Writer& w, const OwnershipHint& hint) { ownership_hint_json().write(w, hint); }

Result<payload::Bytes> encode_ownership(const Ownership& record) { return payload::Spool::from_json(record); }

Result<Ownership> decode_ownership(std::string_view text) { return json::read<Ownership>(text); }

std::string to_json(const OwnershipHint& hint) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, hint);
  return out;
}

Result<OwnershipHint> ownership_hint_from_json(std::string_view text) { return json::read<OwnershipHint>(text); }

}  // namespace ostrel::bucket::runtime
