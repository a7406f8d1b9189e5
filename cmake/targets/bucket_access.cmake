# Storage access for hosts: the Security Token Service exchange, credential
# access boundaries, runtime access and the shared storage-token cache.
ostrel_library(NAME ostrel_bucket_access
  SOURCES
    src/bucket/access/token_source.cpp
    src/bucket/access/cache/shared_tokens.cpp
    src/bucket/access/boundary.cpp
    src/bucket/access/runtime_access.cpp
  DEPS ostrel_bucket ostrel_bucket_rapid ostrel_postgres ostrel_crypto ostrel_artifacts ostrel_storage_paths ostrel_actor ostrel_google ostrel_http
       ostrel_clock ostrel_sys ostrel_json ostrel_async ostrel_core OpenSSL::Crypto)

ostrel_test(NAME bucket_access_test
  SOURCES
    tests/bucket/gcs_token_exchange_test.cpp
    tests/bucket/gcs_shared_tokens_test.cpp
    tests/bucket/gcs_boundary_test.cpp
    tests/bucket/gcs_runtime_access_test.cpp
  DEPS ostrel_bucket_access ostrel_test_support_gcs ostrel_test_support_postgres
  LABELS unit)
