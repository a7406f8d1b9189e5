# Host lease and inventory records (socket inventories apart, so that the
# lease records need no socket records), and the lease registry interface.
ostrel_library(NAME ostrel_host_leases
  SOURCES
    src/host_leases/records.cpp
    src/host_leases/socket_inventory.cpp
  DEPS ostrel_actor ostrel_json ostrel_core)

ostrel_test(NAME host_leases_test
  SOURCES
    tests/host_leases/records_test.cpp
    tests/host_leases/registry_test.cpp
  DEPS ostrel_host_leases
  LABELS unit tsan)
