// The records of the state history and the inspection's JSON value.
#include "bucket/runtime/history.hpp"

#include "json/record.hpp"

namespace ostrel::bucket::runtime {

namespace {

// The order of the fields matters: it is the order written and the order of the values in the
// array form.
const json::Record<StateRecord>& state_record_json() {
  static const auto record = json::Record<StateRecord>("StateRecord")
                                 .field("stateVersion", &StateRecord::state_version)
                                 .field("ownerEpoch", &StateRecord::owner_epoch)
                                 .field("requestId", &StateRecord::request_id)
                                 .field("attribution", &StateRecord::attribution)
                                 .ignore_unknown();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, StateRecord& out) { return state_record_json().read(d, out); }
void write_json(json::Writer& w, const StateRecord& record) { state_record_json().write(w, record); }

// The keys are written by hand in sorted order, so a new member has to be put at its sorted place.
void write_json(json::Writer& w, const StateInspection& inspection) {
  const StateRecord& record = inspection.record;
  w.begin_object();
  w.key("attribution");
  json::write_json(w, record.attribution);
  w.key("ownerEpoch");
  w.u64(record.owner_epoch);
  w.key("requestId");
  w.string(record.request_id);
  w.key("state");
  // The state is already JSON text and goes in as it is; written as a string it would come out
  // quoted.
  w.raw(inspection.state);
  w.key("stateVersion");
  w.u64(record.state_version);
  w.end_object();
}

std::string to_json(const StateInspection& inspection) {
  std::string out;
  json::Writer w(out);
  write_json(w, inspection);
  return out;
}

StateRecord history::record(const state_log::StateSnapshot& snapshot) {
  // Filled by position, so the order must follow the members of StateRecord; the two leading
  // numbers have the same type, and swapping them would still compile.
  return StateRecord{snapshot.state_version, snapshot.owner_epoch, snapshot.request_id, snapshot.attribution};
}

}  // namespace ostrel::bucket::runtime
