// The deployment administration of the control plane. For now this holds the
// one naming rule for identifiers that end up in paths, keys and tables
// (core/component.hpp), under the name the control plane's code uses.
#pragma once

#include "core/component.hpp"

namespace ostrel::control_plane::admin {

using ostrel::validate_component;

}  // namespace ostrel::control_plane::admin
