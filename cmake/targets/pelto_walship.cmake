# The write-ahead-log capture library: replica file store, WAL reader,
# restore plans and the capture of one SQLite database.
ostrel_library(NAME pelto_walship
  SOURCES
    lib/pelto_walship/store.cpp
    lib/pelto_walship/wal.cpp
    lib/pelto_walship/replica.cpp
    lib/pelto_walship/database.cpp
  DEPS pelto_txf ostrel_sys SQLite::SQLite3)

ostrel_test(NAME pelto_walship_test
  SOURCES
    tests/pelto_walship/store_test.cpp
    tests/pelto_walship/wal_test.cpp
    tests/pelto_walship/replica_test.cpp
    tests/pelto_walship/database_test.cpp
  DEPS pelto_walship SQLite::SQLite3)
