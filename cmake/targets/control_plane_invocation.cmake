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

ostrel_bench(NAME invoke_bench
  SOURCES bench/control_plane/invoke_bench.cpp
  DEPS ostrel_control_plane_invocation)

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
