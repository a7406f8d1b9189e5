# Object names, snapshot references and state streams, bucket-name checks.
ostrel_library(NAME ostrel_storage
  SOURCES
    src/storage/digest.cpp
    src/storage/names.cpp
    src/storage/stream.cpp
    src/storage/validate.cpp
  DEPS ostrel_storage_paths ostrel_actor ostrel_payload ostrel_json ostrel_core)

ostrel_test(NAME storage_test
  SOURCES
    tests/storage/names_test.cpp
  DEPS ostrel_storage)
