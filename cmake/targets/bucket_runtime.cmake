# The actor state storage runtime: snapshot positions and write plans, and
# the runtime storage over ownership records (the record's codec itself is
# compiled into ostrel_config, which reads the host's ownership hint).
ostrel_library(NAME ostrel_bucket_runtime
  SOURCES
    src/state_transport.cpp
    src/bucket/runtime/runtime.cpp
  DEPS ostrel_config ostrel_bucket ostrel_state ostrel_walship ostrel_records ostrel_sys ostrel_async)

if(OSTREL_BUILD_TESTS)
  # Storage fixtures shared by the storage runtime's tests: a clock that can
  # fail, a scripted snapshot store, and builders of valid snapshots.
  ostrel_library(NAME ostrel_test_support_storage
    SOURCES
      tests/support/scripted_snapshot_store.cpp
    DEPS ostrel_bucket ostrel_state ostrel_async)
  target_include_directories(ostrel_test_support_storage PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_test(NAME bucket_runtime_test
    SOURCES
      tests/bucket/runtime/ownership_test.cpp
      tests/bucket/runtime/state_transport_test.cpp
      tests/bucket/runtime/runtime_test.cpp
      tests/bucket/runtime/scripted_store_test.cpp
    DEPS ostrel_bucket_runtime ostrel_test_support_bucket ostrel_test_support_storage
    LABELS unit tsan)
endif()
