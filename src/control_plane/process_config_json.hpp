// The JSON inputs of the control-plane configuration: the GKE zone
// document and the rapid buckets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/persistence.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::process {

// Canonical region -> compute zones (non-empty), ordered by region name.
using ZoneMap = std::map<std::string, std::vector<std::string>>;

// The GKE zone document: {"<canonical region>": "zone" | ["zone", ...]}.
Result<ZoneMap> gke_zones(std::string_view document);

// The one-entry zone document {region: [zone]} for OSTREL_GKE_ZONE.
std::string zone_document(const std::string& region, const std::string& zone);

// OSTREL_RAPID_BUCKETS: a JSON array of {"bucket", "zone"} objects.
Result<std::vector<bucket::RapidBucket>> read_rapid_buckets(std::string_view text);

}  // namespace ostrel::control_plane::process
