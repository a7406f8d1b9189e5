# The object-key layout of the bucket: actor segments, owner and snapshot
# directories.
ostrel_library(NAME ostrel_storage_paths
  SOURCES
    src/storage_paths.cpp
  DEPS ostrel_actor ostrel_json ostrel_core)
