// The spare's warm-up and hand-over over the real parts: a replication
// registry, the generic executor's warm connection, warm Cloud Storage
// clients, a prewarmed control-plane client, and the host run that the
// spare becomes once assigned.
#pragma once

#include <memory>

#include "host/spare.hpp"
#include "host/startup.hpp"

namespace ostrel::host::spare {

std::shared_ptr<SpareServices> production_services(process::StartupSettings settings);

}  // namespace ostrel::host::spare
