# State snapshots with their TXF chains and attributions.
ostrel_library(NAME ostrel_state_log
  SOURCES
    src/state_log.cpp
  DEPS ostrel_storage ostrel_storage_paths ostrel_walship ostrel_payload ostrel_json ostrel_core
       nlohmann_json::nlohmann_json)

ostrel_test(NAME state_log_test
  SOURCES
    tests/state_log/state_log_test.cpp
  DEPS ostrel_state_log)
