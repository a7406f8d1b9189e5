// Canonical storage regions: the mapping of compute zones, compute regions
// and other providers' region names onto the seven storage regions. (Part of
// the control-plane service module; this file holds only the region table.)
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::control_plane::service {

// The canonical storage regions, in their fixed order.
inline constexpr std::array<std::string_view, 7> kStorageRegions = {
    "canada", "north-america-east", "north-america-central", "north-america-south",
    "north-america-west", "europe-west", "asia-southeast"};

// A zone ("us-central1-f"), a region ("us-central1", "eastus") or a canonical
// region name -> its canonical region; else "workflow region <name> has no
// storage-region mapping". Case-sensitive.
Result<std::string> storage_region(std::string_view name);

}  // namespace ostrel::control_plane::service
