/*
 * Checks how a region or zone name maps to a storage region, and which ordered list of storage
 * regions an actor may be placed in. Two helpers flatten a Result into one string, so that a
 * success, a region conflict and another failure can stand in the same table. The placement tests
 * combine a launch spec, an optional home region, an optional current owner and the control
 * plane's own region. With an allowed list, a home or owner must be in it; without one, the first
 * preference present wins. The list orders at the end are exact values and change if the ordering
 * rule does.
 */
#include "control_plane/service/regions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::control_plane::service {
namespace {
namespace regions_test {

using Regions = std::vector<std::string>;

// Success gives the mapped region and failure the error's full text, so a row can expect either
// with one string.
std::string region_or_error(std::string_view name) {
  Result<std::string> r = storage_region(name);
  return r ? *r : r.error().to_string();
}

TEST(StorageRegion, MapsZonesRegionsAndAliasesExactly) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The name is put into the error text unquoted, so the empty name in the last row leaves two
  // spaces in a row.
  const std::vector<Case> cases = {
      {"us-central1-f", "north-america-central"},
      {"us-central1", "north-america-central"},
      {"northamerica-northeast2-b", "canada"},
      {"us-west2-c", "north-america-west"},
      {"asia-southeast2-a", "asia-southeast"},
      {"europe-west4-d", "europe-west"},
      {"eastus2", "north-america-east"},
      {"eu-frankfurt-1", "europe-west"},
      {"north-america-south", "north-america-south"},
      // 'e' is no zone suffix, nor is anything but one of a, b, c, d, f.
      {"us-east1-e", "workflow region us-east1-e has no storage-region mapping"},
      {"us-east1-g", "workflow region us-east1-g has no storage-region mapping"},
      {"us-east1-bb", "workflow region us-east1-bb has no storage-region mapping"},
      // Only the sixteen compute regions take a zone suffix.
      {"us-east-1-a", "workflow region us-east-1-a has no storage-region mapping"},
      {"canada-a", "workflow region canada-a has no storage-region mapping"},
      {"eastus-b", "workflow region eastus-b has no storage-region mapping"},
      // Case-sensitive.
      {"North-america-east", "workflow region North-america-east has no storage-region mapping"},
      {"", "workflow region  has no storage-region mapping"},
  };
  for (const Case& c : cases) EXPECT_EQ(region_or_error(c.name), c.expected) << c.name;
  // A storage region maps to itself, so a name that was already mapped can go through
  // storage_region again unchanged.
  for (std::string_view canonical : kStorageRegions) EXPECT_EQ(region_or_error(canonical), canonical);
}

// The options are stored under "counter", the actor name in kActor, as placement_regions finds
// them by actor name. std::nullopt means no restriction, while an empty list is a restriction that
// allows nothing.
admin::HostLaunchSpec spec_allowing(std::optional<Regions> regions) {
  admin::HostLaunchSpec spec;
  spec.project_id = "proj";
  contracts::SandboxOptions options;
  options.regions = std::move(regions);
  spec.sandboxes["counter"] = options;
  return spec;
}

// The lease keeps its default values: the region of an owner counts here without a live lease
// being set up.
placement::ObjectPlacement owner_in(std::string region) {
  placement::ObjectPlacement owner;
  owner.owner_host_id = "host.v3.cfg.x";
  owner.region = std::move(region);
  return owner;
}

// The name must match the sandbox key in spec_allowing. The id is hashed into the order of the
// allowed regions, so changing it breaks the pinned lists below.
const actor::ActorKey kActor{"proj", "counter", "a1"};
const std::string_view kDefault = kDefaultControlPlaneRegion;

// Gives "[a,b]" for a list, "[]" for an empty one and "conflict" for a region conflict. Other
// failures keep their text after "error: ", so a failure of the wrong kind cannot pass for a
// conflict.
std::string regions_or_error(const admin::HostLaunchSpec& spec, const actor::ActorKey& actor,
                             std::string_view control_plane_region, std::optional<std::string> home,
                             std::optional<placement::ObjectPlacement> owner) {
  Result<Regions> r = placement_regions(spec, actor, control_plane_region, home, owner);
  if (!r) return r.error().is(ErrorKind::region_conflict) ? "conflict" : "error: " + r.error().to_string();
  std::string out;
  for (const std::string& region : *r) out += (out.empty() ? "" : ",") + region;
  return "[" + out + "]";
}

TEST(PlacementRegions, AllowedRegionsDecideAndConflictWithOtherPreferences) {
  const admin::HostLaunchSpec two = spec_allowing(Regions{"europe-west", "north-america-central"});
  struct Case {
    std::string name;
    admin::HostLaunchSpec spec;
    std::optional<std::string> home;
    std::optional<placement::ObjectPlacement> owner;
    std::string expected;
  };
  // The home is looked at before the owner: with an allowed home, an owner in canada causes no
  // conflict. An empty allowed list with neither home nor owner is a success with no regions, not
  // an error.
  const std::vector<Case> cases = {
      {"home allowed", two, "europe-west", std::nullopt, "[europe-west]"},
      {"home not allowed", two, "asia-southeast", std::nullopt, "conflict"},
      {"owner allowed", two, std::nullopt, owner_in("europe-west"), "[europe-west]"},
      {"owner not allowed", two, std::nullopt, owner_in("canada"), "conflict"},
      {"home before owner", two, "north-america-central", owner_in("canada"), "[north-america-central]"},
      {"home compared bytewise", two, "Europe-west", std::nullopt, "conflict"},
      {"one allowed", spec_allowing(Regions{"canada"}), std::nullopt, std::nullopt, "[canada]"},
      {"none allowed", spec_allowing(Regions{}), std::nullopt, std::nullopt, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(regions_or_error(c.spec, kActor, kDefault, c.home, c.owner), c.expected) << c.name;

  // The conflict is found by its kind, also under added context.
  Result<Regions> conflict = placement_regions(two, kActor, kDefault, "asia-southeast", std::nullopt);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), std::string(kRegionConflictMessage));
  Error wrapped = std::move(conflict).error().context("resolve actor target");
  EXPECT_TRUE(wrapped.is(ErrorKind::region_conflict));
}

TEST(PlacementRegions, WithoutAllowedRegionsTheHomeThenTheOwnerThenTheDefault) {
  admin::HostLaunchSpec none;  // no options for the actor
  // An options entry that sets something else but no regions must act just like a missing entry,
  // so each row below runs against both specs.
  admin::HostLaunchSpec no_regions = spec_allowing(std::nullopt);
  no_regions.sandboxes["counter"].idle_timeout_ms = 5000;
  struct Case {
    std::string name;
    std::string control_plane_region;
    std::optional<std::string> home;
    std::optional<placement::ObjectPlacement> owner;
    std::string expected;
  };
  // A control-plane region without a mapping, such as mars-north1, falls back to
  // north-america-central and gives no error.
  const std::vector<Case> cases = {
      {"home", "us-west2", "asia-southeast", owner_in("canada"), "[asia-southeast]"},
      {"owner", "us-west2", std::nullopt, owner_in("canada"), "[canada]"},
      {"configured region mapped", "us-west2", std::nullopt, std::nullopt, "[north-america-west]"},
      {"configured zone mapped", "europe-west1-b", std::nullopt, std::nullopt, "[europe-west]"},
      {"configured region unmapped", "mars-north1", std::nullopt, std::nullopt, "[north-america-central]"},
      {"nothing configured", std::string(kDefault), std::nullopt, std::nullopt, "[north-america-central]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(regions_or_error(none, kActor, c.control_plane_region, c.home, c.owner), c.expected) << c.name;
    EXPECT_EQ(regions_or_error(no_regions, kActor, c.control_plane_region, c.home, c.owner), c.expected) << c.name;
  }
  // Another actor's options do not apply.
  EXPECT_EQ(regions_or_error(spec_allowing(Regions{"canada"}), actor::ActorKey{"proj", "other", "a1"}, "us-west2",
                             std::nullopt, std::nullopt),
            "[north-america-west]");
}

TEST(PlacementRegions, AllowedListsTakeTheDefaultFirstThenEachActorsOwnOrder) {
  // The control plane's own storage region leads whatever the key.
  const admin::HostLaunchSpec two = spec_allowing(Regions{"europe-west", "north-america-central"});
  // Once the default has taken the first place only one region is left, so the id cannot change
  // the result here.
  for (const char* id : {"a1", "a2", "a3", "zz", "0"}) {
    EXPECT_EQ(regions_or_error(two, {"proj", "counter", id}, kDefault, std::nullopt, std::nullopt),
              "[north-america-central,europe-west]")
        << id;
  }
  // The zone maps to europe-west, which now leads, so the order is the reverse of the one above.
  EXPECT_EQ(regions_or_error(two, kActor, "europe-west3-a", std::nullopt, std::nullopt),
            "[europe-west,north-america-central]");

  // The order of the rest is the SHA-256 of [actor key, region]; pinned, as
  // every replica must compute the same one.
  const Regions five = {"canada", "north-america-east", "europe-west", "asia-southeast", "north-america-west"};
  // The default region is not among the five, so it is not added and the hash alone sets the
  // order.
  EXPECT_EQ(regions_or_error(spec_allowing(five), kActor, kDefault, std::nullopt, std::nullopt),
            "[asia-southeast,north-america-west,north-america-east,europe-west,canada]");
  // Only the actor id differs from the case above, which is enough to give another order.
  EXPECT_EQ(regions_or_error(spec_allowing(five), {"proj", "counter", "a2"}, kDefault, std::nullopt, std::nullopt),
            "[canada,north-america-east,europe-west,asia-southeast,north-america-west]");
  // Adding the default region puts it in front and leaves the other five in the order they had for
  // a1.
  Regions six = five;
  six.push_back("north-america-central");
  EXPECT_EQ(regions_or_error(spec_allowing(six), kActor, "us-central1-c", std::nullopt, std::nullopt),
            "[north-america-central,asia-southeast,north-america-west,north-america-east,europe-west,canada]");
}

}  // namespace regions_test
}  // namespace
}  // namespace ostrel::control_plane::service
