// Names of state snapshot objects, and bucket names.
//
// A snapshot of state version V written by the owner with nonce N lies at
// "<snapshot directory of the actor>N/V.json"; the nonce is 32 hexadecimal
// digits, the owner epoch in lower case, zero-filled (owner_nonce).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "core/error.hpp"
// validate_bucket is in storage/validate.hpp.

namespace ostrel::storage {

// The nonce of an owner epoch: 32 lower-case hexadecimal digits.
std::string owner_nonce(std::uint64_t owner_epoch);

// The key rules, "actor state version must be positive", "actor state object
// nonce is invalid"; then the name. An upper-case nonce is used unchanged.
Result<std::string> snapshot_object_name(const actor::ActorKey& key, std::uint64_t state_version,
                                         std::string_view nonce);

// "actor state object name is invalid" (over 1024 bytes, outside the root,
// a control character), the key rules, "actor state object name does not
// match its commit" (not "<directory><32 hex>/<version>.json").
Status validate_snapshot_object_name(const actor::ActorKey& key, std::uint64_t state_version,
                                     std::string_view object);

}  // namespace ostrel::storage
