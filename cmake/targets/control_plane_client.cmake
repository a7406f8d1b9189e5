# The hosts' control-plane client: the command records carried by the
# Execute call (protocol), the interface of the commands a host sends
# (storage-access refresh, host-token replacement, inventory notification,
# trace batches) and its implementation over gRPC (grpc: endpoint settings,
# token cell, token expiry, the wrappers). Kept apart from the control
# plane's server side, which the host must not link.
ostrel_library(NAME ostrel_control_plane_client
  SOURCES
    src/control_plane/client/client.cpp
    src/control_plane/client/protocol.cpp
    src/control_plane/client/grpc.cpp
  DEPS ostrel_request_traces_record ostrel_sockets ostrel_bucket ostrel_http ostrel_actor ostrel_json ostrel_core
       Boost::headers Boost::url)

# The token rules and expiry, and calls against a scripted Execute handler
# on the shared listener. Like the other gRPC tests, not labelled for TSan:
# the gRPC libraries are not instrumented.
ostrel_test(NAME control_plane_client_test
  SOURCES
    tests/control_plane/client/grpc_client_test.cpp
  DEPS ostrel_control_plane_client)
