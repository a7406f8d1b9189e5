# The socket message event sink: the webhook that reports every browser
# message an actor's host handled (its HTTP client follows redirects without
# carrying the credential to another origin), the detached, capped deliveries
# and the committed-message log event.
ostrel_library(NAME ostrel_control_plane_event_sink
  SOURCES
    src/control_plane/event_sink/event_sink.cpp
  DEPS ostrel_http ostrel_actor ostrel_payload ostrel_json ostrel_sys ostrel_async ostrel_core Boost::headers Boost::url)

# Deliveries to a loopback webhook, on manual time.
ostrel_test(NAME control_plane_event_sink_test
  SOURCES
    tests/control_plane/event_sink/event_sink_test.cpp
  DEPS ostrel_control_plane_event_sink ostrel_test_support
  LABELS unit tsan)
