// Where an actor's host may run: the candidate regions of one placement and
// the conflict between a requested home region and what already holds.
//
// The order of candidates depends only on the actor key, the region names
// and the control plane's own region, so every control-plane replica tries
// the same regions in the same order for the same actor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/storage_region.hpp"
#include "core/error.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::service {

// The control plane's region when OSTREL_REGION is not set, and the default
// region wherever the configured one has no storage-region mapping.
inline constexpr std::string_view kDefaultControlPlaneRegion = "north-america-central";

inline constexpr std::string_view kRegionConflictMessage =
    "homeRegion conflicts with the control-plane region, allowed sandbox regions, or existing actor ownership";

// Kind region_conflict; callers test the kind, never the text.
Error region_conflict();

// The regions a host for `actor` may be started in, best first:
// - with allowed regions in the actor's sandbox options: the home region (or
//   else the owner's region) alone when it is allowed, region_conflict when
//   it is not; without either, every allowed region, the control plane's
//   own storage region first and the rest in the actor's own hash order;
// - otherwise the home region, else the owner's region, else the control
//   plane's storage region.
// `control_plane_region` is the configured region (kDefaultControlPlaneRegion
// when none is configured). Reads nothing but its arguments.
Result<std::vector<std::string>> placement_regions(const admin::HostLaunchSpec& spec, const actor::ActorKey& actor,
                                                   std::string_view control_plane_region,
                                                   const std::optional<std::string>& home_region,
                                                   const std::optional<placement::ObjectPlacement>& owner);

}  // namespace ostrel::control_plane::service
