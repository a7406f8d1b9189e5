# The browser tests (tests/browser/): Node's test runner drives Debian's
# headless chromium through playwright-core against `scripts/dev` on a copy
# of the example project. The launcher exits 77 (skipped, with the reason in
# the test's output) when chromium, playwright-core or bun is missing, and
# the test is registered as skipped when there is no node at all: a machine
# without them never reports it as passed. Screenshots of a failing test go
# to browser-failures/ in the build directory. `scripts/dev` runs this
# build's own binary (OSTREL_BINARY) instead of building a release one.
if(NOT OSTREL_BUILD_TESTS)
  return()
endif()

find_program(OSTREL_NODE NAMES node nodejs)
if(OSTREL_NODE)
  add_test(NAME browser_rooms
    COMMAND ${OSTREL_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/run.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
else()
  add_test(NAME browser_rooms
    COMMAND sh -c "echo 'browser tests not run: node is not installed (scripts/setup installs it)'; exit 77")
endif()
set_tests_properties(browser_rooms PROPERTIES
  LABELS unit
  TIMEOUT 1200
  SKIP_RETURN_CODE 77
  ENVIRONMENT "OSTREL_BROWSER_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-failures;OSTREL_BINARY=$<TARGET_FILE:ostrel>")
