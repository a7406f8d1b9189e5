# Development mode's local actor hosts: the runtime that starts and
# supervises them as child processes, and the sandbox provider over it.
ostrel_library(NAME ostrel_sandbox_local
  SOURCES
    src/sandbox/local/runtime.cpp
    src/sandbox/local/provider.cpp
  DEPS ostrel_sandbox_local_store ostrel_sandbox ostrel_placement ostrel_clock ostrel_host_leases ostrel_actor
    ostrel_json ostrel_async ostrel_sys ostrel_core)

ostrel_test(NAME sandbox_local_test
  SOURCES
    tests/sandbox/local/runtime_test.cpp
    tests/sandbox/local/provider_test.cpp
  DEPS ostrel_sandbox_local ostrel_test_support
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  # A parent that starts local hosts and is then killed, for the lifetime test.
  add_executable(local_runtime_parent "${CMAKE_SOURCE_DIR}/tests/sandbox/local/runtime_parent.cpp")
  target_compile_options(local_runtime_parent PRIVATE ${OSTREL_WARNINGS})
  target_include_directories(local_runtime_parent PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(local_runtime_parent PRIVATE ostrel_sandbox_local)
  target_compile_definitions(sandbox_local_test PRIVATE
    STUB_HOST="$<TARGET_FILE:stub_host>"
    LOCAL_RUNTIME_PARENT="$<TARGET_FILE:local_runtime_parent>")
  add_dependencies(sandbox_local_test stub_host local_runtime_parent)
endif()
