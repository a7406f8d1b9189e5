# The process's one shutdown trigger: signals and the end of standard input.
ostrel_library(NAME ostrel_shutdown
  SOURCES
    src/shutdown.cpp
  DEPS ostrel_core Boost::headers Threads::Threads)
