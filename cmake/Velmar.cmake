# Helpers that let each folder declare its sources and its test executable in a few lines.

# velmar_hidden_symbols(target...): the targets' objects keep their symbols to themselves; what
# an application may call is marked with the export macro (api/velmar_api_export.h). The shared
# libraries' version scripts make every other symbol local as well.
function(velmar_hidden_symbols)
  set_target_properties(${ARGN} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# velmar_sources(a.cpp b.cpp ...): adds the folder's sources to the engine library.
function(velmar_sources)
  foreach(source IN LISTS ARGN)
    target_sources(velmar PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
endfunction()

# velmar_sdk_sources(a.cpp b.cpp ...): adds an SDK folder's sources to the SDK library.
function(velmar_sdk_sources)
  foreach(source IN LISTS ARGN)
    target_sources(velmar_sdk PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
endfunction()

# The repository's photographs (data/photos): tests, benchmarks, tools and examples read them
# through the compile definition VELMAR_PHOTOS_DIR that this target carries.
set(VELMAR_PHOTOS_DIR "${PROJECT_SOURCE_DIR}/data/photos"
    CACHE PATH "Folder of the real photographs used by tests, benchmarks and tools")
if(NOT TARGET velmar_photos)
  add_library(velmar_photos INTERFACE)
  target_compile_definitions(velmar_photos INTERFACE VELMAR_PHOTOS_DIR="${VELMAR_PHOTOS_DIR}")
endif()

# The tree a test runs in follows from the name of the file that defines it:
#   <topic>_concurrency_test.cpp  tests that start a thread (std::thread, std::async, the
#                                 engine's pool, the SDK's camera, ...): label "concurrency".
#                                 They run in the sanitizer tree and again in the
#                                 ThreadSanitizer tree (VELMAR_CONCURRENCY_TESTS_ONLY), which
#                                 compiles only these files.
#   <topic>_long_test.cpp         long accuracy runs (hundreds of frames, minutes): label
#                                 "long". The sanitizer tree compiles them and skips them
#                                 (ctest -LE long); the optimised tree (VELMAR_LONG_TESTS_ONLY)
#                                 compiles and runs only these files.
#   any other *_test.cpp          no label; the sanitizer tree runs them.
# scripts/check_test_trees.sh checks that a file starting a thread carries the concurrency name
# and that the trees together run every test.
if(VELMAR_BUILD_TESTS AND NOT TARGET velmar_concurrency_tests)
  add_custom_target(velmar_concurrency_tests)
  add_custom_target(velmar_long_tests)
  # One precompiled header for every test executable of the tree: GoogleTest, TooN, Eigen and
  # the standard headers the tests pull take about 3 of a test file's 10-35 CPU seconds under
  # the sanitizers. GCC refuses a header built with other code-generation flags (-Winvalid-pch
  # warns), so it is built with the test executables' own flags.
  if(VELMAR_TEST_PCH)
    add_library(velmar_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_precompiled_headers.cpp)
    # Compiled as the executables are (-fPIE), not as a library's objects (-fPIC).
    set_target_properties(velmar_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(velmar_test_pch PRIVATE -fPIE)
    target_link_libraries(velmar_test_pch PRIVATE velmar velmar_photos GTest::gtest GTest::gmock)
    target_precompile_headers(velmar_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <TooN/TooN.h> <TooN/se3.h> <Eigen/Core> <Eigen/Geometry>
      <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <functional> <limits> <memory>
      <optional> <random> <stdexcept> <string> <vector>)
    if(VELMAR_PCH_COMPILER_LAUNCHER)
      set_target_properties(velmar_test_pch PROPERTIES
                            CXX_COMPILER_LAUNCHER "${VELMAR_PCH_COMPILER_LAUNCHER}")
    endif()
  endif()
endif()
if(VELMAR_CONCURRENCY_TESTS_ONLY AND VELMAR_LONG_TESTS_ONLY)
  message(FATAL_ERROR "VELMAR_CONCURRENCY_TESTS_ONLY and VELMAR_LONG_TESTS_ONLY need separate trees")
endif()
set(VELMAR_DISCOVER_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VelmarDiscoverTests.cmake")
# Measured seconds of the slow suites, so ctest starts them first on a run without cost data.
set(VELMAR_TEST_COSTS "${CMAKE_CURRENT_LIST_DIR}/test_costs.txt")

# velmar_test(NAME a_test.cpp b_concurrency_test.cpp c_long_test.cpp ... [LIBS extra...]): one
# GoogleTest executable per folder; an SDK folder's test passes LIBS velmar_sdk after its
# sources. Sources not named *_test.cpp (helpers) go into the executable in every tree. After
# each link the executable lists its tests once; each suite (or, with VELMAR_CTEST_PER_TEST,
# each test) becomes a CTest test labelled by its file (cmake/VelmarDiscoverTests.cmake).
function(velmar_test name)
  if(NOT VELMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CONCURRENCY;LONG" "LIBS" ${ARGN})
  if(DEFINED ARG_CONCURRENCY OR DEFINED ARG_LONG OR "CONCURRENCY" IN_LIST ARG_KEYWORDS_MISSING_VALUES
     OR "LONG" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "velmar_test(${name}): CONCURRENCY and LONG filters are gone; put tests "
                        "that start a thread in <topic>_concurrency_test.cpp and long accuracy "
                        "runs in <topic>_long_test.cpp (see cmake/Velmar.cmake)")
  endif()
  set(tests "")
  set(support "")
  foreach(source IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(source MATCHES "_test\\.cpp$")
      list(APPEND tests ${source})
    else()
      list(APPEND support ${source})
    endif()
  endforeach()
  if(VELMAR_CONCURRENCY_TESTS_ONLY)
    list(FILTER tests INCLUDE REGEX "_concurrency_test\\.cpp$")
  elseif(VELMAR_LONG_TESTS_ONLY)
    list(FILTER tests INCLUDE REGEX "_long_test\\.cpp$")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests} ${support})
  if(VELMAR_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM velmar_test_pch)
    if(VELMAR_PCH_COMPILER_LAUNCHER)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${VELMAR_PCH_COMPILER_LAUNCHER}")
    endif()
  endif()
  target_link_libraries(${name} PRIVATE velmar velmar_photos GTest::gtest GTest::gmock
                                        GTest::gtest_main velmar_rendered_scene_test_support
                                        ${ARG_LIBS})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=$<TARGET_FILE:${name}>"
            -D "WORKING_DIRECTORY=${CMAKE_CURRENT_SOURCE_DIR}" -D "CTEST_FILE=${ctest_file}"
            -D "TIMEOUT=60" -D "PER_TEST=${VELMAR_CTEST_PER_TEST}"
            -D "COST_FILE=${VELMAR_TEST_COSTS}" -P "${VELMAR_DISCOVER_TESTS_SCRIPT}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  if(VELMAR_CONCURRENCY_TESTS_ONLY)
    add_dependencies(velmar_concurrency_tests ${name})
  elseif(VELMAR_LONG_TESTS_ONLY)
    add_dependencies(velmar_long_tests ${name})
  endif()
endfunction()
