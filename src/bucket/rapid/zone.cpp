/*
 * Gives Replica its JSON form: reading and writing go through one shared field table, so both use
 * the same member names.
 */
#include "bucket/rapid/zone.hpp"

#include "json/record.hpp"

namespace ostrel::bucket::rapid {

namespace {

const json::Record<Replica>& replica_json() {
  // Built once, on first use, and shared by every later call.
  static const auto record = json::Record<Replica>("Replica")
                                 .field("bucket", &Replica::bucket)
                                 .field("object", &Replica::object)
                                 .field("generation", &Replica::generation)
                                 .ignore_unknown();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, Replica& out) { return replica_json().read(d, out); }
void write_json(json::Writer& w, const Replica& replica) { replica_json().write(w, replica); }

}  // namespace ostrel::bucket::rapid
