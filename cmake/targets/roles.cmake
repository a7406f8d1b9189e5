# Role dispatch: reads the chosen role's configuration and runs it.
ostrel_library(NAME ostrel_roles
  SOURCES
    src/roles.cpp
  DEPS ostrel_control_plane_process ostrel_control_plane ostrel_host ostrel_shutdown ostrel_core Boost::headers)
