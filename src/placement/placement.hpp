// Where an actor is placed and which actors a project has: the interfaces that
// the storage runtime and the socket gateway implement, and the region check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"

namespace ostrel::bucket::runtime {
// The ownership record and the bucket generation it was read at; defined by
// the storage runtime.
struct OwnershipHint;
}  // namespace ostrel::bucket::runtime

namespace ostrel::placement {

// The placement view of an actor's ownership record.
struct ObjectPlacement {
  host_leases::HostLease lease;                      // a copy of the owner's lease
  std::string storage_key;                           // "object.v4.<project>:<name>:<id>"
  std::string owner_host_id;                         // the lease's holder
  std::string region;                                // the owner's region
  std::optional<std::string> acknowledged_object;    // the acknowledged snapshot's object name
  std::optional<std::string> acknowledged_request_id;
  std::uint64_t owner_epoch = 0;
  std::uint64_t acknowledged_state_version = 0;      // 0 when there is none

  friend bool operator==(const ObjectPlacement&, const ObjectPlacement&) = default;
};

// A placement together with the hint read from the same ownership record.
struct PlacementWithHint {
  ObjectPlacement placement;
  std::shared_ptr<const bucket::runtime::OwnershipHint> hint;
};

class ObjectPlacementStore {
 public:
  virtual ~ObjectPlacementStore() = default;

  // Default body: get_owner_with_hint without the hint; errors unchanged.
  virtual boost::asio::awaitable<Result<std::optional<ObjectPlacement>>> get_owner(
      actor::ActorKey actor);
  // Both present, or none when the actor has no ownership record.
  virtual boost::asio::awaitable<Result<std::optional<PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey actor) = 0;
};

enum class ActorStatus { live, dormant, unknown };

// One browser connection as the inventory shows it.
struct InventoryConnection {
  std::string id;
  nlohmann::json metadata;
  friend bool operator==(const InventoryConnection&, const InventoryConnection&) = default;
};

struct ActorInstance {
  std::string actor_id;
  ActorStatus status = ActorStatus::unknown;
  std::vector<InventoryConnection> connections;
  std::optional<std::vector<host_leases::WaitingOperation>> waiting;
  friend bool operator==(const ActorInstance&, const ActorInstance&) = default;
};

struct ActorClass {
  std::string actor_name;
  std::uint64_t live = 0;
  std::uint64_t dormant = 0;
  std::uint64_t unknown = 0;
  std::vector<ActorInstance> instances;
  friend bool operator==(const ActorClass&, const ActorClass&) = default;
};

// A project's actors as an inventory reader gathers them.
struct ActorInventory {
  std::vector<ActorClass> actors;
  bool connections_complete = true;
  friend bool operator==(const ActorInventory&, const ActorInventory&) = default;
};

class ActorInventoryReader {
 public:
  virtual ~ActorInventoryReader() = default;
  virtual boost::asio::awaitable<Result<ActorInventory>> actor_inventory(std::string project_id) = 0;
};

// 1 to 64 bytes of a-z, 0-9, '-', '.', '_'; else "sandbox region is invalid".
Status validate_region(std::string_view region);

}  // namespace ostrel::placement
