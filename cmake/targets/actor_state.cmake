# The storage key of an actor's state.
ostrel_library(NAME ostrel_actor_state
  SOURCES
    src/actor_state/storage_key.cpp
  DEPS ostrel_core)
