# The control-plane service: placement regions, the host provisioner (the
# provisioning request, the readiness check of a new host, spare claims and
# direct launches on the spare rows), the live host check, and the command
# service for actor hosts: the Execute call's admission on the host token,
# the ownership check and the four commands (socket operations, local or
# forwarded to the owning gateway; storage-access refreshes; inventory
# notifications; trace batches).
ostrel_library(NAME ostrel_control_plane_service
  SOURCES
    src/control_plane/service/regions.cpp
    src/control_plane/service/host_request.cpp
    src/control_plane/service/provisioner.cpp
    src/control_plane/service/live_host.cpp
    src/control_plane/service/service.cpp
  DEPS ostrel_control_plane ostrel_control_plane_client ostrel_control_plane_event_sink ostrel_sandbox_pool ostrel_sandbox ostrel_bucket_access
       ostrel_bucket_runtime ostrel_artifacts ostrel_placement ostrel_host_leases ostrel_request_traces
       ostrel_request_traces_persistence_sqlite ostrel_auth ostrel_postgres ostrel_sockets ostrel_http ostrel_clock
       ostrel_actor ostrel_sys ostrel_json ostrel_async ostrel_core Boost::headers)

# Regions, the provisioning request and readiness check, the live host check
# and the provisioner on a private PostgreSQL cluster with a scripted provider.
ostrel_test(NAME control_plane_service_test
  SOURCES
    tests/control_plane/service/regions_test.cpp
    tests/control_plane/service/host_request_test.cpp
    tests/control_plane/service/provisioner_test.cpp
  DEPS ostrel_control_plane_service ostrel_test_support_sandbox ostrel_test_support_postgres ostrel_test_support
  LABELS unit tsan)

# The provisioner without a pool, over the local provider and the stub host.
ostrel_test(NAME control_plane_service_local_test
  SOURCES
    tests/control_plane/service/local_provisioner_test.cpp
  DEPS ostrel_control_plane_service ostrel_sandbox_local ostrel_test_support)

# The command service through real gRPC on the shared listener, with the
# hosts' client and a stub owner gateway on the same port; the host's storage
# credentials over that client. Not labelled for TSan (gRPC's libraries are
# not instrumented).
ostrel_test(NAME control_plane_command_service_test
  SOURCES
    tests/control_plane/service/service_test.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane_client ostrel_host)

ostrel_bench(NAME command_bench
  SOURCES bench/control_plane/command_bench.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane_client)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(control_plane_service_local_test PRIVATE STUB_HOST="$<TARGET_FILE:stub_host>")
  add_dependencies(control_plane_service_local_test stub_host)
  ostrel_test_programs(control_plane_service_test control_plane_service_local_test control_plane_command_service_test)
endif()

# Asio's headers use std::atomic_thread_fence, which ThreadSanitizer does not
# model (-Wtsan); the tasks here synchronise through the async primitives.
if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(ostrel_control_plane_service PRIVATE -Wno-tsan)
  if(TARGET control_plane_service_test)
    target_compile_options(control_plane_service_test PRIVATE -Wno-tsan)
  endif()
endif()
