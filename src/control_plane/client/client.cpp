#include "control_plane/client/client.hpp"

namespace ostrel::control_plane::client {

// Out of line, so the interface's vtable has one home.
ControlPlaneClient::~ControlPlaneClient() = default;

}  // namespace ostrel::control_plane::client
