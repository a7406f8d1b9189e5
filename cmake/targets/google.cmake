# Google credentials: service-account and metadata-server tokens.
ostrel_library(NAME ostrel_google
  SOURCES
    src/google/credentials.cpp
  DEPS ostrel_http ostrel_json ostrel_async nlohmann_json::nlohmann_json OpenSSL::Crypto)

ostrel_test(NAME google_test
  SOURCES tests/google/credentials_test.cpp
  DEPS ostrel_google ostrel_test_support_gcs
  LABELS unit)
