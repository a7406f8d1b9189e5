# The control plane's command service for actor hosts: the Execute call's
# admission on the host token, the ownership check and the four commands
# (socket operations, local or forwarded to the owning gateway; storage-access
# refreshes; inventory notifications; trace batches).
ostrel_library(NAME ostrel_control_plane_service
  SOURCES
    src/control_plane/service/service.cpp
  DEPS ostrel_control_plane ostrel_control_plane_client ostrel_request_traces ostrel_request_traces_persistence_sqlite
       ostrel_bucket_access ostrel_auth ostrel_placement ostrel_postgres ostrel_sockets ostrel_clock ostrel_http
       ostrel_sys ostrel_json ostrel_core Boost::headers)

# The service through real gRPC on the shared listener, with the hosts'
# client and a stub owner gateway on the same port; the host's storage
# credentials over that client. Not labelled for TSan (gRPC's libraries are
# not instrumented).
ostrel_test(NAME control_plane_service_test
  SOURCES
    tests/control_plane/service/service_test.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane_client ostrel_host)

ostrel_bench(NAME command_bench
  SOURCES bench/control_plane/command_bench.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane_client)
