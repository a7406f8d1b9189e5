/*
 * Keeps gateway leases and room ownership in two maps behind one mutex. Each operation reads the
 * time first, the one step that may suspend, and only then locks, so the mutex is not held across
 * a `co_await`. A room stores just its gateway's ID, and whether that gateway still counts is
 * decided by `live_gateway` at each use. One renewal therefore keeps all the rooms of a gateway,
 * and an expired entry needs no sweep.
 */
#include "control_plane/socket_gateway/socket_directory.hpp"

#include <boost/asio/this_coro.hpp>

#include <unordered_set>
#include <utility>

#include "async/time.hpp"

namespace ostrel::control_plane::socket_directory {

namespace asio = boost::asio;

MemorySocketDirectory::MemorySocketDirectory(MonotonicSource now, std::chrono::steady_clock::duration lease)
    : now_(std::move(now)), lease_(lease) {}

asio::awaitable<MemorySocketDirectory::TimePoint> MemorySocketDirectory::current_instant() const {
  if (now_) co_return now_();
  co_return async::now(co_await asio::this_coro::executor);
}

std::optional<GatewayOwner> MemorySocketDirectory::live_gateway(const std::string& id, TimePoint now) const {
  auto it = gateways_.find(id);
  // The end of a lease is exclusive: a 30 s lease taken at second 100 is live just before 130 and
  // dead at 130 itself.
  if (it == gateways_.end() || !(now < it->second.expires_at)) return std::nullopt;
  return it->second.owner;
}

bool MemorySocketDirectory::live_as(const GatewayOwner& owner, TimePoint now) const {
  std::optional<GatewayOwner> live = live_gateway(owner.id, now);
  return live && *live == owner;
}

asio::awaitable<Result<std::vector<GatewayOwner>>> MemorySocketDirectory::owners(std::string project_id) {
  const TimePoint now = co_await current_instant();
  std::lock_guard lock(mu_);
  // A set, since a gateway with several rooms in the project must come out once.
  std::unordered_set<std::string> ids;
  for (const auto& [actor, id] : rooms_) {
    if (actor.project_id == project_id) ids.insert(id);
  }
  std::vector<GatewayOwner> out;
  for (const std::string& id : ids) {
    if (std::optional<GatewayOwner> live = live_gateway(id, now)) out.push_back(std::move(*live));
  }
  co_return out;
}

asio::awaitable<Status> MemorySocketDirectory::register_(GatewayOwner owner, bool accepts_rooms) {
  const TimePoint now = co_await current_instant();
  std::lock_guard lock(mu_);
  if (gateways_.contains(owner.id)) co_return fail("gateway already registered", ErrorKind::already_exists);
  // The key needs its own copy, because `owner` is moved into the value within the same call.
  std::string id = owner.id;
  gateways_.emplace(std::move(id), Gateway{std::move(owner), now + lease_, accepts_rooms});
  co_return Status{};
}

asio::awaitable<Status> MemorySocketDirectory::renew(GatewayOwner owner) {
  const TimePoint now = co_await current_instant();
  std::lock_guard lock(mu_);
  if (!live_as(owner, now)) co_return fail("gateway lease expired", ErrorKind::conflict);
  // Counted from now, not added to the old end: a 30 s lease renewed 10 s after it began ends at
  // second 40, not 60.
  gateways_.at(owner.id).expires_at = now + lease_;
  co_return Status{};
}

asio::awaitable<Result<GatewayOwner>> MemorySocketDirectory::claim(actor::ActorKey actor, GatewayOwner preferred) {
  const TimePoint now = co_await current_instant();
  std::lock_guard lock(mu_);
  if (!live_as(preferred, now)) co_return fail("gateway lease expired", ErrorKind::conflict);
  auto room = rooms_.find(actor);
  if (room != rooms_.end()) {
    if (std::optional<GatewayOwner> owner = live_gateway(room->second, now)) co_return std::move(*owner);
  }
  // The preferred gateway first, then the greatest ID.
  const Gateway* chosen = nullptr;
  for (const auto& [id, gateway] : gateways_) {
    if (!gateway.accepts_rooms || !(now < gateway.expires_at)) continue;
    if (!chosen) {
      chosen = &gateway;
      continue;
    }
    const bool is_preferred = id == preferred.id;
    const bool chosen_preferred = chosen->owner.id == preferred.id;
    // If just one of the two is preferred, it wins; otherwise the greater ID does, so the map's
    // iteration order does not matter. With a, b and c accepting and b preferred, b wins; if b
    // takes no rooms, c does.
    if (is_preferred != chosen_preferred ? is_preferred : id > chosen->owner.id) chosen = &gateway;
  }
  if (!chosen) co_return fail("no socket gateway is available", ErrorKind::unavailable);
  // A room whose owner died is rewritten in place, as `emplace` would leave the old ID under an
  // existing key.
  if (room != rooms_.end()) {
    room->second = chosen->owner.id;
  } else {
    rooms_.emplace(std::move(actor), chosen->owner.id);
  }
  co_return chosen->owner;
}

asio::awaitable<Result<std::optional<GatewayOwner>>> MemorySocketDirectory::lookup(actor::ActorKey actor) {
  const TimePoint now = co_await current_instant();
  std::lock_guard lock(mu_);
  auto room = rooms_.find(actor);
  if (room == rooms_.end()) co_return std::optional<GatewayOwner>{};
  co_return live_gateway(room->second, now);
}

}  // namespace ostrel::control_plane::socket_directory
