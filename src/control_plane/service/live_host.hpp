// Whether an actor's current owner can still serve it: a host of the
// current launch configuration that holds the owner's lease, unexpired, and
// that the host provisioner reports ready.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clock.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/service/provisioner.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::service {

// Whether the host ID begins with "host.v3.<config_key>.": hosts carry the
// configuration key of the launch configuration they were started for.
bool host_matches_config(std::string_view host_id, std::string_view config_key);

// The owner found live, and the launch configuration it was checked against.
struct LiveActorHost {
  placement::ObjectPlacement owner;
  host_leases::HostLease lease;
  admin::HostLaunchSpec spec;
  bool warm = true;  // the host already existed
};

// None when there is no owner, its host belongs to another configuration,
// another host holds the lease, or the lease expires at or before now (a
// mismatch is no error: the caller ensures a new host). The clock's error
// and the provisioner's readiness failure pass on unchanged.
boost::asio::awaitable<Result<std::optional<LiveActorHost>>> live_actor_host(
    const HostProvisioner& provisioner, const clock::Clock& clock, std::optional<placement::ObjectPlacement> owner,
    admin::HostLaunchSpec spec);

}  // namespace ostrel::control_plane::service
