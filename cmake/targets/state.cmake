# State records and the capture of actor databases: object names, snapshot
# references and streams, state snapshots, TXF file records, the actor
# database capture, field reading and the compaction service.
ostrel_library(NAME ostrel_state
  SOURCES
    src/storage_paths.cpp
    src/storage/digest.cpp
    src/storage/names.cpp
    src/storage/stream.cpp
    src/state_log.cpp
    src/walship/storage.cpp
    src/walship/compaction.cpp
  DEPS ostrel_walship pelto_txf ostrel_records ostrel_json ostrel_async OpenSSL::Crypto SQLite::SQLite3
       nlohmann_json::nlohmann_json)

ostrel_test(NAME state_records_test
  SOURCES
    tests/storage/names_test.cpp
    tests/state/state_log_test.cpp
  DEPS ostrel_state)

ostrel_test(NAME state_capture_test
  SOURCES
    tests/state/capture_test.cpp
    tests/state/fields_test.cpp
    tests/state/compaction_test.cpp
  DEPS ostrel_state SQLite::SQLite3
  LABELS unit tsan)
