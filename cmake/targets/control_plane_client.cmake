# The hosts' control-plane client: the interface of the commands a host
# sends (storage-access refresh, host-token replacement, inventory
# notification). Kept apart from the control plane's server side, which the
# host must not link.
ostrel_library(NAME ostrel_control_plane_client
  SOURCES
    src/control_plane/client/client.cpp
  DEPS ostrel_bucket ostrel_core Boost::headers)
