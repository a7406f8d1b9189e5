# The control_plane role's run: the assembly of the shared control plane's
# services in their fixed order, the run token, and the one listener that
# serves the public API, the observe API and the hosts' gRPC service.
ostrel_library(NAME ostrel_control_plane_process
  SOURCES
    src/control_plane/process/process.cpp
  DEPS ostrel_control_plane_deployment ostrel_control_plane_invocation ostrel_control_plane_public_api ostrel_control_plane_event_sink
       ostrel_control_plane_service ostrel_control_plane_inspection ostrel_control_plane_socket_gateway
       ostrel_control_plane ostrel_request_traces_persistence_postgres ostrel_request_traces ostrel_bucket_access
       ostrel_bucket_runtime ostrel_bucket_rapid_gcs ostrel_bucket_rapid ostrel_bucket ostrel_sandbox_pool ostrel_sandbox_gke ostrel_kube ostrel_sandbox ostrel_walship
       ostrel_postgres ostrel_auth ostrel_clock ostrel_shutdown ostrel_http ostrel_async ostrel_core Boost::headers)

# The assembly and the run in process, over the private PostgreSQL cluster,
# the fake Cloud Storage and metadata servers and the provider fake.
ostrel_test(NAME control_plane_process_test
  SOURCES
    tests/control_plane/process/process_test.cpp
    tests/control_plane/process/process_binary_test.cpp
  DEPS ostrel_control_plane_process ostrel_test_support_postgres ostrel_test_support_gcs ostrel_test_support_kube ostrel_test_support_sandbox
       ostrel_test_support_tokens ostrel_test_support_http ostrel_test_support)

if(OSTREL_BUILD_TESTS)
  # The process-level tests run the executable; its spares run the Python
  # stand-in executor.
  add_dependencies(control_plane_process_test ostrel)
  target_compile_definitions(control_plane_process_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
