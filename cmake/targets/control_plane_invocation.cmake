# The invocation proxy: POST ".../invoke" on both paths and the exchange
# with the host's invoke endpoint.
ostrel_library(NAME ostrel_control_plane_invocation
  SOURCES
    src/control_plane/invocation/invoke.cpp
    src/control_plane/invocation/socket_effects.cpp
  DEPS ostrel_control_plane_public_api ostrel_control_plane_service ostrel_control_plane ostrel_auth ostrel_http
       ostrel_json ostrel_async ostrel_actor ostrel_core Boost::headers nlohmann_json::nlohmann_json)

# Resolution and the proxy against a loopback fake host, with the sandbox
# provider fake behind the real provisioner and simulated time.
ostrel_test(NAME control_plane_invocation_test
  SOURCES
    tests/control_plane/invocation/resolution_test.cpp
    tests/control_plane/invocation/invoke_test.cpp
  DEPS ostrel_control_plane_invocation ostrel_control_plane_public_api ostrel_control_plane_service
       ostrel_test_support_sandbox ostrel_test_support_http ostrel_test_support_gcs ostrel_test_support)

# Socket-effects publishing to a loopback fake host, and the endpoints that
# hand out credentials (find-websocket, sessions), through the public router.
ostrel_test(NAME control_plane_publish_test
  SOURCES
    tests/control_plane/invocation/socket_effects_test.cpp
    tests/control_plane/public_api/grants_test.cpp
  DEPS ostrel_control_plane_invocation ostrel_control_plane_public_api ostrel_control_plane_service
       ostrel_test_support_http ostrel_test_support_gcs ostrel_test_support)

ostrel_bench(NAME invoke_bench
  SOURCES bench/control_plane/invoke_bench.cpp
  DEPS ostrel_control_plane_invocation)

# The peak resident memory of the control plane and the actor host for one
# invoke with a 100 MB and a 300 MB argument, through `ostrel dev` (this
# build's binary) on a copy of the example.
ostrel_bench(NAME invoke_memory_bench
  SOURCES bench/control_plane/invoke_memory_bench.cpp
  DEPS nlohmann_json::nlohmann_json)
if(TARGET invoke_memory_bench)
  target_compile_definitions(invoke_memory_bench PRIVATE
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BINARY="$<TARGET_FILE:ostrel>")
  add_dependencies(invoke_memory_bench ostrel)
endif()

# A discovery invoke through the control plane to a real actor host over the
# Python stand-in executor.
ostrel_test(NAME control_plane_invocation_host_test
  SOURCES
    tests/control_plane/invocation/host_end_to_end_test.cpp
  DEPS ostrel_control_plane_invocation ostrel_control_plane_public_api ostrel_control_plane_service
       ostrel_fake_actor_storage ostrel_test_support_sandbox ostrel_test_support_http ostrel_test_support_gcs
       ostrel_test_support)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(control_plane_invocation_host_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(control_plane_invocation_test control_plane_publish_test)
endif()

# Actor names the deployment does not declare, against `ostrel dev` (the
# binary of this build) on a copy of the example project.
ostrel_test(NAME control_plane_undeclared_dev_test
  SOURCES
    tests/control_plane/public_api/undeclared_actor_dev_test.cpp
  DEPS ostrel_test_support ostrel_test_support_http)

if(OSTREL_BUILD_TESTS)
  add_dependencies(control_plane_undeclared_dev_test ostrel)
  ostrel_test_programs(control_plane_invocation_test control_plane_undeclared_dev_test)
endif()
