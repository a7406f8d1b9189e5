# System helpers: child processes (posix_spawn, pidfd exit wait, kill on
# drop), descriptors, durable file publication, SQLite connections, UUIDs.
ostrel_library(NAME ostrel_sys
  SOURCES
    src/sys/child.cpp
    src/sys/fd.cpp
    src/sys/fs.cpp
    src/sys/sqlite.cpp
    src/sys/uuid.cpp
  DEPS ostrel_async ostrel_core Boost::headers SQLite::SQLite3 Threads::Threads)

ostrel_test(NAME sys_test
  SOURCES
    tests/sys/child_test.cpp
    tests/sys/fd_test.cpp
    tests/sys/fs_test.cpp
    tests/sys/sqlite_test.cpp
  DEPS ostrel_sys ostrel_test_support)
