/*
 * Reads the JSON documents that arrive inside environment variables: the map from region to zones
 * and the list of rapid buckets. The zone map is decoded first and then checked as a whole, so
 * callers receive either a complete, consistent map or an error. A single configured zone is first
 * written out as such a document and takes the same path.
 */
#include "control_plane/process_config_json.hpp"

#include <set>

#include "bucket/persistence_json.hpp"
#include "control_plane/storage_region.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::process {

namespace {

bool read_single_zone(json::Decoder& d, std::vector<std::string>& out) {
  std::string zone;
  if (!d.read_string(zone)) return false;
  out = {std::move(zone)};
  return true;
}

// One zone as a string, or a list of zones.
const json::Untagged<std::vector<std::string>>& placement_reader() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid. A bare string and a one-element list decode to the same vector.
  static const auto reader = json::Untagged<std::vector<std::string>>("Placement")
                                 .alternative<std::vector<std::string>>(read_single_zone)
                                 .alternative<std::vector<std::string>>();
  return reader;
}

}  // namespace

// Goes through the JSON writer, not string joining, so quoting is handled for both values.
std::string zone_document(const std::string& region, const std::string& zone) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(region);
  w.begin_array();
  w.string(zone);
  w.end_array();
  w.end_object();
  return out;
}

Result<ZoneMap> gke_zones(std::string_view document) {
  ZoneMap zones = TRY(json::read<ZoneMap>(document, json::map<std::vector<std::string>>(placement_reader())));
  // `ControlPlaneProcessConfig::read` takes the first entry as the default region and depends on
  // this check.
  if (zones.empty()) return fail("at least one GKE placement zone is required", ErrorKind::invalid_input);
  for (const auto& [region, list] : zones) {
    if (list.empty()) return fail("compute region requires at least one zone", ErrorKind::invalid_input);
    // A set drops repeats, so a smaller size reveals them: ["a", "a", "b"] gives 2 against 3.
    if (std::set<std::string>(list.begin(), list.end()).size() != list.size()) {
      return fail("duplicate compute zones", ErrorKind::invalid_input);
    }
    for (const std::string& zone : list) {
      // The key must equal the region derived from each of its zones, so a zone filed under
      // another region is refused.
      std::string canonical = TRY(service::storage_region(zone));
      if (canonical != region) {
        return fail("GKE zone does not match canonical region " + region, ErrorKind::invalid_input);
      }
    }
  }
  return zones;
}

// Only decodes; `persistence_from_env` validates the assembled configuration afterwards.
Result<std::vector<bucket::RapidBucket>> read_rapid_buckets(std::string_view text) {
  return json::read<std::vector<bucket::RapidBucket>>(text);
}

}  // namespace ostrel::control_plane::process
