# The host's actor runtime: operations and outcomes, the dispatcher and the
# actor task, the interleaving mailbox, and the invocation runtime with its
# commit pipeline and state restore.
if(EXISTS "${CMAKE_SOURCE_DIR}/cmake/targets/state.cmake"
   AND EXISTS "${CMAKE_SOURCE_DIR}/src/actor/executor_connection/executor.cpp")
  ostrel_library(NAME ostrel_hostrt
    SOURCES
      src/host/actor_host.cpp
      src/host/actor_host/admission.cpp
      src/host/actor_runtime.cpp
    DEPS ostrel_state ostrel_executor_connection ostrel_hostep ostrel_host_queues ostrel_records ostrel_async
         nlohmann_json::nlohmann_json)

  if(OSTREL_BUILD_TESTS)
    ostrel_library(NAME ostrel_fake_actor_storage
      SOURCES
        tests/support/fake_actor_storage.cpp
      DEPS ostrel_hostrt)
    target_include_directories(ostrel_fake_actor_storage PUBLIC "${CMAKE_SOURCE_DIR}/tests")

    ostrel_test(NAME hostrt_test
      SOURCES
        tests/host/actor_runtime/runtime_test.cpp
        tests/host/actor_host/host_test.cpp
      DEPS ostrel_fake_actor_storage
      LABELS unit tsan)

    # One host end to end over HTTP with the Python stand-in executor.
    if(TARGET ostrel_hostep_test_support)
      ostrel_test(NAME host_end_to_end_test
        SOURCES
          tests/host/actor_host/end_to_end_test.cpp
        DEPS ostrel_fake_actor_storage ostrel_hostep_test_support ostrel_test_support
        LABELS unit)
      target_compile_definitions(host_end_to_end_test PRIVATE
        OSTREL_TEST_PYTHON="${OSTREL_EXECUTOR_TEST_PYTHON}"
        OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endif()
