# The process entry and the executable (its entry file under src/bin).
ostrel_library(NAME ostrel_main
  SOURCES
    src/main.cpp
  DEPS ostrel_roles ostrel_control_plane_local ostrel_control_plane ostrel_shutdown ostrel_core CLI11::CLI11 Boost::headers Threads::Threads)

add_executable(ostrel "${CMAKE_SOURCE_DIR}/src/bin/ostrel.cpp")
target_compile_options(ostrel PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel PRIVATE ostrel_main)

ostrel_test(NAME main_test
  SOURCES
    tests/main/cli_test.cpp
    tests/main/process_test.cpp
  DEPS ostrel_main ostrel_test_support)

# `ostrel dev` as a child process over a fixture project, and recovering
# from a killed run, a killed host and a full disk.
ostrel_test(NAME dev_process_test
  SOURCES
    tests/main/dev_process_test.cpp
    tests/main/dev_recovery_test.cpp
  DEPS ostrel_test_support_http ostrel_test_support)

# A probe that waits on the shutdown trigger, for the signal tests.
if(OSTREL_BUILD_TESTS)
  add_executable(shutdown_probe "${CMAKE_SOURCE_DIR}/tests/main/shutdown_probe.cpp")
  target_link_libraries(shutdown_probe PRIVATE ostrel_shutdown)
  add_dependencies(main_test shutdown_probe ostrel)
  add_dependencies(dev_process_test ostrel)
  ostrel_test_programs(main_test dev_process_test)
endif()

# The README's main job, `scripts/dev` on a copy of the example project, with
# the binary of this build (OSTREL_BINARY) instead of a release build.
ostrel_test(NAME dev_example_test
  SOURCES
    tests/main/dev_example_test.cpp
  DEPS ostrel_test_support ostrel_test_support_http)

if(OSTREL_BUILD_TESTS)
  add_dependencies(dev_example_test ostrel)
  ostrel_test_programs(main_test dev_example_test)
endif()

# `ostrel dev` over the fixture project of failing actors
# (tests/main/fixtures/faults): retries of one request, failures in the log,
# hung calls.
ostrel_test(NAME dev_faults_test
  SOURCES
    tests/main/dev_faults_test.cpp
  DEPS ostrel_test_support ostrel_test_support_http)

if(OSTREL_BUILD_TESTS)
  add_dependencies(dev_faults_test ostrel)
  ostrel_test_programs(main_test dev_faults_test)
endif()
