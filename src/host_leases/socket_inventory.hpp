// Socket inventories: one actor's browser connections held by a socket
// gateway, and their JSON forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::host_leases {

// One actor's browser connections held by a socket gateway.
struct ActorSocketInventory {
  actor::ActorKey actor;
  std::vector<actor::ActorSocketConnection> connections;

  friend bool operator==(const ActorSocketInventory&, const ActorSocketInventory&) = default;
};

// Written compactly, members in declaration order. Readers skip undeclared
// members (the ActorKey inside still rejects them), take the array form, and
// do not validate.
bool read_json(json::Decoder& d, ActorSocketInventory& out);
void write_json(json::Writer& w, const ActorSocketInventory& inventory);

std::string to_json(const ActorSocketInventory& inventory);
Result<ActorSocketInventory> actor_socket_inventory_from_json(std::string_view text);
// A gateway's socket-inventory reply: one JSON array of inventories.
Result<std::vector<ActorSocketInventory>> actor_socket_inventories_from_json(std::string_view text);
std::string to_json(const std::vector<ActorSocketInventory>& inventories);

}  // namespace ostrel::host_leases
