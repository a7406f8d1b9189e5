# Snapshot positions, acknowledged heads and write plans: the rules that order
# an actor's snapshots and plan the next write.
ostrel_library(NAME ostrel_state_transport
  SOURCES
    src/state_transport.cpp
  DEPS ostrel_bucket ostrel_state_log ostrel_storage ostrel_payload ostrel_core)
