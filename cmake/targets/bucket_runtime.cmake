# The actor state storage runtime: ownership records and hints, and the
# runtime storage over them (reads, compare-and-swap writes, activation map),
# activation leases, snapshot publication and session finish, and the
# placement, inventory and state-history readers over the bucket.
ostrel_library(NAME ostrel_bucket_runtime
  SOURCES
    src/bucket/runtime/ownership.cpp
    src/bucket/runtime/runtime.cpp
    src/bucket/runtime/activation.cpp
    src/bucket/runtime/publication.cpp
    src/bucket/runtime/session.cpp
    src/bucket/runtime/readers.cpp
    src/bucket/runtime/history.cpp
    src/bucket/runtime/history_reader.cpp
  DEPS ostrel_state_transport ostrel_bucket ostrel_walship ostrel_storage_paths ostrel_storage ostrel_placement
       ostrel_host_leases ostrel_actor ostrel_clock ostrel_json ostrel_payload ostrel_async ostrel_sys ostrel_core)

if(OSTREL_BUILD_TESTS)
  # Storage fixtures shared by the storage runtime's tests: a scripted
  # snapshot store whose calls can be slowed, failed or hung.
  ostrel_library(NAME ostrel_test_support_storage
    SOURCES
      tests/support/scripted_snapshot_store.cpp
    DEPS ostrel_bucket ostrel_state_log ostrel_async)
  target_include_directories(ostrel_test_support_storage PUBLIC "${CMAKE_SOURCE_DIR}/tests")
endif()

ostrel_test(NAME bucket_runtime_test
  SOURCES
    tests/bucket/runtime/ownership_test.cpp
    tests/bucket/runtime/state_transport_test.cpp
    tests/bucket/runtime/runtime_test.cpp
    tests/bucket/runtime/scripted_store_test.cpp
    tests/bucket/runtime/activation_test.cpp
    tests/bucket/runtime/publication_test.cpp
    tests/bucket/runtime/session_test.cpp
    tests/bucket/runtime/race_test.cpp
    tests/bucket/runtime/readers_test.cpp
    tests/bucket/runtime/history_test.cpp
  DEPS ostrel_bucket_runtime ostrel_test_support_bucket ostrel_test_support_storage ostrel_test_support
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  # A separate host process registering an actor, for the cross-process race.
  add_executable(bucket_runtime_helper "${CMAKE_SOURCE_DIR}/tests/bucket/runtime/runtime_helper.cpp")
  target_compile_options(bucket_runtime_helper PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(bucket_runtime_helper PRIVATE ostrel_bucket_runtime ostrel_test_support_bucket)
  target_compile_definitions(bucket_runtime_test PRIVATE RUNTIME_HELPER="$<TARGET_FILE:bucket_runtime_helper>")
  add_dependencies(bucket_runtime_test bucket_runtime_helper)
endif()

ostrel_bench(NAME publication_bench
  SOURCES
    bench/bucket/publication_bench.cpp
  DEPS ostrel_bucket_runtime)
