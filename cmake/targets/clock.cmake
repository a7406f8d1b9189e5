# The wall clock with its manual source for tests.
ostrel_library(NAME ostrel_clock
  SOURCES
    src/clock.cpp
  DEPS ostrel_core)

ostrel_test(NAME clock_test
  SOURCES
    tests/clock/clock_test.cpp
  DEPS ostrel_clock)
