// Credential Access Boundaries (Google's JSON format for down-scoping Cloud
// Storage tokens) that limit a host's token to one actor's objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "actor/protocol.hpp"
#include "artifacts/manifest.hpp"
#include "bucket/persistence.hpp"
#include "core/error.hpp"

namespace ostrel::bucket::access {

inline constexpr std::string_view kStorageResourcePrefix = "//storage.googleapis.com/";
inline constexpr std::string_view kListPrefixAttribute = "'storage.googleapis.com/objectListPrefix'";
inline constexpr std::string_view kArtifactRoot = "ostrel/v3/artifacts/";

// A text as a JSON string literal (the CEL literal form used in conditions).
std::string cel_literal(std::string_view text);

// {"availabilityCondition":{"expression":..},"availablePermissions":[..],
//  "availableResource":"//storage.googleapis.com/projects/_/buckets/B"}
nlohmann::json rule(std::string_view bucket, const std::vector<std::string>& roles, std::string expression);
Result<nlohmann::json> prefix_rule(std::string_view bucket, const std::vector<std::string>& prefixes, bool writable);

// The deployment prefix "ostrel/v3/artifacts/<deployment>/" shared by all
// files of a manifest.
Result<std::string> artifact_objects(const std::vector<artifacts::ArtifactFile>& files);

// The boundary of one actor: ownership record, snapshots (or archive and
// log prefixes) and, with a manifest, its deployment's objects.
Result<nlohmann::json> boundary(std::string_view bucket, const PersistenceConfig& persistence,
                                const std::optional<std::string>& artifact_bucket, const actor::ActorKey& actor,
                                const std::optional<artifacts::ArtifactManifest>& manifest);

}  // namespace ostrel::bucket::access
