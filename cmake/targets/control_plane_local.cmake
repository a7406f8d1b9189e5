# Development mode (`ostrel dev`), one module in control_plane/local/: its
# options and the launcher's ready notification (local.hpp), the local actor
# build behind the command service's local builds (build), the local control
# plane assembled from the control plane's services with local parts and the
# first deployment (assembly), the source watcher with its redeploy (watch),
# and the development runtime that opens the local parts, serves and shuts
# down in order (run).
ostrel_library(NAME ostrel_control_plane_local
  SOURCES
    src/control_plane/local/options.cpp
    src/control_plane/local/ready.cpp
    src/control_plane/local/build.cpp
    src/control_plane/local/assembly.cpp
    src/control_plane/local/watch.cpp
    src/control_plane/local/run.cpp
  DEPS ostrel_control_plane_process ostrel_control_plane_deployment ostrel_control_plane_invocation
       ostrel_control_plane_public_api ostrel_control_plane_service ostrel_control_plane_inspection
       ostrel_control_plane_socket_gateway ostrel_control_plane ostrel_sandbox_local ostrel_request_traces
       ostrel_bucket_access ostrel_bucket_runtime ostrel_bucket ostrel_auth ostrel_http ostrel_async ostrel_core
       ostrel_request_traces_persistence_sqlite ostrel_sandbox_local_store ostrel_shutdown ostrel_clock ostrel_sys
       ostrel_json CLI11::CLI11 Boost::headers)

# The ready notification and the local actor build, with fake build tools and
# the SDK stand-in's real build modules.
ostrel_test(NAME control_plane_local_test
  SOURCES
    tests/control_plane/local/ready_test.cpp
    tests/control_plane/local/build_test.cpp
  DEPS ostrel_control_plane_local ostrel_test_support
  LABELS unit tsan)

# The assembly over real local parts with the SDK stand-in's Python build
# tool, its routes on the loopback interface; the watcher with real file
# edits on simulated time.
ostrel_test(NAME control_plane_local_assembly_test
  SOURCES
    tests/control_plane/local/assembly_test.cpp
  DEPS ostrel_control_plane_local ostrel_request_traces_persistence_sqlite ostrel_sandbox_local_store
       ostrel_bucket ostrel_test_support_http ostrel_test_support)

ostrel_test(NAME control_plane_local_watch_test
  SOURCES
    tests/control_plane/local/watch_test.cpp
  DEPS ostrel_control_plane_local ostrel_request_traces_persistence_sqlite ostrel_sandbox_local_store
       ostrel_bucket ostrel_test_support)

# `ostrel dev` (this build's binary) as its user meets it: build errors,
# what is missing, the request log, refused deployments, `scripts/dev
# --help`, and the observe API's answers against its served document.
ostrel_test(NAME control_plane_local_dev_test
  SOURCES
    tests/control_plane/local/dev_messages_test.cpp
    tests/control_plane/local/observe_document_test.cpp
  DEPS ostrel_test_support_http ostrel_test_support ostrel_json yaml-cpp Boost::headers)

if(OSTREL_BUILD_TESTS)
  add_dependencies(control_plane_local_dev_test ostrel)
  ostrel_test_programs(control_plane_local_test control_plane_local_assembly_test control_plane_local_watch_test
                       control_plane_local_dev_test)
endif()

# One durable invocation through `ostrel dev` (this build's binary) on a copy
# of the example, beside the raw floor of the I/O it must do.
ostrel_bench(NAME dev_invoke_bench
  SOURCES bench/control_plane/dev_invoke_bench.cpp
  DEPS ostrel_sys nlohmann_json::nlohmann_json)
if(TARGET dev_invoke_bench)
  target_compile_definitions(dev_invoke_bench PRIVATE
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BINARY="$<TARGET_FILE:ostrel>")
  add_dependencies(dev_invoke_bench ostrel)
endif()
