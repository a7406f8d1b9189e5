# HTTPS client on Beast and OpenSSL.
ostrel_library(NAME ostrel_http_client
  SOURCES
    src/http/client.cpp
    src/http/tls.cpp
  DEPS ostrel_core ostrel_async ostrel_records Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Fake Google servers for the tests.
if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_test_support_gcs
    SOURCES
      tests/support/fake_gcs.cpp
    DEPS ostrel_core Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
  target_include_directories(ostrel_test_support_gcs PUBLIC "${CMAKE_SOURCE_DIR}/tests")
endif()

ostrel_test(NAME http_client_test
  SOURCES tests/http/client_test.cpp
  DEPS ostrel_http_client ostrel_test_support_gcs
  LABELS unit tsan)

# Google credentials and the Cloud Storage bucket.
ostrel_library(NAME ostrel_gcs
  SOURCES
    src/google/credentials.cpp
    src/bucket/gcs.cpp
    src/bucket/gcs_clients.cpp
  DEPS ostrel_http_client ostrel_bucket ostrel_json nlohmann_json::nlohmann_json OpenSSL::Crypto)

if(OSTREL_BUILD_TESTS)
  target_sources(ostrel_test_support_gcs PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/fake_google_auth.cpp")
endif()

ostrel_test(NAME google_credentials_test
  SOURCES tests/google/credentials_test.cpp
  DEPS ostrel_gcs ostrel_test_support_gcs
  LABELS unit)

ostrel_test(NAME gcs_bucket_test
  SOURCES tests/bucket/gcs_bucket_test.cpp
  DEPS ostrel_gcs ostrel_test_support_gcs
  LABELS unit)

# Security Token Service exchange and the shared storage-token cache.
ostrel_library(NAME ostrel_gcs_access
  SOURCES
    src/bucket/access/token_source.cpp
    src/bucket/access/cache/shared_tokens.cpp
    src/bucket/access/boundary.cpp
    src/bucket/access/runtime_access.cpp
  DEPS ostrel_gcs ostrel_postgres ostrel_sys ostrel_records ostrel_state ostrel_config)

ostrel_test(NAME gcs_access_test
  SOURCES
    tests/bucket/gcs_token_exchange_test.cpp
    tests/bucket/gcs_shared_tokens_test.cpp
    tests/bucket/gcs_boundary_test.cpp
    tests/bucket/gcs_runtime_access_test.cpp
  DEPS ostrel_gcs_access ostrel_test_support_gcs ostrel_test_support_postgres
  LABELS unit)
