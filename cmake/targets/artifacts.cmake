# Code artifact manifests and their validation.
ostrel_library(NAME ostrel_artifacts
  SOURCES
    src/artifacts/manifest.cpp
  DEPS ostrel_storage ostrel_json ostrel_core)

ostrel_test(NAME artifacts_test
  SOURCES
    tests/artifacts/manifest_test.cpp
  DEPS ostrel_artifacts)
