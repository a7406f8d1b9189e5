# The SDK stand-in executors (sdk/python, sdk/js), tested against a fake host
# that plays the host's side of the executor protocol over a real Unix socket.
# The JavaScript test exits 77 (skipped) when bun is not installed.
find_program(OSTREL_SDK_PYTHON3 NAMES python3 REQUIRED)

foreach(runtime IN ITEMS python js)
  add_test(NAME sdk_${runtime}
    COMMAND ${OSTREL_SDK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/sdk/harness.py test_${runtime}_executor
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/sdk)
  set_tests_properties(sdk_${runtime} PROPERTIES
    LABELS unit
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()
