# Buckets: the interface with generation compare-and-swap, the local
# directory bucket, and the snapshot store with its recovery chain walk over
# the state records of ostrel_state.
ostrel_library(NAME ostrel_bucket
  SOURCES
    src/bucket/bucket.cpp
    src/bucket/file/file_bucket.cpp
    src/bucket/snapshots/snapshot_store.cpp
    src/bucket/recovery/recovery.cpp
  DEPS ostrel_core ostrel_async ostrel_json ostrel_records ostrel_state ostrel_sys Boost::headers)

if(OSTREL_BUILD_TESTS)
  # The fault-injecting bucket wrapper for every storage test.
  ostrel_library(NAME ostrel_test_support_bucket
    SOURCES
      tests/support/fault_bucket.cpp
    DEPS ostrel_bucket)
  target_include_directories(ostrel_test_support_bucket PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  # A second process writing a directory bucket, for the cross-process tests.
  add_executable(bucket_helper "${CMAKE_SOURCE_DIR}/tests/bucket/bucket_helper.cpp")
  target_compile_options(bucket_helper PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(bucket_helper PRIVATE ostrel_bucket)

  ostrel_test(NAME file_bucket_test
    SOURCES
      tests/bucket/file_bucket_test.cpp
    DEPS ostrel_bucket ostrel_test_support
    LABELS unit tsan)
  target_compile_definitions(file_bucket_test PRIVATE BUCKET_HELPER="$<TARGET_FILE:bucket_helper>")
  add_dependencies(file_bucket_test bucket_helper)
endif()

if(OSTREL_BUILD_TESTS)
  ostrel_test(NAME bucket_store_test
    SOURCES
      tests/bucket/fault_bucket_test.cpp
      tests/bucket/snapshots_test.cpp
      tests/bucket/recovery_test.cpp
    DEPS ostrel_bucket ostrel_test_support_bucket
    LABELS unit tsan)
endif()

ostrel_bench(NAME bucket_bench
  SOURCES
    bench/bucket/bucket_bench.cpp
  DEPS ostrel_bucket ostrel_sys)

# The persistence records are compiled into the configuration library, which
# reads them from the environment.
if(OSTREL_BUILD_TESTS AND (NOT OSTREL_FRAGMENTS OR "config" IN_LIST OSTREL_FRAGMENTS))
  ostrel_test(NAME bucket_persistence_test
    SOURCES
      tests/bucket/persistence_test.cpp
    DEPS ostrel_config)
endif()
