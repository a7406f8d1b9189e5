# Development mode's SQLite record of its local actor hosts, apart from the
# sandbox records so that what needs only those does not link SQLite.
ostrel_library(NAME ostrel_sandbox_local_store
  SOURCES
    src/sandbox/local_store/store.cpp
  DEPS ostrel_sandbox ostrel_host_leases ostrel_actor ostrel_async ostrel_sys ostrel_core SQLite::SQLite3)

ostrel_test(NAME sandbox_local_store_test
  SOURCES
    tests/sandbox/local_store/store_test.cpp
  DEPS ostrel_sandbox_local_store
  LABELS unit tsan)
