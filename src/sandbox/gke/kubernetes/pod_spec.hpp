// The document of a sandbox pod: the system's executable in the spare role
// under the gVisor runtime class, as a non-root user without privileges,
// capabilities or API credentials, on a read-only root with two
// size-limited scratch volumes, placed in the zones of one region.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/records.hpp"

namespace ostrel::sandbox::gke::kubernetes {

inline constexpr std::string_view kExecutablePath = "/usr/local/bin/ostrel";

// A Pod object (API version v1) without namespace, annotations,
// environment or probes (create_spare adds those). Pure: the texts are
// copied as they are; the API validates them.
nlohmann::json pod_spec(const std::string& name, const std::string& image, const std::vector<std::string>& zones,
                        const ResourceLimits& limits);

}  // namespace ostrel::sandbox::gke::kubernetes
