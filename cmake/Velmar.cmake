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

# Test executables that hold concurrency tests; the ThreadSanitizer tree builds only these.
# Likewise the executables with long accuracy runs, which the release tree builds.
if(VELMAR_BUILD_TESTS AND NOT TARGET velmar_concurrency_tests)
  add_custom_target(velmar_concurrency_tests)
  add_custom_target(velmar_long_tests)
endif()

# The test files (*_test.cpp) among `sources` that define a suite the gtest filter names, in
# `result`; the other sources are kept. Every file is kept when a suite name is a pattern or
# an instantiated one (a '*', '?' or '/'), or when no test file names a suite of the filter.
function(velmar_files_for_filter result filter)
  set(sources ${ARGN})
  string(REPLACE ":" ";" patterns "${filter}")
  set(suites "")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "^-" "" pattern "${pattern}")
    string(REGEX REPLACE "\\..*$" "" suite "${pattern}")
    if(suite MATCHES "[*?/]" OR suite STREQUAL "")
      set(${result} ${sources} PARENT_SCOPE)
      return()
    endif()
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  string(JOIN "|" alternatives ${suites})
  set(kept "")
  set(found FALSE)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "_test\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    # A suite added to the file later reconfigures the tree.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    if(text MATCHES "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*(${alternatives})[ \t\r\n]*,")
      list(APPEND kept ${source})
      set(found TRUE)
    endif()
  endforeach()
  if(found)
    set(${result} ${kept} PARENT_SCOPE)
  else()
    set(${result} ${sources} PARENT_SCOPE)
  endif()
endfunction()

# velmar_test(NAME a_test.cpp ... [CONCURRENCY gtest-filter] [LONG gtest-filter]
#             [LIBS extra...]): one GoogleTest executable per folder; an SDK folder's test passes
# LIBS velmar_sdk after its sources. The tests matched by the CONCURRENCY filter (e.g.
# "PoolTest.*:CacheTest.Concurrent*") carry the CTest label "concurrency", which the
# ThreadSanitizer tree runs. That tree (VELMAR_CONCURRENCY_TESTS_ONLY) compiles into each
# executable only the test files that define the filter's suites. The tests matched by the LONG
# filter and not by CONCURRENCY carry the label "long": accuracy runs over long sequences, which
# the sanitizer tree skips and an optimised tree (VELMAR_LONG_TESTS_ONLY, the same file
# selection) runs.
function(velmar_test name)
  if(NOT VELMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CONCURRENCY;LONG" "LIBS" ${ARGN})
  if(NOT ARG_UNPARSED_ARGUMENTS)
    return()
  endif()
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  if(VELMAR_CONCURRENCY_TESTS_ONLY AND ARG_CONCURRENCY)
    velmar_files_for_filter(sources "${ARG_CONCURRENCY}" ${sources})
  elseif(VELMAR_LONG_TESTS_ONLY AND ARG_LONG)
    velmar_files_for_filter(sources "${ARG_LONG}" ${sources})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE velmar velmar_photos GTest::gtest GTest::gmock
                                        GTest::gtest_main velmar_rendered_scene_test_support
                                        ${ARG_LIBS})
  # Parameterised tests name their cases with a generator; NO_PRETTY_VALUES keeps the printed
  # parameter out of the CTest name, which is then just the suite, test and case name.
  # The plain tests exclude both filters; a test matched by both is a concurrency test.
  set(special ${ARG_CONCURRENCY})
  if(ARG_LONG)
    list(APPEND special ${ARG_LONG})
  endif()
  string(JOIN ":" special ${special})
  if(special)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${special}")
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
  if(ARG_CONCURRENCY)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${ARG_CONCURRENCY}"
                         PROPERTIES LABELS concurrency)
    add_dependencies(velmar_concurrency_tests ${name})
  endif()
  if(ARG_LONG)
    set(long_filter "${ARG_LONG}")
    if(ARG_CONCURRENCY)
      set(long_filter "${ARG_LONG}-${ARG_CONCURRENCY}")
    endif()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${long_filter}"
                         PROPERTIES LABELS long)
    add_dependencies(velmar_long_tests ${name})
  endif()
endfunction()
