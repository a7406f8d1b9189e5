#include "bucket/access/boundary.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "json/base64.hpp"
#include "storage_paths.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::access {

namespace {

std::string resource_name(std::string_view bucket) {
  return std::string(kStorageResourcePrefix) + "projects/_/buckets/" + std::string(bucket);
}

std::string object_resource(std::string_view bucket, std::string_view key) {
  return "projects/_/buckets/" + std::string(bucket) + "/objects/" + std::string(key);
}

std::string prefix_alternative(std::string_view bucket, std::string_view prefix) {
  return "resource.name.startsWith(" + cel_literal(object_resource(bucket, prefix)) + ") || api.getAttribute(" +
         std::string(kListPrefixAttribute) + ", '').startsWith(" + cel_literal(prefix) + ")";
}

}  // namespace

std::string cel_literal(std::string_view text) {
  // nlohmann's escaping is the JSON literal form wanted here: short escapes,
  // lower-case \u00xx for other control characters, "/" and non-ASCII kept.
  return nlohmann::json(std::string(text)).dump();
}

nlohmann::json rule(std::string_view bucket, const std::vector<std::string>& roles, std::string expression) {
  nlohmann::json permissions = nlohmann::json::array();
  for (const auto& role : roles) permissions.push_back("inRole:roles/" + role);
  return {{"availabilityCondition", {{"expression", std::move(expression)}}},
          {"availablePermissions", std::move(permissions)},
          {"availableResource", resource_name(bucket)}};
}

Result<nlohmann::json> prefix_rule(std::string_view bucket, const std::vector<std::string>& prefixes, bool writable) {
  std::string condition;
  for (const auto& prefix : prefixes) {
    if (!condition.empty()) condition += " || ";
    condition += prefix_alternative(bucket, prefix);
  }
  std::vector<std::string> roles = writable ? std::vector<std::string>{"storage.objectUser"}
                                            : std::vector<std::string>{"storage.objectViewer", "storage.objectCreator"};
  return rule(bucket, roles, std::move(condition));
}

Result<std::string> artifact_objects(const std::vector<artifacts::ArtifactFile>& files) {
  if (files.empty()) return fail("code artifact is empty", ErrorKind::invalid_input);
  std::string_view first = files.front().object;
  if (!first.starts_with(kArtifactRoot)) return fail("invalid artifact location", ErrorKind::invalid_input);
  std::string_view rest = first.substr(kArtifactRoot.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("artifact deployment missing", ErrorKind::invalid_input);
  std::string_view deployment = rest.substr(0, slash);
  if (!sys::parse_uuid(deployment))
    return fail(Error("invalid UUID \"" + std::string(deployment) + "\"", ErrorKind::invalid_input)
                    .context("invalid artifact deployment"));
  std::string prefix = std::string(kArtifactRoot) + std::string(deployment) + "/";
  for (const auto& file : files) {
    if (file.object != prefix + file.path)
      return fail("code files must belong to one artifact deployment", ErrorKind::invalid_input);
  }
  return prefix;
}

Result<std::string> rapid_object_name(std::string_view key) {
  constexpr std::string_view kSnapshotRoot = "ostrel/v3/snapshots/";
  if (!key.starts_with(kSnapshotRoot)) return fail("invalid snapshot root", ErrorKind::invalid_input);
  std::string_view rest = key.substr(kSnapshotRoot.size());
  std::vector<std::string_view> parts;
  while (parts.size() < 4) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 4) return fail("invalid snapshot actor prefix", ErrorKind::invalid_input);
  for (auto part : parts)
    if (part.empty()) return fail("invalid snapshot actor prefix", ErrorKind::invalid_input);
  std::string joined = std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/" +
                       std::string(parts[3]);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string tail(rest);
  for (auto& c : tail)
    if (c == '/') c = '~';
  return "ostrel-v3-snapshots-" +
         json::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), json::kBase64Url) +
         "~" + tail;
}

Result<nlohmann::json> boundary(std::string_view bucket, const PersistenceConfig& persistence,
                                const std::optional<std::string>& artifact_bucket, const actor::ActorKey& actor,
                                const std::optional<artifacts::ArtifactManifest>& manifest) {
  nlohmann::json rules = nlohmann::json::array();
  const std::string owner = TRY(storage_paths::owner(actor.storage_key()));
  rules.push_back(rule(bucket, {"storage.objectUser"}, "resource.name == " + cel_literal(object_resource(bucket, owner))));
  const std::string snapshots = TRY(storage_paths::snapshots(actor));
  if (const auto* rapid = std::get_if<RapidPersistence>(&persistence.value)) {
    const std::string archive = TRY(rapid_object_name(snapshots));
    rules.push_back(TRY(prefix_rule(rapid->archive_bucket, {archive}, false)));
    std::string logs = archive;
    logs.replace(logs.find("snapshots-"), 10, "logs-");
    for (const auto& zone : rapid->buckets) rules.push_back(TRY(prefix_rule(zone.bucket, {logs}, true)));
  } else {
    rules.push_back(TRY(prefix_rule(bucket, {snapshots}, false)));
  }
  if (manifest) {
    if (!artifact_bucket || *artifact_bucket != manifest->bucket)
      return fail("code artifact belongs to another bucket", ErrorKind::invalid_input);
    const std::string deployment = TRY(artifact_objects(manifest->files));
    rules.push_back(rule(manifest->bucket, {"storage.objectViewer"},
                         "resource.name.startsWith(" + cel_literal(object_resource(manifest->bucket, deployment)) +
                             ")"));
  }
  return nlohmann::json{{"accessBoundary", {{"accessBoundaryRules", std::move(rules)}}}};
}

}  // namespace ostrel::bucket::access
