/*
 * Builds the object name of an actor's snapshot and checks a given name against the actor and
 * version it should belong to. Both start from the same snapshot directory and apply the same
 * nonce rule, so a change to the layout must be made in both.
 */
#include "storage/names.hpp"

#include <algorithm>
#include <cstdio>

#include "core/utf8.hpp"
#include "storage_paths.hpp"

namespace ostrel::storage {

namespace {

bool is_hex_nonce(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string owner_nonce(std::uint64_t owner_epoch) {
  char buffer[40];
  // Pads to the 32 digits is_hex_nonce asks for: epoch 7 becomes 31 zeros and a 7. With the
  // terminator that takes 33 of the 40 bytes.
  std::snprintf(buffer, sizeof buffer, "%032llx", static_cast<unsigned long long>(owner_epoch));
  return buffer;
}

Result<std::string> snapshot_object_name(const actor::ActorKey& key, std::uint64_t state_version,
                                         std::string_view nonce) {
  TRY(key.validate());
  if (state_version == 0) return fail("actor state version must be positive", ErrorKind::invalid_input);
  if (!is_hex_nonce(nonce)) return fail("actor state object nonce is invalid", ErrorKind::invalid_input);
  std::string name = TRY(storage_paths::snapshots(key));
  name += nonce;
  name += '/';
  name += std::to_string(state_version);
  name += ".json";
  return name;
}

Status validate_snapshot_object_name(const actor::ActorKey& key, std::uint64_t state_version,
                                     std::string_view object) {
  if (object.size() > 1024 || !object.starts_with(storage_paths::kRoot) || has_control_character(object)) {
    return fail("actor state object name is invalid", ErrorKind::invalid_input);
  }
  const std::string directory = TRY(storage_paths::snapshots(key));
  std::string_view rest;
  // If the directory differs, rest stays empty, no slash is found and the name is refused below.
  if (object.starts_with(directory)) rest = object.substr(directory.size());
  const std::size_t slash = rest.find('/');
  // The ending is compared as text, so for version 3 "03.json" fails, as does a further path level
  // after the nonce.
  const bool matches = slash != std::string_view::npos && is_hex_nonce(rest.substr(0, slash)) &&
                       rest.substr(slash + 1) == std::to_string(state_version) + ".json";
  if (!matches) return fail("actor state object name does not match its commit", ErrorKind::invalid_input);
  return {};
}

}  // namespace ostrel::storage
