# The socket gateway's own machinery: the socket directory of live gateways
# and room owners (in memory and in PostgreSQL), and the gateway with its
# lease, authority fence, room-owner resolution and the hosts of socket
# events, and the keeper that registers a new one after a lapse; socket-event delivery to those hosts; the socket operation
# endpoint; the socket inventory across gateways and the actor inventory
# reader over it; the front door of browser sockets with the relay to an
# owning gateway, and the gateway's router.
ostrel_library(NAME ostrel_control_plane_socket_gateway
  SOURCES
    src/control_plane/socket_gateway/socket_directory.cpp
    src/control_plane/socket_gateway/postgres_socket_directory.cpp
    src/control_plane/socket_gateway/socket_gateway.cpp
    src/control_plane/socket_gateway/gateway_keeper.cpp
    src/control_plane/socket_gateway/host_targets.cpp
    src/control_plane/socket_gateway/gateway_access.cpp
    src/control_plane/socket_gateway/socket_dispatch.cpp
    src/control_plane/socket_gateway/socket_operation.cpp
    src/control_plane/socket_gateway/socket_inventory.cpp
    src/control_plane/socket_gateway/relay.cpp
    src/control_plane/socket_gateway/front_door.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane ostrel_auth ostrel_clock ostrel_request_tracking ostrel_placement ostrel_host_leases ostrel_json ostrel_payload ostrel_sockets ostrel_postgres ostrel_http ostrel_sys ostrel_actor ostrel_async
       ostrel_core Boost::headers Boost::url OpenSSL::SSL)

# One contract suite over both directories, each one's own differences, and
# the gateway's start, lease, room owners and host targets on manual time;
# the socket inventory across gateways and the socket operation endpoint on
# loopback; connection metadata at its deepest through every record that
# carries it.
ostrel_test(NAME control_plane_socket_gateway_test
  SOURCES
    tests/control_plane/socket_gateway/socket_directory_test.cpp
    tests/control_plane/socket_gateway/socket_gateway_test.cpp
    tests/control_plane/socket_gateway/host_targets_test.cpp
    tests/control_plane/socket_gateway/socket_operation_test.cpp
    tests/control_plane/socket_gateway/socket_dispatch_test.cpp
    tests/control_plane/socket_gateway/socket_inventory_test.cpp
    tests/control_plane/socket_gateway/metadata_depth_test.cpp
  DEPS ostrel_control_plane_socket_gateway ostrel_test_support ostrel_test_support_postgres ostrel_test_support_http
       ostrel_test_support_gcs
  LABELS unit tsan)

# Two control planes on one PostgreSQL socket directory, each with its own
# listener, gateway and command service: a host's socket operation forwarded
# to the gateway that owns the room. Not labelled for TSan (gRPC's libraries
# are not instrumented).
ostrel_test(NAME control_plane_socket_gateway_forwarding_test
  SOURCES
    tests/control_plane/socket_gateway/forwarded_operation_test.cpp
  DEPS ostrel_control_plane_socket_gateway ostrel_control_plane_client ostrel_test_support ostrel_test_support_postgres)

# The front door and the relay through real WebSockets on loopback: the
# refusals, a room served here, relays over ws and wss, the browser's size
# limit and the closes; the gateway's routes and their body rules.
ostrel_test(NAME control_plane_front_door_test
  SOURCES
    tests/control_plane/socket_gateway/front_door_test.cpp
  DEPS ostrel_control_plane_socket_gateway ostrel_test_support ostrel_test_support_tokens
       ostrel_test_support_postgres ostrel_test_support_gcs Boost::url OpenSSL::SSL
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(control_plane_socket_gateway_test control_plane_socket_gateway_forwarding_test
                       control_plane_front_door_test)
endif()

ostrel_bench(NAME gateway_bench
  SOURCES bench/control_plane/gateway_bench.cpp
  DEPS ostrel_control_plane_socket_gateway)
