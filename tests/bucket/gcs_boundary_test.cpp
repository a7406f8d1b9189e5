/*
 * Pins down the access boundary, the JSON rule set that narrows a storage credential to the
 * objects of one actor. The golden tests compare the dumped JSON byte for byte, so rule order,
 * role lists and condition text are all fixed by them. The remaining tests cover two pieces
 * beneath it: the check that a manifest's files share one deployment directory, and the quoting of
 * strings placed inside condition expressions. The same manifest helper feeds both the boundary
 * and the artifact checks.
 */
#include "bucket/access/boundary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace ostrel::bucket::access {
namespace {

const actor::ActorKey kActor{"demo", "counter", "a1"};

// Each file gets 1 and an empty string as its last two fields; the manifest goes straight to the
// code under test and is not encoded here.
artifacts::ArtifactManifest manifest(std::string bucket, std::vector<std::pair<std::string, std::string>> files) {
  artifacts::ArtifactManifest m;
  m.bucket = std::move(bucket);
  for (auto& [path, object] : files) m.files.push_back({path, object, 1, ""});
  return m;
}

TEST(Boundary, LocalPersistenceGolden) {
  auto b = boundary("state-bkt", PersistenceConfig{LocalPersistence{}}, std::string("art-bkt"), kActor, std::nullopt);
  ASSERT_TRUE(b) << b.error().to_string();
  // An artifact bucket is configured but no manifest is given, so no artifact rule appears. The
  // owner rule matches one exact object name. The snapshot rule matches a prefix and also tests
  // the list prefix attribute, because a list request names a prefix rather than an object.
  EXPECT_EQ(
      json::dump_value(*b),
      R"golden({"accessBoundary":{"accessBoundaryRules":[{"availabilityCondition":{"expression":"resource.name == \"projects/_/buckets/state-bkt/objects/ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json\""},"availablePermissions":["inRole:roles/storage.objectUser"],"availableResource":"//storage.googleapis.com/projects/_/buckets/state-bkt"},{"availabilityCondition":{"expression":"resource.name.startsWith(\"projects/_/buckets/state-bkt/objects/ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/\") || api.getAttribute('storage.googleapis.com/objectListPrefix', '').startsWith(\"ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/\")"},"availablePermissions":["inRole:roles/storage.objectViewer","inRole:roles/storage.objectCreator"],"availableResource":"//storage.googleapis.com/projects/_/buckets/state-bkt"}]}})golden");
  // Byte-identical on every call.
  EXPECT_EQ(json::dump_value(*b),
            json::dump_value(*boundary("state-bkt", PersistenceConfig{LocalPersistence{}},
                                       std::string("art-bkt"), kActor, std::nullopt)));
}

TEST(Boundary, RapidPersistenceWithArtifactGolden) {
  RapidPersistence rapid;
  rapid.buckets = {{"zone-a", "us-central1-a"}, {"zone-b", "us-central1-b"}};
  rapid.archive_bucket = "archive";
  auto m = manifest("art-bkt", {{"actors.mjs", "ostrel/v3/artifacts/0F8FAD5B-D9CB-469F-A165-70867728950E/actors.mjs"}});
  auto b = boundary("state-bkt", PersistenceConfig{rapid}, std::string("art-bkt"), kActor, m);
  ASSERT_TRUE(b) << b.error().to_string();
  const std::string digest = "cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw";
  // Builds one prefix rule; the name goes in twice, once for object access and once for listing,
  // and both must agree.
  auto prefix = [&](const std::string& bucket, const std::string& name, const std::string& roles) {
    return R"x({"availabilityCondition":{"expression":"resource.name.startsWith(\"projects/_/buckets/)x" + bucket +
           "/objects/" + name +
           R"x(\") || api.getAttribute('storage.googleapis.com/objectListPrefix', '').startsWith(\")x" + name +
           R"x(\")"},"availablePermissions":)x" + roles +
           R"x(,"availableResource":"//storage.googleapis.com/projects/_/buckets/)x" + bucket + R"x("})x";
  };
  const std::string viewer_creator = R"(["inRole:roles/storage.objectViewer","inRole:roles/storage.objectCreator"])";
  const std::string user = R"(["inRole:roles/storage.objectUser"])";
  // Expected order: owner object, archive snapshots, one log rule per zone bucket in configured
  // order, then the artifact directory. The artifact rule is read-only and has no listing clause.
  const std::string golden =
      R"golden({"accessBoundary":{"accessBoundaryRules":[{"availabilityCondition":{"expression":"resource.name == \"projects/_/buckets/state-bkt/objects/ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json\""},"availablePermissions":["inRole:roles/storage.objectUser"],"availableResource":"//storage.googleapis.com/projects/_/buckets/state-bkt"},)golden" +
      prefix("archive", "ostrel-v3-snapshots-" + digest + "~", viewer_creator) + "," +
      prefix("zone-a", "ostrel-v3-logs-" + digest + "~", user) + "," +
      prefix("zone-b", "ostrel-v3-logs-" + digest + "~", user) + "," +
      R"golden({"availabilityCondition":{"expression":"resource.name.startsWith(\"projects/_/buckets/art-bkt/objects/ostrel/v3/artifacts/0F8FAD5B-D9CB-469F-A165-70867728950E/\")"},"availablePermissions":["inRole:roles/storage.objectViewer"],"availableResource":"//storage.googleapis.com/projects/_/buckets/art-bkt"}]}})golden";
  EXPECT_EQ(json::dump_value(*b), golden);
}

TEST(Boundary, ArtifactRules) {
  const std::string root = "ostrel/v3/artifacts/";
  const std::string id = "936da01f-9abd-4d9d-80c7-02af85c822a8";
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char* error;  // nullptr: accepted
  };
  // The cases fail at successive stages: no files, wrong root, nothing after the deployment id, an
  // id that is no UUID, and two files under different ids. In the accepted case a nested path such
  // as d/b still counts as the same deployment.
  for (const Case& c : std::vector<Case>{
           {{}, "code artifact is empty"},
           {{{"a", "elsewhere/" + id + "/a"}}, "invalid artifact location"},
           {{{"a", root + id}}, "artifact deployment missing"},
           {{{"a", root + "not-a-uuid/a"}}, "invalid artifact deployment: invalid UUID \"not-a-uuid\""},
           {{{"a", root + id + "/a"}, {"b", root + "0F8FAD5B-D9CB-469F-A165-70867728950E/b"}},
            "code files must belong to one artifact deployment"},
           {{{"a", root + id + "/a"}, {"d/b", root + id + "/d/b"}}, nullptr},
       }) {
    auto got = artifact_objects(manifest("art", c.files).files);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      // The result keeps its trailing slash, so a prefix match on it cannot run on into a longer
      // directory name.
      EXPECT_EQ(*got, root + id + "/");
    }
  }
  auto m = manifest("art", {{"a", root + id + "/a"}});
  // A manifest for "art" is refused both when no artifact bucket is configured and when a
  // different one is.
  for (std::optional<std::string> configured : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    auto b = boundary("s", PersistenceConfig{LocalPersistence{}}, configured, kActor, m);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), "code artifact belongs to another bucket");
  }
}

TEST(Boundary, CelLiterals) {
  EXPECT_EQ(cel_literal("a\"b\\c\n\t\r\b\f\x01/\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001/\xc3\xa9\"");
}

}  // namespace
}  // namespace ostrel::bucket::access
