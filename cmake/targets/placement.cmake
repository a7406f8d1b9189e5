# Placement interfaces: regions, zones and the hosts an actor may run on.
ostrel_library(NAME ostrel_placement
  SOURCES
    src/placement/placement.cpp
  DEPS ostrel_actor ostrel_host_leases ostrel_core)

ostrel_test(NAME placement_test
  SOURCES
    tests/placement/placement_test.cpp
  DEPS ostrel_placement ostrel_clock
  LABELS unit tsan)
