/*
 * Builds the JSON boundary that narrows a storage token to one actor's objects. boundary() derives
 * the object names from the actor, the persistence settings and the manifest, and adds one rule
 * for each place the host needs. A rule joins a bucket, a list of roles and a CEL condition on the
 * object name. A failing step returns its error, so no partial boundary comes out.
 */
#include "bucket/access/boundary.hpp"

#include <nlohmann/json.hpp>

#include "bucket/rapid/names.hpp"
#include "json/text.hpp"
#include "storage_paths.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::access {

namespace {

// The full form, with the service prefix, names the bucket in a rule. Conditions compare
// resource.name with the shorter form from object_resource, such as
// "projects/_/buckets/b/objects/k".
std::string resource_name(std::string_view bucket) {
  return std::string(kStorageResourcePrefix) + "projects/_/buckets/" + std::string(bucket);
}

std::string object_resource(std::string_view bucket, std::string_view key) {
  return "projects/_/buckets/" + std::string(bucket) + "/objects/" + std::string(key);
}

// The second alternative covers listing, where the resource is the bucket and the prefix arrives
// as an attribute. Its default '' fails startsWith for a non-empty prefix; an empty prefix would
// match everything.
std::string prefix_alternative(std::string_view bucket, std::string_view prefix) {
  return "resource.name.startsWith(" + cel_literal(object_resource(bucket, prefix)) + ") || api.getAttribute(" +
         std::string(kListPrefixAttribute) + ", '').startsWith(" + cel_literal(prefix) + ")";
}

}  // namespace

// Quotes and backslashes are escaped, so a key cannot end its literal early: a"b becomes "a\"b".
std::string cel_literal(std::string_view text) {
  // nlohmann's escaping is the JSON literal form wanted here: short escapes,
  // lower-case \u00xx for other control characters, "/" and non-ASCII kept.
  return json::dump_value(nlohmann::json(std::string(text)));
}

// Roles come without their prefix: "storage.objectUser" becomes "inRole:roles/storage.objectUser".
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
  // Not writable still allows creating new objects; what it withholds is overwriting and deleting.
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
  if (auto uuid = sys::require_uuid(deployment); !uuid)
    return fail(std::move(uuid.error()).context("invalid artifact deployment"));
  std::string prefix = std::string(kArtifactRoot) + std::string(deployment) + "/";
  for (const auto& file : files) {
    // The first file supplied the prefix and is tested too. Matching the whole name also refuses a
    // file in the right deployment whose object does not end in its path.
    if (file.object != prefix + file.path)
      return fail("code files must belong to one artifact deployment", ErrorKind::invalid_input);
  }
  return prefix;
}

Result<nlohmann::json> boundary(std::string_view bucket, const PersistenceConfig& persistence,
                                const std::optional<std::string>& artifact_bucket, const actor::ActorKey& actor,
                                const std::optional<artifacts::ArtifactManifest>& manifest) {
  nlohmann::json rules = nlohmann::json::array();
  const std::string owner = TRY(storage_paths::owner(actor.storage_key()));
  // Equality, not startsWith, keeps this rule to the single ownership object.
  rules.push_back(rule(bucket, {"storage.objectUser"}, "resource.name == " + cel_literal(object_resource(bucket, owner))));
  const std::string snapshots = TRY(storage_paths::snapshots(actor));
  if (const auto* rapid = std::get_if<RapidPersistence>(&persistence.value)) {
    const std::string archive = TRY(rapid::object_name(snapshots));
    rules.push_back(TRY(prefix_rule(rapid->archive_bucket, {archive}, false)));
    // The log name derives from the archive name, not from snapshots. With two zones and no
    // manifest this branch ends with four rules: owner, archive and two for logs.
    const std::string logs = rapid::log_name(archive);
    for (const auto& zone : rapid->buckets) rules.push_back(TRY(prefix_rule(zone.bucket, {logs}, true)));
  } else {
    rules.push_back(TRY(prefix_rule(bucket, {snapshots}, false)));
  }
  if (manifest) {
    // Without this test the manifest itself would choose which bucket the token can read.
    if (!artifact_bucket || *artifact_bucket != manifest->bucket)
      return fail("code artifact belongs to another bucket", ErrorKind::invalid_input);
    const std::string deployment = TRY(artifact_objects(manifest->files));
    // There is no list alternative here, so the deployment's objects can be read by name but not
    // listed.
    rules.push_back(rule(manifest->bucket, {"storage.objectViewer"},
                         "resource.name.startsWith(" + cel_literal(object_resource(manifest->bucket, deployment)) +
                             ")"));
  }
  return nlohmann::json{{"accessBoundary", {{"accessBoundaryRules", std::move(rules)}}}};
}

}  // namespace ostrel::bucket::access
