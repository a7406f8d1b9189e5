# The socket gateway's own machinery: the socket directory of live gateways
# and room owners (in memory and in PostgreSQL), and the gateway with its
# lease, authority fence and room-owner resolution; the socket inventory
# across gateways and the actor inventory reader over it.
ostrel_library(NAME ostrel_control_plane_socket_gateway
  SOURCES
    src/control_plane/socket_gateway/socket_directory.cpp
    src/control_plane/socket_gateway/postgres_socket_directory.cpp
    src/control_plane/socket_gateway/socket_gateway.cpp
    src/control_plane/socket_gateway/socket_inventory.cpp
  DEPS ostrel_control_plane ostrel_placement ostrel_host_leases ostrel_json ostrel_payload ostrel_sockets ostrel_postgres ostrel_http ostrel_sys ostrel_actor ostrel_async
       ostrel_core Boost::headers)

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
