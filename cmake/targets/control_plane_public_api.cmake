# The public API's handlers that need the command service: actor target
# resolution and find-actor.
ostrel_library(NAME ostrel_control_plane_public_api
  SOURCES
    src/control_plane/public_api/resolution.cpp
    src/control_plane/public_api/grants.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane ostrel_placement ostrel_host_leases ostrel_auth ostrel_http
       ostrel_json ostrel_async ostrel_actor ostrel_core Boost::headers nlohmann_json::nlohmann_json)
