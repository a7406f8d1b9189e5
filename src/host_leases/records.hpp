// Host leases, lease requests and activation inventories, and the registry
// through which a host registers and gives up its lease. (Socket inventories
// are in host_leases/socket_inventory.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::host_leases {

// A host's hold on an actor, live while now_ms < expires_at_ms.
struct HostLease {
  std::string id;
  std::string session_id;
  std::string route;
  std::uint64_t expires_at_ms = 0;

  bool is_live(std::uint64_t now_ms) const { return now_ms < expires_at_ms; }

  friend bool operator==(const HostLease&, const HostLease&) = default;
};

// The lease a host asks for; never written or read as JSON.
struct HostLeaseRequest {
  std::string id;
  std::string session_id;
  std::string route;
  std::uint64_t duration_ms = 0;

  static constexpr std::uint64_t kMaxDurationMs = 60000;

  // "host lease duration must be positive" for 0, "host lease duration must
  // not exceed 60000ms" above the bound.
  Status validate_duration() const;
};

struct WaitingOperation {
  std::string id;         // UUID v4, hyphenated lower case
  std::string operation;  // the method the operation will run
  bool running = false;   // it runs now (written as "running" only when true)

  friend bool operator==(const WaitingOperation&, const WaitingOperation&) = default;
};

// What a registration reports about the actor; an absent member and an empty
// list are different values.
struct ActivationInventory {
  std::optional<bool> resident;
  std::optional<std::vector<WaitingOperation>> waiting;

  friend bool operator==(const ActivationInventory&, const ActivationInventory&) = default;
};

// The host's waiting operations for one actor; in memory only.
struct ActorQueueInventory {
  actor::ActorKey actor;
  std::vector<WaitingOperation> waiting;

  friend bool operator==(const ActorQueueInventory&, const ActorQueueInventory&) = default;
};

// ---- JSON ------------------------------------------------------------------
// Written compactly, members in declaration order, nothing left out (absent
// inventory members as null). Readers skip undeclared members, take the
// array form, and do not validate.
bool read_json(json::Decoder& d, HostLease& out);
void write_json(json::Writer& w, const HostLease& lease);
bool read_json(json::Decoder& d, WaitingOperation& out);
void write_json(json::Writer& w, const WaitingOperation& operation);
bool read_json(json::Decoder& d, ActivationInventory& out);
void write_json(json::Writer& w, const ActivationInventory& inventory);

std::string to_json(const HostLease& lease);
std::string to_json(const ActivationInventory& inventory);
Result<HostLease> host_lease_from_json(std::string_view text);
// A lease from a value already parsed as part of a larger document.
Result<HostLease> host_lease_from_value(const nlohmann::json& value);
Result<ActivationInventory> activation_inventory_from_json(std::string_view text);
Result<WaitingOperation> waiting_operation_from_json(std::string_view text);

// Implemented by the host's storage facade; called by the lease maintainer.
class HostLeaseRegistry {
 public:
  virtual ~HostLeaseRegistry() = default;

  // `register` (a keyword here): register_with_residents without a list.
  virtual boost::asio::awaitable<Result<HostLease>> register_lease(HostLeaseRequest request);
  // register_with_inventory with the list and without a queue inventory.
  virtual boost::asio::awaitable<Result<HostLease>> register_with_residents(
      HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents);
  virtual boost::asio::awaitable<Result<HostLease>> register_with_inventory(
      HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<ActorQueueInventory>> inventory) = 0;
  virtual boost::asio::awaitable<Status> unregister(std::string host_id, std::string session_id) = 0;
};

// The inventory a registration writes for `actor`: `resident` absent without
// a resident list, else whether `actor` is in it; `waiting` absent without a
// queue inventory, else copies of all its entries' waiting operations.
ActivationInventory activation_inventory_for(
    const actor::ActorKey& actor, const std::optional<std::vector<actor::ActorKey>>& residents,
    const std::optional<std::vector<ActorQueueInventory>>& inventory);

}  // namespace ostrel::host_leases
