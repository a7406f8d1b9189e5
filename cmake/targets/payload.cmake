# Payload spools: bytes written once, in memory or spilled to a file, and
# shared read-only.
ostrel_library(NAME ostrel_payload
  SOURCES
    src/payload/spool.cpp
  DEPS ostrel_core ostrel_async ostrel_json nlohmann_json::nlohmann_json)

ostrel_test(NAME payload_test
  SOURCES
    tests/payload/spool_test.cpp
  DEPS ostrel_payload)
