/*
 * Maps a compute region or zone name to a storage region. storage_region first lets zone_region
 * strip a recognised zone suffix, then returns the region of the first table row that lists the
 * result. Matching is exact and case-sensitive, and an unlisted name is an error, not a default.
 */
#include "control_plane/storage_region.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace ostrel::control_plane::service {

namespace {

struct Mapping {
  std::string_view region;
  std::initializer_list<std::string_view> names;
};

// Each row lists its own region name too, so a storage region maps to itself. No name stands in
// two rows; if one did, the earlier row would win.
const Mapping kTable[] = {
    {"canada", {"canada", "northamerica-northeast1", "northamerica-northeast2"}},
    {"north-america-east",
     {"north-america-east", "us-east1", "us-east4", "us-east5", "us-east-1", "us-east-2", "eastus", "eastus2",
      "us-ashburn-1"}},
    {"north-america-central",
     {"north-america-central", "us-central1", "centralus", "northcentralus", "us-chicago-1"}},
    {"north-america-south", {"north-america-south", "us-south1", "southcentralus"}},
    {"north-america-west",
     {"north-america-west", "us-west1", "us-west2", "us-west3", "us-west4", "us-west-1", "us-west-2", "westus",
      "westus2", "westus3", "westcentralus", "us-phoenix-1", "us-sanjose-1"}},
    {"europe-west",
     {"europe-west", "europe-west1", "europe-west3", "europe-west4", "eu-west-1", "eu-west-3", "westeurope",
      "eu-paris-1", "eu-central-1", "eu-frankfurt-1"}},
    {"asia-southeast",
     {"asia-southeast", "asia-southeast1", "asia-southeast2", "southeastasia", "ap-southeast-1",
      "ap-singapore-1"}},
};

// The compute regions whose zones ("<region>-<letter>") map like the region.
constexpr std::string_view kZonedRegions[] = {
    "us-east1",     "us-east4",     "us-east5",        "us-west1",        "us-west2",
    "us-west3",     "us-west4",     "us-south1",       "us-central1",     "europe-west1",
    "europe-west3", "europe-west4", "asia-southeast1", "asia-southeast2", "northamerica-northeast1",
    "northamerica-northeast2"};

// "us-east1-b" has its last dash at 8 and size 10, so it becomes "us-east1". "us-east-1" has the
// same shape but ends in a digit, and is returned whole. The result is a view into the caller's
// text.
std::string_view zone_region(std::string_view name) {
  std::size_t dash = name.rfind('-');
  // The npos test must come first: npos + 2 wraps to 1, which would equal the size of a
  // one-character name.
  if (dash == std::string_view::npos || dash + 2 != name.size()) return name;
  char suffix = name.back();
  if (suffix != 'a' && suffix != 'b' && suffix != 'c' && suffix != 'd' && suffix != 'f') return name;
  std::string_view region = name.substr(0, dash);
  for (std::string_view zoned : kZonedRegions) {
    if (zoned == region) return region;
  }
  return name;
}

}  // namespace

Result<std::string> storage_region(std::string_view name) {
  std::string_view lookup = zone_region(name);
  for (const Mapping& mapping : kTable) {
    if (std::find(mapping.names.begin(), mapping.names.end(), lookup) != mapping.names.end()) {
      return std::string(mapping.region);
    }
  }
  // Quotes the name as given, zone suffix included.
  return fail("workflow region " + std::string(name) + " has no storage-region mapping", ErrorKind::invalid_input);
}

}  // namespace ostrel::control_plane::service
