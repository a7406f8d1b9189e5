#include "host_leases/records.hpp"

#include <algorithm>

namespace ostrel::host_leases {

Status HostLeaseRequest::validate_duration() const {
  if (duration_ms == 0) return fail("host lease duration must be positive", ErrorKind::invalid_input);
  if (duration_ms > kMaxDurationMs)
    return fail("host lease duration must not exceed " + std::to_string(kMaxDurationMs) + "ms",
                ErrorKind::invalid_input);
  return {};
}

ActivationInventory activation_inventory_for(
    const actor::ActorKey& actor, const std::optional<std::vector<actor::ActorKey>>& residents,
    const std::optional<std::vector<ActorQueueInventory>>& inventory) {
  ActivationInventory result;
  if (residents) result.resident = std::find(residents->begin(), residents->end(), actor) != residents->end();
  if (inventory) {
    std::vector<WaitingOperation> waiting;
    for (const auto& entry : *inventory)
      waiting.insert(waiting.end(), entry.waiting.begin(), entry.waiting.end());
    result.waiting = std::move(waiting);
  }
  return result;
}

}  // namespace ostrel::host_leases
