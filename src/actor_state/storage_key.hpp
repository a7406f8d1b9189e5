// The rules for an actor's storage key taken as a name in storage.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace ostrel::actor_state {

struct ActorStorageKey {
  // 1 to 255 bytes, not "." or "..", and no '/', '\' or control character
  // (U+0000 to U+001F, U+007F to U+009F). Returns the first violation.
  static Status validate(std::string_view key);
};

}  // namespace ostrel::actor_state
