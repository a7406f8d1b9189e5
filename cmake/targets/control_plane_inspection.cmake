# The observe API: the inspector the observe handlers read, the nine routes
# with their access check, the common front of the pages, the request
# history and analytics pages over the trace store, the state and actors
# pages, and the two event streams.
ostrel_library(NAME ostrel_control_plane_inspection
  SOURCES
    src/control_plane/inspection/inspector.cpp
    src/control_plane/inspection/front.cpp
    src/control_plane/inspection/trace_pages.cpp
    src/control_plane/inspection/actor_pages.cpp
    src/control_plane/inspection/streams.cpp
    src/control_plane/inspection/router.cpp
  DEPS ostrel_control_plane ostrel_request_traces_persistence_sqlite ostrel_request_traces ostrel_bucket_runtime
       ostrel_async ostrel_placement ostrel_postgres ostrel_http ostrel_json ostrel_core Boost::headers nlohmann_json::nlohmann_json)

# The routes served through the public router, over the SQLite trace
# persistence and over failing stores.
ostrel_test(NAME control_plane_inspection_test
  SOURCES
    tests/control_plane/inspection/router_test.cpp
    tests/control_plane/inspection/trace_pages_test.cpp
    tests/control_plane/inspection/actor_pages_test.cpp
    tests/control_plane/inspection/streams_test.cpp
    tests/control_plane/inspection/observe_fixture.cpp
  DEPS ostrel_control_plane_inspection ostrel_request_traces_persistence_postgres
       ostrel_control_plane_socket_gateway ostrel_sockets
       ostrel_test_support_trace_persistence ostrel_test_support ostrel_test_support_http
       ostrel_test_support_postgres yaml-cpp
  LABELS unit tsan)
