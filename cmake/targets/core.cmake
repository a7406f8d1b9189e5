# Errors, logging, environment and its configuration readers, UTF-8 and
# SHA-256 helpers shared by every module.
ostrel_library(NAME ostrel_core
  SOURCES
    src/core/error.cpp
    src/core/log.cpp
    src/core/env.cpp
    src/core/env_config.cpp
    src/core/utf8.cpp
    src/core/sha256.cpp
    src/core/component.cpp
  DEPS spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json Boost::url Boost::headers OpenSSL::Crypto Threads::Threads)

ostrel_test(NAME core_test
  SOURCES
    tests/core/error_test.cpp
    tests/core/log_test.cpp
    tests/core/utf8_test.cpp
    tests/core/hex_test.cpp
    tests/core/env_config_test.cpp
  DEPS ostrel_core
  LABELS unit tsan)
