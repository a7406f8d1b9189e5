# The replication registry of live actor databases and the restore driver,
# the capture of one actor database into TXF file records, field reading and
# the compaction service.
ostrel_library(NAME ostrel_walship
  SOURCES
    src/walship.cpp
    src/walship/storage.cpp
    src/walship/compaction.cpp
    src/walship/replica_index.cpp
  DEPS pelto_walship pelto_txf ostrel_clock ostrel_payload ostrel_async ostrel_json ostrel_sys ostrel_core OpenSSL::Crypto
       SQLite::SQLite3 nlohmann_json::nlohmann_json)

ostrel_test(NAME walship_test
  SOURCES
    tests/walship/walship_test.cpp
  DEPS ostrel_walship SQLite::SQLite3
  LABELS unit tsan)

ostrel_test(NAME walship_capture_test
  SOURCES
    tests/walship/capture_test.cpp
    tests/walship/fields_test.cpp
    tests/walship/compaction_test.cpp
    tests/walship/replica_index_test.cpp
  DEPS ostrel_walship SQLite::SQLite3
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(walship_test walship_capture_test)
endif()

# Commit plus sync beside raw commit, LZ4 and publish of the same work, by
# pages per commit and database size.
ostrel_bench(NAME walship_bench
  SOURCES bench/walship/walship_bench.cpp
  DEPS ostrel_walship PkgConfig::LZ4 SQLite::SQLite3)

# Durable commits per second of many actors on one runtime beside as many
# raw parallel publishers.
ostrel_bench(NAME walship_parallel_bench
  SOURCES bench/walship/parallel_bench.cpp
  DEPS ostrel_walship PkgConfig::LZ4 SQLite::SQLite3)
