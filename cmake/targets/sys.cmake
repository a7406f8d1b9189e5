# System helpers: child processes (posix_spawn, pidfd exit wait, kill on
# drop), durable file publication, UUIDs.
ostrel_library(NAME ostrel_sys
  SOURCES
    src/sys/child.cpp
    src/sys/fs.cpp
    src/sys/uuid.cpp
  DEPS ostrel_core Boost::headers Threads::Threads)

ostrel_test(NAME sys_test
  SOURCES
    tests/sys/child_test.cpp
    tests/sys/fs_test.cpp
  DEPS ostrel_sys)
