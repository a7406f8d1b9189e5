# The socket message event sink: the webhook that reports every browser
# message an actor's host handled (its HTTP client follows redirects without
# carrying the credential to another origin), the detached, capped deliveries
# and the committed-message log event.
ostrel_library(NAME ostrel_control_plane_event_sink
  SOURCES
    src/control_plane/event_sink/event_sink.cpp
  DEPS ostrel_http ostrel_actor ostrel_payload ostrel_json ostrel_sys ostrel_async ostrel_core Boost::headers Boost::url)

# Deliveries to a loopback webhook, on manual time; the command service's
# record_socket_message over its sink.
ostrel_test(NAME control_plane_event_sink_test
  SOURCES
    tests/control_plane/event_sink/event_sink_test.cpp
    tests/control_plane/event_sink/service_recording_test.cpp
  DEPS ostrel_control_plane_event_sink ostrel_control_plane_service ostrel_test_support
  LABELS unit tsan)

# Asio's headers use std::atomic_thread_fence, which ThreadSanitizer does not
# model (-Wtsan); the deliveries synchronise through atomics and the async
# primitives.
if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(ostrel_control_plane_event_sink PRIVATE -Wno-tsan)
  if(TARGET control_plane_event_sink_test)
    target_compile_options(control_plane_event_sink_test PRIVATE -Wno-tsan)
  endif()
endif()
