# Helpers that every target fragment uses.
#
#   ostrel_library(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   ostrel_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   ostrel_bench(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   ostrel_test_programs(<module>_test <the module's other test programs...>)
#
# Paths are relative to the source root.
#
# Build time: Asio and Beast are compiled once, in ostrel_boost_impl, instead
# of inline in every unit that includes them, and each test executable and
# each library compiles its files in a few unity units (OSTREL_UNITY_BATCH and
# OSTREL_LIBRARY_UNITY_BATCH files each), so the headers, gtest's machinery and
# the templates they share are compiled once per batch. Two files of one
# target therefore must not define the same name at file scope, anonymous
# namespaces included: in a test, nest a namespace named after the file inside
# the anonymous one; in a library, give the helper a name of its own. (A
# precompiled header of the heavy headers was measured and left out: loading
# it cost as much as it saved.) Heavy template code that many units would
# instantiate lives behind a small non-template interface in one unit:
# nlohmann's parser and serializer behind json/text.hpp (use parse_value and
# dump_value, not nlohmann::json::parse or .dump()), and Beast's WebSocket and
# HTTP client operations over one type-erased stream (http/transport.hpp).
#
# A module is one folder and one static library, ostrel_<folder path joined
# with _> (ostrel_actor_executor_connection), declared in its fragment
# cmake/targets/<that name>.cmake with its direct dependencies; a fragment
# uses only its own variables and names other modules only as targets. Its
# tests are <module>_test. scripts/check-includes (run by scripts/test before
# it builds) fails on an include the target's dependencies do not cover, on a
# circle of targets or units, and on a folder compiled into two targets.
#
# The dev preset compiles at -O0 with UndefinedBehaviorSanitizer's
# arithmetic, shift, bounds, enum, bool, return and cast checks but not its
# alignment, null, object-size and pointer-overflow checks: those instrument
# every member access of the template-heavy code and cost about 40% of the
# compile time, while AddressSanitizer already stops at a bad address. -O0
# compiles the tree in about a sixth less CPU than -Og; a few CPU-bound tests
# run two to four times as long, but the suite, which mostly waits on
# processes, sockets and PostgreSQL, takes about 5% longer. The tsan preset
# compiles at -Og.

# -Wmismatched-new-delete misfires on Asio's coroutine frame allocator under
# g++ 12, and -Wmaybe-uninitialized on values moved through coroutine frames
# (variants, optionals), where it comes and goes with the optimiser's inlining.
set(OSTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete
    -Wno-maybe-uninitialized)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNINGS -Werror)
endif()

set(OSTREL_UNITY_BATCH 8 CACHE STRING "Test files per unity unit (0: one unit per test executable, 1: no unity build)")
set(OSTREL_LIBRARY_UNITY_BATCH 8 CACHE STRING "Source files per unity unit of a library (0: one unit per library, 1: no unity build)")

# Compiles a target's sources as unity units of `batch` files each.
function(_ostrel_unity target batch)
  if(batch EQUAL 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # In a unity unit every source file is an included file, so g++ takes the
  # types in its anonymous namespace for a header's and warns on each
  # template of ours that holds one.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

set(OSTREL_GENERATED "${CMAKE_BINARY_DIR}/generated")

# Asio's and Beast's out-of-line code, compiled once. Every target that can
# include their headers links this (the definitions are part of its interface).
file(CONFIGURE OUTPUT "${OSTREL_GENERATED}/boost_asio.cpp"
  CONTENT "#include <boost/asio/impl/src.hpp>\n")
file(CONFIGURE OUTPUT "${OSTREL_GENERATED}/boost_asio_ssl.cpp"
  CONTENT "#include <boost/asio/ssl/impl/src.hpp>\n")
file(CONFIGURE OUTPUT "${OSTREL_GENERATED}/boost_beast.cpp"
  CONTENT "#include <boost/beast/src.hpp>\n")
add_library(ostrel_boost_impl STATIC
  "${OSTREL_GENERATED}/boost_asio.cpp"
  "${OSTREL_GENERATED}/boost_asio_ssl.cpp"
  "${OSTREL_GENERATED}/boost_beast.cpp")
target_compile_definitions(ostrel_boost_impl PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(ostrel_boost_impl PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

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
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} ostrel_boost_impl)
  _ostrel_unity(${ARG_NAME} ${OSTREL_LIBRARY_UNITY_BATCH})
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
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} ostrel_boost_impl GTest::gtest GTest::gmock
    GTest::gtest_main)
  _ostrel_unity(${ARG_NAME} ${OSTREL_UNITY_BATCH})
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

# `<module>_test` also builds the module's other test programs, so
# `--target <module>_test` builds all of a module's tests. The ThreadSanitizer
# build turns that off (OSTREL_TEST_PROGRAM_GROUPS): its `tsan_tests` target
# then compiles only the programs labelled "tsan".
option(OSTREL_TEST_PROGRAM_GROUPS "<module>_test also builds the module's other test programs" ON)
function(ostrel_test_programs main)
  if(OSTREL_BUILD_TESTS AND OSTREL_TEST_PROGRAM_GROUPS)
    add_dependencies(${main} ${ARGN})
  endif()
endfunction()

function(ostrel_bench)
  if(NOT OSTREL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  _ostrel_sources(srcs ${ARG_SOURCES})
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} ostrel_boost_impl)
  # Shared bench headers (raw baselines) are included from bench/.
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_SOURCE_DIR}/bench")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
