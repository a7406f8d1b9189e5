/*
 * Maps the sandbox records to and from JSON through declarative tables, and renders spares and
 * host requests as log text. Each table lists a record's members once and serves both directions,
 * so names and order stay the same for reading and writing. Spare and host handles have a second
 * table for array input; form_of picks between the two by peeking at the decoder, and writers,
 * having none, get the object table. The tables are function-local statics, built on first use and
 * then shared as const.
 */
#include "sandbox/records.hpp"

#include "actor/socket.hpp"
#include "json/record.hpp"

namespace ostrel::sandbox {

Error host_not_ready() { return Error(std::string(kHostNotReadyMessage), ErrorKind::host_not_ready); }

namespace {

// Assigns `out` only once a whole string has been read; on failure it keeps its old value and
// false goes back to the record reader.
bool read_secret(json::Decoder& d, Secret& out) {
  std::string text;
  if (!d.read_string(text)) return false;
  out = Secret(std::move(text));
  return true;
}

// Members with a default in the object form must still be given in the
// array form, so such a record has one declaration per form: the array one
// for a value that `d` sees as an array, the object one otherwise and for
// writing (no decoder).
template <class T>
const json::Record<T>& form_of(json::Record<T> (*declare)(bool array_form), json::Decoder* d) {
  // The statics belong to the instantiation for T, not to `declare`: a second declaration function
  // for the same T would silently get the tables built by the first.
  static const json::Record<T> object_form = declare(false);
  static const json::Record<T> array_form = declare(true);
  // The null test must come first, since writers pass no decoder. The choice is made before the
  // value is consumed.
  return d != nullptr && d->peek() == json::Decoder::Kind::array ? array_form : object_form;
}

json::Record<SpareHandle> spare_declaration(bool array_form) {
  // Call order is the member order in JSON, and omit_if and written_by qualify the member declared
  // just before them, so moving a line can change both.
  auto record = json::Record<SpareHandle>("SpareHandle")
                    .optional("controlRoute", &SpareHandle::control_route)
                    .omit_if([](const SpareHandle& s) { return s.control_route.empty(); })
                    .optional("controlToken", &SpareHandle::control_token, read_secret)
                    .written_by([](json::Writer& w, const SpareHandle& s) { w.string(s.control_token.reveal()); })
                    .omit_if([](const SpareHandle& s) { return s.control_token.empty(); })
                    .field("name", &SpareHandle::name)
                    .field("resourceId", &SpareHandle::resource_id)
                    .field("route", &SpareHandle::route)
                    .field("canonicalRegion", &SpareHandle::canonical_region)
                    .ignore_unknown();
  // An object may lack these two members, but in an array they hold the first two of six
  // positions; if they could be left out, the name would be taken for the control route.
  if (array_form) actor::detail::require_in_array_form(record.mutable_spec(), {"controlRoute", "controlToken"});
  return record;
}

const json::Record<SpareHandle>& spare_json(json::Decoder* d = nullptr) { return form_of(spare_declaration, d); }

using Timing = std::optional<std::uint64_t> ActorHostProvisioning::*;

// An optional timing member: absent or null reads as absent, absent is not written.
void timing(json::Record<ActorHostProvisioning>& record, std::string name, Timing member) {
  // `member` is captured by value because the predicate lives on in the static record after this
  // call returns. It tests for presence, not for zero, so a timing of 0 is still written.
  record.field(std::move(name), member).omit_if([member](const ActorHostProvisioning& p) {
    return !(p.*member).has_value();
  });
}

json::Record<ActorHostProvisioning> provisioning_declaration() {
  using P = ActorHostProvisioning;
  json::Record<P> record("ActorHostProvisioning");
  record.field("provider", &P::provider)
      .field("resourceId", &P::resource_id)
      .field("reused", &P::reused)
      .field("startedAtMs", &P::started_at_ms);
  timing(record, "inputParsedAtMs", &P::input_parsed_at_ms);
  timing(record, "sdkLoadedAtMs", &P::sdk_loaded_at_ms);
  timing(record, "resourcesResolvedAtMs", &P::resources_resolved_at_ms);
  timing(record, "sandboxScheduledAtMs", &P::sandbox_scheduled_at_ms);
  timing(record, "hostReadyObservedAtMs", &P::host_ready_observed_at_ms);
  timing(record, "routeReadAtMs", &P::route_read_at_ms);
  // Stands between the optional timings because position counts: this is the eleventh of fifteen
  // values in the array form.
  record.field("completedAtMs", &P::completed_at_ms);
  timing(record, "commandSpawnedAtMs", &P::command_spawned_at_ms);
  timing(record, "requestWrittenAtMs", &P::request_written_at_ms);
  timing(record, "processCompletedAtMs", &P::process_completed_at_ms);
  timing(record, "responseDecodedAtMs", &P::response_decoded_at_ms);
  record.ignore_unknown();
  return record;
}

// One table is enough for both input forms: every member is either required or a std::optional, so
// none has a default that the array form would have to forbid.
const json::Record<ActorHostProvisioning>& provisioning_json() {
  static const auto record = provisioning_declaration();
  return record;
}

json::Record<ActorHostHandle> handle_declaration(bool array_form) {
  using H = ActorHostHandle;
  // Unlike lease and provisioning, ownerEpoch has no omit_if, so an epoch of 0 is written out.
  auto record = json::Record<H>("ActorHostHandle")
                    .field("lease", &H::lease)
                    .omit_if([](const H& h) { return !h.lease; })
                    .optional("ownerEpoch", &H::owner_epoch)
                    .field("hostId", &H::host_id)
                    .field("route", &H::route)
                    .field("canonicalRegion", &H::canonical_region)
                    .field("provisioning", &H::provisioning)
                    .omit_if([](const H& h) { return !h.provisioning; })
                    .ignore_unknown();
  // In an array the epoch sits second, between lease and hostId, so its place must be filled.
  if (array_form) actor::detail::require_in_array_form(record.mutable_spec(), {"ownerEpoch"});
  return record;
}

const json::Record<ActorHostHandle>& handle_json(json::Decoder* d = nullptr) {
  return form_of(handle_declaration, d);
}

// The written text is part of a pool's key. Renaming or reordering members changes the keys, and
// the next replenishment pass would then retire the ready spares stored under the old ones.
const json::Record<ResourceLimits>& limits_json() {
  static const auto record = json::Record<ResourceLimits>("ResourceLimits")
                                 .field("cpuMillis", &ResourceLimits::cpu_millis)
                                 .field("memoryMib", &ResourceLimits::memory_mib)
                                 .ignore_unknown();
  return record;
}

// `name` brings its own separator, so " (resource" with the value r1 appends: (resource "r1" after
// a space. The caller adds the closing parenthesis.
void append_quoted_member(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  json::append_quoted(out, value);
}

}  // namespace

bool read_json(json::Decoder& d, SpareHandle& out) { return spare_json(&d).read(d, out); }
void write_json(json::Writer& w, const SpareHandle& spare) { spare_json().write(w, spare); }
bool read_json(json::Decoder& d, ActorHostProvisioning& out) { return provisioning_json().read(d, out); }
void write_json(json::Writer& w, const ActorHostProvisioning& provisioning) {
  provisioning_json().write(w, provisioning);
}
bool read_json(json::Decoder& d, ActorHostHandle& out) { return handle_json(&d).read(d, out); }
void write_json(json::Writer& w, const ActorHostHandle& handle) { handle_json().write(w, handle); }
bool read_json(json::Decoder& d, ResourceLimits& out) { return limits_json().read(d, out); }
void write_json(json::Writer& w, const ResourceLimits& limits) { limits_json().write(w, limits); }

std::string to_json(const SpareHandle& spare) { return json::to_json(spare); }
std::string to_json(const ActorHostProvisioning& provisioning) { return json::to_json(provisioning); }
std::string to_json(const ActorHostHandle& handle) { return json::to_json(handle); }
std::string to_json(const ResourceLimits& limits) { return json::to_json(limits); }

Result<SpareHandle> spare_handle_from_json(std::string_view text) { return json::read<SpareHandle>(text); }
Result<ActorHostProvisioning> actor_host_provisioning_from_json(std::string_view text) {
  return json::read<ActorHostProvisioning>(text);
}
Result<ActorHostHandle> actor_host_handle_from_json(std::string_view text) {
  return json::read<ActorHostHandle>(text);
}
Result<ResourceLimits> resource_limits_from_json(std::string_view text) {
  return json::read<ResourceLimits>(text);
}

std::string describe(const SpareHandle& spare) {
  std::string out;
  append_quoted_member(out, "spare", spare.name);
  append_quoted_member(out, " (resource", spare.resource_id);
  append_quoted_member(out, ", route", spare.route);
  append_quoted_member(out, ", region", spare.canonical_region);
  // An empty control route is dropped, as in the JSON form, instead of showing as "".
  if (!spare.control_route.empty()) append_quoted_member(out, ", control route", spare.control_route);
  out += ')';
  return out;
}

std::string describe(const ActorHostRequest& request) {
  std::string out;
  append_quoted_member(out, "host", request.host_id);
  append_quoted_member(out, " (session", request.session_id);
  append_quoted_member(out, ", configuration", request.host_config_key);
  append_quoted_member(out, ", region", request.region);
  if (request.actor) append_quoted_member(out, ", actor", request.actor->storage_key());
  if (request.claimed_spare) {
    out += ", claimed ";
    // The nested text has its own parentheses, so a request with a claimed spare ends in "))". The
    // spare's control token stays out here too.
    out += describe(*request.claimed_spare);
  }
  out += ')';
  return out;
}

}  // namespace ostrel::sandbox
