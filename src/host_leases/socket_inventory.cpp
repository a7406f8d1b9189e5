/*
 * Turns socket inventories into JSON and back through one field table: the Decoder and Writer
 * functions run it on a single record, and the text functions hand a record or a whole array to
 * the shared JSON layer.
 */
#include "host_leases/socket_inventory.hpp"

#include "json/record.hpp"

namespace ostrel::host_leases {

namespace {

const json::Record<ActorSocketInventory>& socket_inventory_json() {
  // Built on the first call and shared from then on; the language runs this construction once even
  // when several threads arrive together.
  static const auto record = json::Record<ActorSocketInventory>("ActorSocketInventory")
                                 .field("actor", &ActorSocketInventory::actor)
                                 .field("connections", &ActorSocketInventory::connections)
                                 .ignore_unknown();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, ActorSocketInventory& out) { return socket_inventory_json().read(d, out); }
void write_json(json::Writer& w, const ActorSocketInventory& inventory) {
  socket_inventory_json().write(w, inventory);
}

std::string to_json(const ActorSocketInventory& inventory) { return json::to_json(inventory); }
std::string to_json(const std::vector<ActorSocketInventory>& inventories) { return json::to_json(inventories); }

Result<ActorSocketInventory> actor_socket_inventory_from_json(std::string_view text) {
  return json::read<ActorSocketInventory>(text);
}
Result<std::vector<ActorSocketInventory>> actor_socket_inventories_from_json(std::string_view text) {
  return json::read<std::vector<ActorSocketInventory>>(text);
}

}  // namespace ostrel::host_leases
