# The request trace record that hosts send and the control plane stores: the
# trace, the stored event and record, their validation and JSON forms. A
# module of its own, so that hosts send traces without linking the store.
ostrel_library(NAME ostrel_request_traces_record
  SOURCES
    src/request_traces/record/trace.cpp
  DEPS ostrel_request_tracking ostrel_actor ostrel_json ostrel_core nlohmann_json::nlohmann_json)
