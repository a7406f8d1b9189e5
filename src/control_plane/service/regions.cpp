/*
 * Ranks the regions in which a new host may start. A region already settled, by request or by
 * ownership, ends the choice at once; sorting happens only when nothing is settled and at least
 * two regions are allowed. Nothing is stored between calls, so concurrent callers need no lock.
 */
#include "control_plane/service/regions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "core/sha256.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::service {

namespace {

// The control plane's storage region, or the default one when its region has
// no mapping.
std::string default_placement_region(std::string_view control_plane_region) {
  Result<std::string> mapped = storage_region(control_plane_region);
  return mapped ? std::move(*mapped) : std::string(kDefaultControlPlaneRegion);
}

// The per-actor rank of a candidate region: SHA-256 of the compact JSON
// [actor key object, region].
std::array<std::uint8_t, 32> region_rank_digest(const actor::ActorKey& actor, std::string_view region) {
  // These bytes fix the order: a changed actor JSON form or array layout would reshuffle the
  // regions of existing actors and make replicas on different builds disagree.
  std::string text;
  json::Writer w(text);
  w.begin_array();
  actor::write_json(w, actor);
  w.string(region);
  w.end_array();
  return sha256(text);
}

std::vector<std::string> order_allowed_regions(const std::vector<std::string>& allowed, const actor::ActorKey& actor,
                                               std::string_view control_plane_region) {
  const std::string default_region = default_placement_region(control_plane_region);
  struct Candidate {
    bool not_default;
    std::array<std::uint8_t, 32> digest;
    std::size_t position;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(allowed.size());
  // false sorts before true, so the default region leads. With allowed A, B, C and default B the
  // keys are (true, dA, 0), (false, dB, 1), (true, dC, 2): B comes first, then A or C, whichever
  // digest is smaller. Equal names tie on the digest and keep their list order by position.
  for (std::size_t i = 0; i < allowed.size(); ++i)
    candidates.push_back({allowed[i] != default_region, region_rank_digest(actor, allowed[i]), i});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.not_default, a.digest, a.position) < std::tie(b.not_default, b.digest, b.position);
  });
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const Candidate& c : candidates) out.push_back(allowed[c.position]);
  return out;
}

}  // namespace

Error region_conflict() { return Error(std::string(kRegionConflictMessage), ErrorKind::region_conflict); }

Result<std::vector<std::string>> placement_regions(const admin::HostLaunchSpec& spec, const actor::ActorKey& actor,
                                                   std::string_view control_plane_region,
                                                   const std::optional<std::string>& home_region,
                                                   const std::optional<placement::ObjectPlacement>& owner) {
  std::optional<std::string> preferred = home_region;
  if (!preferred && owner) preferred = owner->region;

  const auto options = spec.sandboxes.find(actor.actor_name);
  if (options != spec.sandboxes.end() && options->second.regions) {
    const std::vector<std::string>& allowed = *options->second.regions;
    if (preferred) {
      if (std::find(allowed.begin(), allowed.end(), *preferred) == allowed.end()) return fail(region_conflict());
      return std::vector<std::string>{*preferred};
    }
    // An empty list comes back as a success with no candidates, so the caller must cope with
    // nothing to try; a single region needs no hash.
    if (allowed.size() <= 1) return allowed;
    return order_allowed_regions(allowed, actor, control_plane_region);
  }
  if (preferred) return std::vector<std::string>{*preferred};
  return std::vector<std::string>{default_placement_region(control_plane_region)};
}

}  // namespace ostrel::control_plane::service
