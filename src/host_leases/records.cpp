/*
 * Validates lease requests, funnels the simpler registration calls into one, reduces a host's
 * inventory to what concerns one actor, and converts these types to and from JSON. Registration
 * flows from register_lease through register_with_residents to register_with_inventory, each step
 * passing nullopt for what its caller did not supply. For JSON, one declaration per type and form
 * is built on first use and then shared by its readers and writers, which keeps their field names
 * in step.
 */
#include "host_leases/records.hpp"

#include <algorithm>

#include "actor/socket.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::host_leases {

// Accepts 1 up to and including kMaxDurationMs; zero and anything above fail as invalid_input.
Status HostLeaseRequest::validate_duration() const {
  if (duration_ms == 0) return fail("host lease duration must be positive", ErrorKind::invalid_input);
  if (duration_ms > kMaxDurationMs)
    return fail("host lease duration must not exceed " + std::to_string(kMaxDurationMs) + "ms",
                ErrorKind::invalid_input);
  return {};
}

boost::asio::awaitable<Result<HostLease>> HostLeaseRegistry::register_lease(HostLeaseRequest request) {
  // Passing nullopt says that residents were not reported. An empty list would instead say that no
  // actor is resident.
  co_return co_await register_with_residents(std::move(request), std::nullopt);
}

boost::asio::awaitable<Result<HostLease>> HostLeaseRegistry::register_with_residents(
    HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents) {
  co_return co_await register_with_inventory(std::move(request), std::move(residents), std::nullopt);
}

// Keeps "not reported" apart from "none": a nullopt argument leaves its field unset. With
// residents {A, B}, actor C gets resident = false, but with nullopt residents it gets no value at
// all.
ActivationInventory activation_inventory_for(
    const actor::ActorKey& actor, const std::optional<std::vector<actor::ActorKey>>& residents,
    const std::optional<std::vector<ActorQueueInventory>>& inventory) {
  ActivationInventory result;
  if (residents) result.resident = std::find(residents->begin(), residents->end(), actor) != residents->end();
  if (inventory) {
    // Joins the waiting lists in entry order, so entries with 2 and 1 operations give 3. A
    // reported but empty inventory yields an empty list, not an absent one.
    std::vector<WaitingOperation> waiting;
    for (const auto& entry : *inventory)
      waiting.insert(waiting.end(), entry.waiting.begin(), entry.waiting.end());
    result.waiting = std::move(waiting);
  }
  return result;
}

namespace {

// A function-local static is initialised once even under concurrent first calls, and the returned
// reference stays valid until program exit.
const json::Record<HostLease>& lease_json() {
  static const auto record = json::Record<HostLease>("HostLease")
                                 .field("id", &HostLease::id)
                                 .field("session_id", &HostLease::session_id)
                                 .field("route", &HostLease::route)
                                 .field("expires_at_ms", &HostLease::expires_at_ms)
                                 .ignore_unknown();
  return record;
}

// `running` is written only when it tests true. It must therefore stay optional on reading, or the
// output for an operation that is not running could not be read back.
const json::Record<WaitingOperation>& waiting_json() {
  static const auto record = json::Record<WaitingOperation>("WaitingOperation")
                                 .field("id", &WaitingOperation::id)
                                 .field("operation", &WaitingOperation::operation)
                                 .optional("running", &WaitingOperation::running)
                                 .omit_if([](const WaitingOperation& w) { return !w.running; })
                                 .object_only()
                                 .ignore_unknown();
  return record;
}

// Returns by value so that the array variant can tighten its own copy without changing the object
// variant.
json::Record<ActivationInventory> inventory_declaration(bool array_form) {
  auto record = json::Record<ActivationInventory>("ActivationInventory")
                    .field("resident", &ActivationInventory::resident)
                    .field("waiting", &ActivationInventory::waiting)
                    .ignore_unknown();
  // Absent members read as absent in an object; the array needs both.
  if (array_form) actor::detail::require_in_array_form(record.mutable_spec(), {"resident", "waiting"});
  return record;
}

// Both variants are built on the first call, whichever is asked for. The default is the object
// form, which is the one used for writing.
const json::Record<ActivationInventory>& inventory_json(bool array_form = false) {
  static const auto object_form = inventory_declaration(false);
  static const auto positional = inventory_declaration(true);
  return array_form ? positional : object_form;
}

}  // namespace

bool read_json(json::Decoder& d, HostLease& out) { return lease_json().read(d, out); }
void write_json(json::Writer& w, const HostLease& lease) { lease_json().write(w, lease); }
bool read_json(json::Decoder& d, WaitingOperation& out) { return waiting_json().read(d, out); }
void write_json(json::Writer& w, const WaitingOperation& operation) { waiting_json().write(w, operation); }
bool read_json(json::Decoder& d, ActivationInventory& out) {
  // The form has to be known before reading starts, since it selects the declaration that decides
  // whether absent members are accepted.
  const bool array = d.peek() == json::Decoder::Kind::array;
  return inventory_json(array).read(d, out);
}
void write_json(json::Writer& w, const ActivationInventory& inventory) { inventory_json().write(w, inventory); }

std::string to_json(const HostLease& lease) { return json::to_json(lease); }
std::string to_json(const ActivationInventory& inventory) { return json::to_json(inventory); }

Result<HostLease> host_lease_from_json(std::string_view text) { return json::read<HostLease>(text); }

// Serialises the parsed value again and decodes that text with the same declaration as direct
// reads, so the field rules exist in one place. The decoder's own error type is converted to the
// common Error before returning.
Result<HostLease> host_lease_from_value(const nlohmann::json& value) {
  const std::string text = json::dump(value);
  auto lease = json::decode_buffered<HostLease>(text, lease_json());
  if (!lease) return std::unexpected(lease.error().to_error());
  return std::move(*lease);
}

Result<ActivationInventory> activation_inventory_from_json(std::string_view text) {
  return json::read<ActivationInventory>(text);
}
Result<WaitingOperation> waiting_operation_from_json(std::string_view text) {
  return json::read<WaitingOperation>(text);
}

}  // namespace ostrel::host_leases
