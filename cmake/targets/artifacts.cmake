# Code artifact manifests and their validation; fetching an artifact's
# files onto the host's disk through a reader of bucket objects.
ostrel_library(NAME ostrel_artifacts
  SOURCES
    src/artifacts/manifest.cpp
    src/artifacts/fetch.cpp
  DEPS ostrel_storage ostrel_payload ostrel_json ostrel_async ostrel_sys ostrel_core Boost::headers)

ostrel_test(NAME artifacts_test
  SOURCES
    tests/artifacts/manifest_test.cpp
  DEPS ostrel_artifacts)

# Fetching through the Cloud Storage reader from the loopback fake service.
ostrel_test(NAME artifacts_fetch_test
  SOURCES
    tests/artifacts/fetch_test.cpp
  DEPS ostrel_artifacts ostrel_bucket ostrel_test_support_gcs
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(artifacts_test artifacts_fetch_test)
endif()

# The fetch beside a raw download with SHA-256, both from the loopback fake
# server (compiled in: the bench preset builds no test fixtures).
ostrel_bench(NAME artifacts_bench
  SOURCES
    bench/artifacts/fetch_bench.cpp
    tests/support/fake_gcs.cpp
  DEPS ostrel_artifacts ostrel_bucket OpenSSL::SSL nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET artifacts_bench)
  target_include_directories(artifacts_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
