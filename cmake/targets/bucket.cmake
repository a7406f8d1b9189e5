# Buckets: the interface with generation compare-and-swap, the local
# directory bucket and the Cloud Storage bucket, the persistence settings,
# the snapshot store with its recovery chain walk over the state records, and
# the Cloud Storage reader of code artifacts.
ostrel_library(NAME ostrel_bucket
  SOURCES
    src/bucket/bucket.cpp
    src/bucket/file/file_bucket.cpp
    src/bucket/gcs.cpp
    src/bucket/gcs_clients.cpp
    src/bucket/persistence.cpp
    src/bucket/persistence_json.cpp
    src/bucket/snapshots/snapshot_store.cpp
    src/bucket/snapshots/latest.cpp
    src/bucket/recovery/recovery.cpp
    src/bucket/artifact_reader.cpp
  DEPS ostrel_state_log ostrel_artifacts ostrel_storage ostrel_walship ostrel_google ostrel_http ostrel_payload ostrel_json
       ostrel_async ostrel_sys ostrel_core Boost::headers OpenSSL::Crypto nlohmann_json::nlohmann_json)

ostrel_test(NAME bucket_test
  SOURCES
    tests/bucket/fault_bucket_test.cpp
    tests/bucket/snapshots_test.cpp
    tests/bucket/recovery_test.cpp
  DEPS ostrel_bucket ostrel_test_support_bucket
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  # A second process writing a directory bucket, for the cross-process tests.
  add_executable(bucket_helper "${CMAKE_SOURCE_DIR}/tests/bucket/bucket_helper.cpp")
  target_compile_options(bucket_helper PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(bucket_helper PRIVATE ostrel_bucket)
endif()

ostrel_test(NAME bucket_file_test
  SOURCES
    tests/bucket/file_bucket_test.cpp
  DEPS ostrel_bucket ostrel_test_support
  LABELS unit tsan)

ostrel_test(NAME bucket_gcs_test
  SOURCES tests/bucket/gcs_bucket_test.cpp
  DEPS ostrel_bucket ostrel_test_support_gcs
  LABELS unit)

ostrel_test(NAME bucket_persistence_test
  SOURCES
    tests/bucket/persistence_test.cpp
  DEPS ostrel_bucket)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(bucket_file_test PRIVATE BUCKET_HELPER="$<TARGET_FILE:bucket_helper>")
  add_dependencies(bucket_file_test bucket_helper)
  ostrel_test_programs(bucket_test bucket_file_test bucket_gcs_test bucket_persistence_test)
endif()

ostrel_bench(NAME bucket_bench
  SOURCES
    bench/bucket/bucket_bench.cpp
  DEPS ostrel_bucket ostrel_sys)
