# The replication registry of live actor databases and the restore driver.
ostrel_library(NAME ostrel_walship
  SOURCES
    src/walship/walship.cpp
  DEPS pelto_walship ostrel_async ostrel_records ostrel_sys)

ostrel_test(NAME walship_test
  SOURCES
    tests/walship/walship_test.cpp
  DEPS ostrel_walship SQLite::SQLite3
  LABELS unit tsan)

ostrel_bench(NAME walship_bench
  SOURCES bench/walship/walship_bench.cpp
  DEPS ostrel_walship)
