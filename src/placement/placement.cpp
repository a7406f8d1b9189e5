/*
 * Derives the plain owner lookup from the virtual lookup that also returns a hint, and checks
 * region names byte by byte.
 */
#include "placement/placement.hpp"

namespace ostrel::placement {

boost::asio::awaitable<Result<std::optional<ObjectPlacement>>> ObjectPlacementStore::get_owner(
    actor::ActorKey actor) {
  auto owner = co_await get_owner_with_hint(std::move(actor));
  if (!owner) co_return std::unexpected(std::move(owner).error());
  if (!owner->has_value()) co_return std::optional<ObjectPlacement>{};
  co_return std::optional<ObjectPlacement>{std::move((*owner)->placement)};
}

Status validate_region(std::string_view region) {
  // A 65-byte name fails here before its bytes are looked at; an empty one would pass the loop
  // untouched, so it must fail here.
  bool valid = !region.empty() && region.size() <= 64;
  for (char c : region) {
    if (!valid) break;
    valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  }
  if (!valid) return fail("sandbox region is invalid", ErrorKind::invalid_input);
  return {};
}

}  // namespace ostrel::placement
