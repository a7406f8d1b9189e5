// Where an actor lives and which actors a project has, read from the bucket
// alone: nothing here writes, caches or takes a lock.
#include <map>

#include "bucket/runtime/runtime.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::runtime {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<placement::PlacementWithHint>>>
RuntimeStorageReader::get_owner_with_hint(actor::ActorKey actor) {
  CO_TRY(std::optional<StoredOwnership> stored, co_await load_ownership(std::move(actor)));
  if (!stored) co_return std::optional<placement::PlacementWithHint>();
  placement::PlacementWithHint owner{stored->record.placement(), nullptr};
  owner.hint =
      std::make_shared<const OwnershipHint>(OwnershipHint{stored->generation, std::move(stored->record)});
  co_return std::optional<placement::PlacementWithHint>(std::move(owner));
}

asio::awaitable<Result<placement::ActorInventory>> RuntimeStorageReader::actor_inventory(
    std::string project_id) {
  // The listing covers every project's records; the names are filtered
  // before any record is read, so other projects' records are never read.
  CO_TRY(std::vector<std::string> names,
         co_await bucket_->list(std::string(storage_paths::kRoot) + "owners/"));
  std::map<std::string, placement::ActorClass> classes;  // byte order of the names
  for (std::string& name : names) {
    if (!storage_paths::owner_in_project(name, project_id)) continue;
    CO_TRY(std::optional<BucketObject> object, co_await bucket_->get(std::move(name)));
    if (!object) continue;  // removed since the listing
    CO_TRY(Ownership record, decode_ownership(object->bytes));
    if (record.actor.project_id != project_id) continue;
    placement::ActorClass& actor_class = classes[record.actor.actor_name];
    actor_class.actor_name = record.actor.actor_name;
    CO_TRY(const std::uint64_t now_ms, clock_->now_ms());

    placement::ActorInstance instance;
    instance.actor_id = std::move(record.actor.actor_id);
    if (record.lease.is_live(now_ms)) {
      const std::optional<bool> resident = record.inventory.resident;
      instance.status = !resident
                            ? placement::ActorStatus::unknown
                            : (*resident ? placement::ActorStatus::live : placement::ActorStatus::dormant);
      instance.waiting = std::move(record.inventory.waiting);
    } else {
      instance.status = placement::ActorStatus::dormant;
      instance.waiting.emplace();
    }
    switch (instance.status) {
      case placement::ActorStatus::live:
        ++actor_class.live;
        break;
      case placement::ActorStatus::dormant:
        ++actor_class.dormant;
        break;
      case placement::ActorStatus::unknown:
        ++actor_class.unknown;
        break;
    }
    actor_class.instances.push_back(std::move(instance));
  }
  placement::ActorInventory inventory;
  inventory.connections_complete = true;
  inventory.actors.reserve(classes.size());
  for (auto& [name, actor_class] : classes) inventory.actors.push_back(std::move(actor_class));
  co_return inventory;
}

}  // namespace ostrel::bucket::runtime
