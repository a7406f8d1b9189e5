/*
 * Turns hierarchical snapshot keys into names without slashes by hashing the four actor segments
 * and flattening what follows, and derives log names from those by replacing one word.
 */
#include "bucket/rapid/names.hpp"

#include "storage/digest.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::rapid {

Result<std::string> object_name(std::string_view key) {
  constexpr std::string_view kSnapshotRoot = "ostrel/v3/snapshots/";
  if (!key.starts_with(kSnapshotRoot)) return fail("invalid snapshot root", ErrorKind::invalid_input);
  std::string_view rest = key.substr(kSnapshotRoot.size());
  // The four actor segments, each ended by '/'; the fifth part is the rest.
  std::size_t actor_length = 0;
  // Each pass moves actor_length just past the next slash; a slash found right at actor_length
  // means an empty segment. With a rest of "a/b/c/d/7.json" it goes 2, 4, 6, 8, so the actor is
  // "a/b/c/d" and the tail "7.json".
  for (int segment = 0; segment < 4; ++segment) {
    const std::size_t slash = rest.find('/', actor_length);
    if (slash == std::string_view::npos || slash == actor_length)
      return fail("invalid snapshot actor prefix", ErrorKind::invalid_input);
    actor_length = slash + 1;
  }
  const std::string_view actor = rest.substr(0, actor_length - 1);  // the segments joined by '/'
  std::string tail(rest.substr(actor_length));
  for (char& c : tail)
    if (c == '/') c = '~';
  return std::string(kSnapshotNamePrefix) + storage::sha256_base64url(actor) + "~" + tail;
}

std::string log_name(std::string flat_name) {
  constexpr std::string_view kSnapshots = "snapshots-";
  // In a name made by object_name the first match lies in the fixed root, so the same word later
  // in the tail is left alone.
  if (const auto at = flat_name.find(kSnapshots); at != std::string::npos) flat_name.replace(at, kSnapshots.size(), "logs-");
  return flat_name;
}

Result<std::string> log_prefix(const actor::ActorKey& actor) {
  const std::string snapshots = TRY(storage_paths::snapshots(actor));
  return log_name(TRY(object_name(snapshots)));
}

}  // namespace ostrel::bucket::rapid
