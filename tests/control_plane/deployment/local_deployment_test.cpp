// The development control plane: local registry, local builds with the SDK
// stand-in's build tool.
#include <gtest/gtest.h>

#include "control_plane/deployment/deployment_fixture.hpp"

namespace ostrel::control_plane::deployment {
namespace {
namespace local_deployment_test {

}  // namespace local_deployment_test
}  // namespace
}  // namespace ostrel::control_plane::deployment
