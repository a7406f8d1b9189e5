# PostgreSQL store: libpq on Asio, the pool, embedded migrations, change feed.
ostrel_library(NAME ostrel_postgres
  SOURCES
    src/postgres/types.cpp
    src/postgres/settings.cpp
    src/postgres/connection.cpp
    src/postgres/pool.cpp
    src/postgres/migrations.cpp
    src/postgres/schema.cpp
    src/postgres/database.cpp
    src/postgres/notifications/change_feed.cpp
  DEPS ostrel_core ostrel_async Boost::headers PostgreSQL::PostgreSQL OpenSSL::SSL OpenSSL::Crypto)

ostrel_test(NAME postgres_test
  SOURCES
    tests/postgres/database_test.cpp
    tests/postgres/pool_test.cpp
    tests/postgres/change_feed_test.cpp
    tests/postgres/schema_test.cpp
    tests/postgres/tls_test.cpp
  DEPS ostrel_postgres ostrel_test_support_postgres
  LABELS unit tsan)

# Asio's headers use std::atomic_thread_fence, which ThreadSanitizer does not
# model (-Wtsan); the pool and the feed synchronise through mutexes.
if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(ostrel_postgres PRIVATE -Wno-tsan)
  if(TARGET postgres_test)
    target_compile_options(postgres_test PRIVATE -Wno-tsan)
  endif()
endif()
