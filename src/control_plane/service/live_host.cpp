/*
 * Decides whether an actor's recorded owner can be used again. The checks that need no waiting
 * come first, and the first mismatch ends in an empty result; only an owner that passes them all
 * is waited for.
 */
#include "control_plane/service/live_host.hpp"

#include <string>
#include <utility>

namespace ostrel::control_plane::service {

namespace {

// The closing dot keeps key "ab" from matching a host of key "abc".
std::string host_id_prefix(std::string_view config_key) {
  std::string prefix = "host.v3.";
  prefix += config_key;
  prefix += '.';
  return prefix;
}

}  // namespace

bool host_matches_config(std::string_view host_id, std::string_view config_key) {
  return host_id.starts_with(host_id_prefix(config_key));
}

boost::asio::awaitable<Result<std::optional<LiveActorHost>>> live_actor_host(
    const HostProvisioner& provisioner, const clock::Clock& clock, std::optional<placement::ObjectPlacement> owner,
    admin::HostLaunchSpec spec) {
  if (!owner) co_return std::optional<LiveActorHost>();
  if (!host_matches_config(owner->owner_host_id, spec.host_config_key())) co_return std::optional<LiveActorHost>();
  if (owner->lease.id != owner->owner_host_id) co_return std::optional<LiveActorHost>();
  CO_TRY(std::uint64_t now, clock.now_ms());
  if (!owner->lease.is_live(now)) co_return std::optional<LiveActorHost>();
  // A readiness failure returns as an error, not as an empty result.
  CO_TRY_VOID(co_await provisioner.wait_ready(owner->owner_host_id));
  host_leases::HostLease lease = owner->lease;
  co_return std::optional<LiveActorHost>(LiveActorHost{std::move(*owner), std::move(lease), std::move(spec), true});
}

}  // namespace ostrel::control_plane::service
