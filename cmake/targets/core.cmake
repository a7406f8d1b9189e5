# Errors, logging, environment and UTF-8 helpers shared by every subsystem.
ostrel_library(NAME ostrel_core
  SOURCES
    src/core/error.cpp
    src/core/log.cpp
    src/core/env.cpp
    src/core/utf8.cpp
  DEPS spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

ostrel_test(NAME core_test
  SOURCES
    tests/core/error_test.cpp
    tests/core/log_test.cpp
    tests/core/utf8_test.cpp
  DEPS ostrel_core
  LABELS unit tsan)
