# Fixtures shared by the tests: child processes, fake servers.
if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_test_support
    SOURCES
      tests/support/subprocess.cpp
    DEPS ostrel_core)
  target_include_directories(ostrel_test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests")
endif()
