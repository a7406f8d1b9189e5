# The socket gateway's own machinery: the socket directory of live gateways
# and room owners (in memory and in PostgreSQL), and the gateway with its
# lease, authority fence and room-owner resolution; the socket inventory
# across gateways and the actor inventory reader over it; the front door of
# browser sockets with the relay to an owning gateway, and the gateway's
# router.
ostrel_library(NAME ostrel_control_plane_socket_gateway
  SOURCES
    src/control_plane/socket_gateway/socket_directory.cpp
    src/control_plane/socket_gateway/postgres_socket_directory.cpp
    src/control_plane/socket_gateway/socket_gateway.cpp
    src/control_plane/socket_gateway/socket_inventory.cpp
    src/control_plane/socket_gateway/relay.cpp
    src/control_plane/socket_gateway/front_door.cpp
  DEPS ostrel_control_plane ostrel_placement ostrel_host_leases ostrel_json ostrel_payload ostrel_sockets ostrel_postgres ostrel_http ostrel_sys ostrel_actor ostrel_async
       ostrel_core Boost::headers Boost::url OpenSSL::SSL)

# One contract suite over both directories, each one's own differences, and
# the gateway's start, lease and room owners on manual time; the socket
# inventory across gateways on loopback.
ostrel_test(NAME control_plane_socket_gateway_test
  SOURCES
    tests/control_plane/socket_gateway/socket_directory_test.cpp
    tests/control_plane/socket_gateway/socket_gateway_test.cpp
    tests/control_plane/socket_gateway/socket_inventory_test.cpp
  DEPS ostrel_control_plane_socket_gateway ostrel_test_support ostrel_test_support_postgres
  LABELS unit tsan)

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
  ostrel_test_programs(control_plane_socket_gateway_test control_plane_front_door_test)
endif()

ostrel_bench(NAME gateway_bench
  SOURCES bench/control_plane/gateway_bench.cpp
  DEPS ostrel_control_plane_socket_gateway)
