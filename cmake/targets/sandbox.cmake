# Sandboxes: the provider interface with the records that cross it, and the
# validation of pinned container images.
ostrel_library(NAME ostrel_sandbox
  SOURCES
    src/sandbox/records.cpp
    src/sandbox/provider.cpp
    src/sandbox/validate_image.cpp
  DEPS ostrel_host_leases ostrel_actor ostrel_json ostrel_core Boost::headers)

ostrel_test(NAME sandbox_test
  SOURCES
    tests/sandbox/records_test.cpp
    tests/sandbox/provider_test.cpp
    tests/sandbox/validate_image_test.cpp
  DEPS ostrel_sandbox
  LABELS unit)
