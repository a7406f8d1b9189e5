# Request tracking: the phases and outcome of one request and its observers.
ostrel_library(NAME ostrel_request_tracking
  SOURCES
    src/request_tracking/tracker.cpp
  DEPS ostrel_async ostrel_json ostrel_core)

ostrel_test(NAME request_tracking_test
  SOURCES
    tests/request_tracking/tracker_test.cpp
  DEPS ostrel_request_tracking
  LABELS unit tsan)
