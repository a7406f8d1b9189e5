# Sandboxes: the validation of pinned container images.
ostrel_library(NAME ostrel_sandbox
  SOURCES
    src/sandbox/gke/validate_image.cpp
  DEPS ostrel_core)
