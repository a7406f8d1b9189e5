# Helpers that every target fragment uses.
#
#   ostrel_library(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   ostrel_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   ostrel_bench(NAME <target> SOURCES <files...> [DEPS <targets...>])
#
# Paths are relative to the source root.

# -Wmismatched-new-delete misfires on Asio's coroutine frame allocator under
# g++ 12, and -Wmaybe-uninitialized on values moved through coroutine frames
# (variants, optionals), where it comes and goes with the optimiser's inlining.
set(OSTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete
    -Wno-maybe-uninitialized)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNINGS -Werror)
endif()

function(_ostrel_sources out)
  set(result)
  foreach(src IN LISTS ARGN)
    list(APPEND result "${CMAKE_SOURCE_DIR}/${src}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(ostrel_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  _ostrel_sources(srcs ${ARG_SOURCES})
  add_library(${ARG_NAME} STATIC ${srcs})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/lib")
  target_compile_options(${ARG_NAME} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

function(ostrel_test)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  _ostrel_sources(srcs ${ARG_SOURCES})
  add_executable(${ARG_NAME} ${srcs})
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(${ARG_NAME} PRIVATE ${OSTREL_WARNINGS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY OSTREL_TSAN_TESTS ${ARG_NAME})
  endif()
  # One label per test (a list does not survive test discovery): "tsan" marks
  # the tests that also run under ThreadSanitizer; the dev run takes them all.
  set(labels unit)
  if("tsan" IN_LIST ARG_LABELS)
    set(labels tsan)
  elseif(ARG_LABELS)
    list(GET ARG_LABELS 0 labels)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(ostrel_bench)
  if(NOT OSTREL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  _ostrel_sources(srcs ${ARG_SOURCES})
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
