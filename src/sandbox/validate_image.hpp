// Container image references of sandboxes: every image must be pinned by its
// SHA-256 digest. The configuration reader checks its image settings with it,
// and the GKE provider every image it starts.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace ostrel::sandbox {

// The reference must be "<name>@sha256:<64 hex digits>": no "@sha256:" at
// all fails with "container image must be pinned to a sha256 digest"; an
// empty name, white space in the name, or a digest that is not exactly 64 hex
// digits fails with "invalid container image digest".
Status validate_image(std::string_view image);

}  // namespace ostrel::sandbox
