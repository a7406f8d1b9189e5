# The SDK stand-in executors and build modules (sdk/python, sdk/js) and the
# example project built with them (examples/counter-chat), tested
# against a fake host that plays the host's side of the executor protocol over
# a real Unix socket. A test exits 77 (skipped) when all its cases need bun and
# bun is not installed.
find_program(OSTREL_SDK_PYTHON3 NAMES python3 REQUIRED)

foreach(suite IN ITEMS python_executor js_executor build example)
  add_test(NAME sdk_${suite}
    COMMAND ${OSTREL_SDK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/sdk/harness.py test_${suite}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/sdk)
  set_tests_properties(sdk_${suite} PROPERTIES
    LABELS unit
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()
