# The append log ("rapid" persistence): record frames, flat object names,
# segment manifests, and the zonal object interfaces with the bound every
# network step runs under.
ostrel_library(NAME ostrel_bucket_rapid
  SOURCES
    src/bucket/rapid/frame.cpp
    src/bucket/rapid/names.cpp
    src/bucket/rapid/manifest.cpp
    src/bucket/rapid/zone.cpp
  DEPS ostrel_storage ostrel_storage_paths ostrel_actor ostrel_payload ostrel_json ostrel_async
       ostrel_sys ostrel_core)

ostrel_test(NAME bucket_rapid_test
  SOURCES
    tests/bucket/rapid/frame_test.cpp
    tests/bucket/rapid/names_test.cpp
    tests/bucket/rapid/manifest_test.cpp
    tests/bucket/rapid/zone_test.cpp
    tests/bucket/rapid/memory_zone_test.cpp
  DEPS ostrel_bucket_rapid ostrel_test_support_rapid
  LABELS unit tsan)

ostrel_bench(NAME bucket_rapid_bench
  SOURCES
    bench/bucket/rapid_frame_bench.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)
