// The whole environment under which a spare continues as the host of one
// actor.
#pragma once

#include "core/error.hpp"
#include "sandbox/gke/cluster.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::gke {

inline constexpr std::string_view kHostBind = "0.0.0.0:7101";
inline constexpr std::string_view kExecutorSocket = "/tmp/ostrel-executor.sock";
inline constexpr std::string_view kCustomerDir = "/customer/";

// The 19 entries every host gets, and OSTREL_OWNER_HINT when the request
// has a hint. `secrets` becomes OSTREL_CUSTOMER_ENV (one JSON object of
// strings). Fails with "compiled GCS code artifact required", the
// manifest's error, "actor identity required", the actor key's error, the
// entrypoint's error or "host storage configuration required", first one
// first.
Result<Environment> assignment_environment(const ActorHostRequest& request, const SpareHandle& spare,
                                           Environment secrets);

}  // namespace ostrel::sandbox::gke
