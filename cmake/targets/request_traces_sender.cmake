# The host side of request tracing: the recorder of one request's trace and
# the sender that ships batches through the hosts' control-plane client.
# Links the trace record and the client, not the store.
ostrel_library(NAME ostrel_request_traces_sender
  SOURCES
    src/request_traces/sender/sender.cpp
  DEPS ostrel_request_traces_record ostrel_control_plane_client ostrel_request_tracking ostrel_actor ostrel_async
       ostrel_json ostrel_core Boost::headers nlohmann_json::nlohmann_json)

# On manual time, with a scripted control plane.
ostrel_test(NAME request_traces_sender_test
  SOURCES
    tests/request_traces/sender/sender_test.cpp
  DEPS ostrel_request_traces_sender
  LABELS unit tsan)
