# The spare pool: spares started ahead of demand and recorded in PostgreSQL,
# their claims and host bookkeeping, the sealed stored handle, the
# maintenance loop and its jobs (replenishment, creation, cleanup,
# retirement).
ostrel_library(NAME ostrel_sandbox_pool
  SOURCES
    src/sandbox/pool/cleanup.cpp
    src/sandbox/pool/handle_codec.cpp
    src/sandbox/pool/maintenance.cpp
    src/sandbox/pool/pool.cpp
    src/sandbox/pool/replenishment.cpp
  DEPS ostrel_sandbox ostrel_postgres ostrel_sys ostrel_crypto ostrel_json ostrel_async ostrel_core Boost::headers)

ostrel_test(NAME sandbox_pool_test
  SOURCES
    tests/sandbox/pool/cleanup_test.cpp
    tests/sandbox/pool/creation_test.cpp
    tests/sandbox/pool/fake_provider_test.cpp
    tests/sandbox/pool/handle_codec_test.cpp
    tests/sandbox/pool/maintenance_test.cpp
    tests/sandbox/pool/pool_test.cpp
    tests/sandbox/pool/replenishment_test.cpp
  DEPS ostrel_sandbox_pool ostrel_test_support_sandbox ostrel_test_support_postgres ostrel_test_support
  LABELS unit tsan)

# Asio's headers use std::atomic_thread_fence, which ThreadSanitizer does not
# model (-Wtsan); the pool's tasks synchronise through the async primitives.
if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(ostrel_sandbox_pool PRIVATE -Wno-tsan)
  if(TARGET sandbox_pool_test)
    target_compile_options(sandbox_pool_test PRIVATE -Wno-tsan)
  endif()
endif()
