# The strict JSON reader, declarative record readers and writers, free-form
# values (also with numbers kept as written), HTTP body and query-string
# reading, and the strict streaming base64 codec.
ostrel_library(NAME ostrel_json
  SOURCES
    src/json/reader.cpp
    src/json/record.cpp
    src/json/writer.cpp
    src/json/value.cpp
    src/json/text.cpp
    src/json/exact_value.cpp
    src/json/http_body.cpp
    src/json/base64.cpp
  DEPS ostrel_core nlohmann_json::nlohmann_json)

ostrel_test(NAME json_test
  SOURCES
    tests/json/record_test.cpp
    tests/json/base64_test.cpp
    tests/json/reader_test.cpp
    tests/json/fuzz_test.cpp
    tests/json/exact_value_test.cpp
    tests/json/text_test.cpp
  DEPS ostrel_json)

ostrel_bench(NAME json_bench
  SOURCES bench/json/json_bench.cpp
  DEPS ostrel_json)
