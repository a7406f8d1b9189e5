# Request traces: the record hosts send to the control plane, the stored
# event and its JSON forms.
ostrel_library(NAME ostrel_request_traces
  SOURCES
    src/request_traces/trace.cpp
  DEPS ostrel_request_tracking ostrel_actor ostrel_json ostrel_core nlohmann_json::nlohmann_json)
