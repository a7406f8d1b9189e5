/*
 * Checks the log manifest from its JSON form to its validation. A fixture builds one valid
 * manifest for a fixed id and two zones, and the tests encode it, derive its key and markers, or
 * change it and validate it again. The JSON text is compared byte for byte with a golden string,
 * which is also the input for the tests on undeclared members. Validation runs in a fixed order,
 * so the table expects the message of the first check that fails.
 */
#include "bucket/rapid/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bucket/rapid/names.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace manifest_test {

// The id and the digest are literals, so expected names are assembled here without calling the
// code that builds them.
constexpr std::string_view kId = "3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kDemoDigest = "cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw";

// Written by hand from the field order and checked with Python's json
// module (compact separators).
constexpr std::string_view kGoldenJson =
    R"({"format":1,"id":"3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f","stream":{"session":"session-1","prefix":"ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/00000000000000000000000000000007/","owner_epoch":7,"base_version":0},"first_version":1,"replicas":[{"bucket":"projects/_/buckets/zone-a","object":"ostrel-v3-logs-cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw~3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f.segment","generation":11},{"bucket":"projects/_/buckets/zone-b","object":"ostrel-v3-logs-cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw~3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f.segment","generation":12}]})";

// The fixture's buckets, ids and generations match kGoldenJson, so a change to valid() has to be
// made in the golden text as well.
class ManifestTest : public ::testing::Test {
 protected:
  // The order matters: validation matches replica 0 with zone 0 and replica 1 with zone 1. Nothing
  // is opened in these zones.
  std::vector<std::shared_ptr<LogZone>> zones{std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a"),
                                              std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b")};
  testing::SnapshotChain chain;

  // Both replicas use this one object name; their bucket and generation tell them apart.
  std::string segment_object() const {
    return "ostrel-v3-logs-" + std::string(kDemoDigest) + "~" + std::string(kId) + ".segment";
  }
  Manifest valid() const {
    Manifest m;
    m.id = std::string(kId);
    m.stream = chain.stream();
    m.first_version = 1;
    // The generations differ (11 and 12), so a mix-up of the two replicas would show in the
    // encoded text.
    m.replicas = {Replica{"projects/_/buckets/zone-a", segment_object(), 11},
                  Replica{"projects/_/buckets/zone-b", segment_object(), 12}};
    return m;
  }
  // The snapshot prefix every manifest of the demo actor lies under.
  std::string actor_prefix() const { return storage_paths::snapshots(chain.actor).value(); }
};

TEST_F(ManifestTest, EncodesExactBytesAndReadsThemBack) {
  const Manifest m = valid();
  auto bytes = m.encode();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // Pins member order and compact spacing. The decode below then shows that no field is lost on
  // the way back.
  EXPECT_EQ(bytes->view(), kGoldenJson);
  auto back = decode_manifest(bytes->view());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

TEST_F(ManifestTest, KeyAndMarkerNames) {
  const Manifest m = valid();
  const std::string key = "ostrel-v3-snapshots-" + std::string(kDemoDigest) +
                          "~00000000000000000000000000000007~log~" + std::string(kId) + ".manifest";
  EXPECT_EQ(m.key().value(), key);
  // Cutting the ending off the key leaves the stem that the three markers share, so a marker sorts
  // next to its manifest.
  const std::string stem = key.substr(0, key.size() - std::string_view(".manifest").size());
  for (std::string_view word : {"replicated", "closed", "cleaned"})
    EXPECT_EQ(m.marker(word).value(), stem + "." + std::string(word));

  Manifest odd = m;
  odd.stream.prefix = actor_prefix() + "x.manifest/";
  // The marker is made by replacing ".manifest" in the key. A prefix that holds the same text is
  // changed too: "x.manifest" becomes "x.closed" in the middle of the name as well as at its end.
  EXPECT_EQ(odd.marker("closed").value(),
            "ostrel-v3-snapshots-" + std::string(kDemoDigest) + "~x.closed~log~" + std::string(kId) + ".closed")
      << "every occurrence is replaced";

  Manifest outside = m;
  outside.stream.prefix = "ostrel/v3/owners/x/";
  // Without a valid flat name there is neither a key nor a marker, and both report the same error.
  EXPECT_EQ(outside.key().error().to_string(), "invalid snapshot root");
  EXPECT_EQ(outside.marker("closed").error().to_string(), "invalid snapshot root");
}

TEST_F(ManifestTest, ValidationStepsInOrder) {
  // The hexadecimal digits have the value 0xab, but the nonce is compared as text in lower case,
  // so equal value is not enough.
  const std::string upper_epoch_prefix = actor_prefix() + "000000000000000000000000000000AB/";
  // A row changes a valid manifest and may also replace the expected prefix or spoil the object
  // name. The defaults keep these two correct, so the change is what is tested.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string error;               // "" for a valid manifest
    std::string prefix = {};         // the prefix expected; the actor's by default
    bool rename = true;              // validate under the changed manifest's own key
  };
  // Rows with several things wrong show the order: format 2 is reported although the id and the
  // replicas are bad too. The first version must be above the base, so base 4 with first version 5
  // passes and base 1 with first version 1 does not.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"format 2", [](Manifest& m) { m.format = 2; }, "invalid log manifest"},
      {"format 2 whatever else it holds", [](Manifest& m) { m.format = 2; m.replicas.clear(); m.id = "x"; },
       "invalid log manifest"},
      {"first version equal to the base", [](Manifest& m) { m.stream.base_version = 1; }, "invalid log manifest"},
      {"first version one above the base", [](Manifest& m) { m.stream.base_version = 4; m.first_version = 5; }, ""},
      {"an id that is no UUID", [](Manifest& m) { m.id = "not-a-uuid"; }, "invalid UUID \"not-a-uuid\""},
      {"a name one character off", [](Manifest&) {}, "manifest escaped its stream", {}, false},
      {"a stream outside the prefix", [](Manifest&) {}, "manifest escaped its stream",
       "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTI/"},
      {"an upper-case epoch nonce",
       [&](Manifest& m) {
         // The epoch is set to match the digits, so the spelling of the nonce is the sole
         // difference.
         m.stream.prefix = upper_epoch_prefix;
         m.stream.owner_epoch = 0xab;
       },
       "manifest epoch mismatch"},
      {"an unpadded epoch nonce",
       [&](Manifest& m) {
         // Right value and lower case, but not padded to 32 digits. This is refused with another
         // message than the upper-case nonce.
         m.stream.prefix = actor_prefix() + "ab/";
         m.stream.owner_epoch = 0xab;
       },
       "actor state object name does not match its commit"},
      {"a nonce of another epoch", [](Manifest& m) { m.stream.owner_epoch = 8; }, "manifest epoch mismatch"},
      {"one replica", [](Manifest& m) { m.replicas.pop_back(); }, "missing log replicas"},
      {"three replicas", [](Manifest& m) { m.replicas.push_back(m.replicas[0]); }, "missing log replicas"},
      {"replicas in swapped zone order", [](Manifest& m) { std::swap(m.replicas[0], m.replicas[1]); },
       "invalid log replica descriptor"},
      {"generation 0", [](Manifest& m) { m.replicas[1].generation = 0; }, "invalid log replica descriptor"},
      {"a negative generation", [](Manifest& m) { m.replicas[0].generation = -3; }, "invalid log replica descriptor"},
      {"another segment object", [](Manifest& m) { m.replicas[0].object += "x"; }, "invalid log replica descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = valid();
    c.change(m);
    // The key is taken after the change. Otherwise a row that alters the id or the stream would
    // fail on its name before reaching the check it is meant for.
    std::string name = m.key().value_or("unnamed");
    // Replaces the final character, so the name differs from the key while its length stays the
    // same.
    if (!c.rename) name.back() = 'x';
    const std::string prefix = c.prefix.empty() ? actor_prefix() : c.prefix;
    Status status = m.validate(name, prefix, zones);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().to_string(), c.error);
    }
  }
}

TEST_F(ManifestTest, UndeclaredMembers) {
  std::string extra(kGoldenJson);
  // Position 1 is just after the opening brace, so the new member comes before all the declared
  // ones.
  extra.insert(1, R"("extra":true,)");
  auto refused = decode_manifest(extra);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(
                "unknown field `extra`, expected one of `format`, `id`, `stream`, `first_version`, `replicas`"),
            std::string::npos)
      << refused.error().to_string();

  std::string replica_extra(kGoldenJson);
  // Matches the first replica alone, since the second has generation 12.
  const std::string generation = R"("generation":11)";
  replica_extra.replace(replica_extra.find(generation), generation.size(), generation + R"(,"zone":"us-a")");
  // Unknown members are refused at the top level but ignored within a replica. Encoding again
  // gives the golden text, so the extra member does not survive a rewrite.
  auto read = decode_manifest(replica_extra);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, valid()) << "the replica's extra member is dropped";
  EXPECT_EQ(read->encode()->view(), kGoldenJson);
}

}  // namespace manifest_test
}  // namespace
}  // namespace ostrel::bucket::rapid
