/*
 * Maps actor keys to object names and back. Both directions meet in actor_segment(): names are
 * built from it, and a parsed snapshot name is accepted only if building it again gives the same
 * directory. A small per-thread memory of directory and key pairs serves snapshots() by key and
 * actor_from_snapshot() by directory. Only validated keys enter it, so a hit can skip the checks.
 */
#include "storage_paths.hpp"

#include <vector>

#include "core/hex.hpp"
#include "core/recent.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "json/base64.hpp"

namespace ostrel::storage_paths {

namespace {

std::string encode_part(std::string_view part) { return json::base64_encode(part, json::kBase64Url); }

// Keeps empty parts, so "a::b" gives three and an empty text gives one. The views point into
// `text`, whose storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

constexpr std::string_view kStorageKeyPrefix = "object.v4.";
constexpr std::string_view kOwners = "owners/";
constexpr std::string_view kSnapshots = "snapshots/";

// The snapshot directories of the last few actors this thread named, with
// their keys. A commit names its actor's directory several times (the
// object's name, each write-authority check), and each time costs a
// digest, three base64 texts and the key's checks.
thread_local RecentAnswers<actor::ActorKey, 8> snapshot_directories;

}  // namespace

std::string actor_segment(const actor::ActorKey& key) {
  const auto digest = sha256(key.storage_key());
  std::string out;
  append_hex(out, digest[0]);
  for (const std::string* part : {&key.project_id, &key.actor_name, &key.actor_id}) {
    out += '/';
    out += encode_part(*part);
  }
  return out;
}

Result<actor::ActorKey> actor_from_key(std::string_view storage_key) {
  if (!storage_key.starts_with(kStorageKeyPrefix)) return fail("invalid actor key", ErrorKind::invalid_input);
  // A ':' inside a part would give a fourth part and fail the count; an empty part passes the
  // count and is left to key.validate().
  const auto parts = split(storage_key.substr(kStorageKeyPrefix.size()), ':');
  if (parts.size() != 3) return fail("invalid actor identity", ErrorKind::invalid_input);
  actor::ActorKey key{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  TRY(key.validate());
  return key;
}

Result<std::string> owner(std::string_view storage_key) {
  const actor::ActorKey key = TRY(actor_from_key(storage_key));
  return std::string(kRoot) + std::string(kOwners) + actor_segment(key) + ".json";
}

bool owner_in_project(std::string_view object, std::string_view project_id) {
  if (!object.starts_with(kRoot)) return false;
  object.remove_prefix(kRoot.size());
  if (!object.starts_with(kOwners)) return false;
  object.remove_prefix(kOwners.size());
  const std::size_t slash = object.find('/');
  if (slash == std::string_view::npos) return false;
  // Skips the shard: from "ec/ZGVtbw/..." the project part is "ZGVtbw". It is compared whole and
  // in encoded form, so nothing needs decoding and a project whose ID merely starts with the same
  // text does not match.
  std::string_view project = object.substr(slash + 1);
  project = project.substr(0, project.find('/'));
  return project == encode_part(project_id);
}

Result<std::string> snapshots(const actor::ActorKey& key) {
  if (const auto* known = snapshot_directories.find_answer([&](const actor::ActorKey& k) { return k == key; })) {
    return known->question;
  }
  // Validation must come before remember(), because a later hit returns without it.
  TRY(key.validate());
  std::string directory = std::string(kRoot) + std::string(kSnapshots) + actor_segment(key) + "/";
  snapshot_directories.remember(directory, key);
  return directory;
}

Result<std::string> decode_part(std::string_view part) {
  std::string bytes = TRY(json::base64_decode(part, json::kBase64Url));
  // The length of the valid prefix is also the index of the first bad byte, which the message
  // reports.
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid != bytes.size()) {
    return fail("invalid utf-8 sequence from index " + std::to_string(valid), ErrorKind::invalid_data);
  }
  return bytes;
}

Result<actor::ActorKey> actor_from_snapshot(std::string_view object) {
  if (!object.starts_with(kRoot)) return fail("invalid snapshot root", ErrorKind::invalid_input);
  const auto parts = split(object.substr(kRoot.size()), '/');
  // "snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/x/y" gives the seven parts: the key lies in parts 2 to 4
  // and the directory ends where part 5 starts.
  if (parts.size() != 7 || parts[0] != "snapshots") return fail("invalid snapshot path", ErrorKind::invalid_input);
  // The directory: the name up to and with the "/" after the actor's ID.
  const std::string_view directory = object.substr(0, static_cast<std::size_t>(parts[5].data() - object.data()));
  if (const actor::ActorKey* known = snapshot_directories.find(directory)) return *known;
  actor::ActorKey key;
  key.project_id = TRY(decode_part(parts[2]));
  key.actor_name = TRY(decode_part(parts[3]));
  key.actor_id = TRY(decode_part(parts[4]));
  TRY(key.validate());
  // The comparison covers the whole directory, not just the shard, and the call also remembers it
  // for the next lookup.
  if (TRY(snapshots(key)) != directory) return fail("snapshot shard mismatch", ErrorKind::invalid_input);
  return key;
}

}  // namespace ostrel::storage_paths
