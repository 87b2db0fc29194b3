# Run after a test executable links (cmake -P): lists its tests with the file that defines each
# and writes the CTest file that adds them. One CTest test runs one GoogleTest suite in one
# process: a sanitizer process costs about a third of a CPU second to start and end, more than
# most tests take. The label comes from the defining file's name: "concurrency" for
# *_concurrency_test.cpp, "long" for *_long_test.cpp, none otherwise. A suite with tests in
# files of different labels runs as one CTest test per label: the labelled part keeps the
# suite's name (so the sanitizer tree and the ThreadSanitizer or long tree name it alike), the
# rest is "Suite:plain". PER_TEST=ON gives one CTest test per GoogleTest test (Suite.Test).
# Parameterised cases keep their generated names (Prefix/Suite.Test/0), without the printed
# parameter. Disabled tests become CTest tests of their own, marked disabled.
# COST_FILE lines "name seconds" (measured in the sanitizer tree) give ctest the cost it sorts by
# on a first run, so a two-core run starts the long suites first instead of ending on one.
# Inputs: EXECUTABLE, WORKING_DIRECTORY, CTEST_FILE, TIMEOUT (seconds), PER_TEST, COST_FILE.
cmake_minimum_required(VERSION 3.25)

set(listing "${CTEST_FILE}.json")
file(REMOVE "${listing}")
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT ${TIMEOUT}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS "${listing}")
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${status}):\n${output}")
endif()
file(READ "${listing}" json)

set(costs "")
if(COST_FILE AND EXISTS "${COST_FILE}")
  file(STRINGS "${COST_FILE}" costs REGEX "^[^#]")
endif()
# cost_of(NAME OUT): the measured seconds of NAME, or nothing.
function(cost_of name out)
  set(found "")
  foreach(line IN LISTS costs)
    string(FIND "${line}" " " space REVERSE)
    string(SUBSTRING "${line}" 0 ${space} key)
    if(key STREQUAL name)
      math(EXPR start "${space} + 1")
      string(SUBSTRING "${line}" ${start} -1 found)
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# add_ctest(NAME FILTER FILE [DISABLED]): the CTest lines of one test.
set(script "")
macro(add_ctest name filter file)
  set(labels "")
  if("${file}" MATCHES "_concurrency_test\\.cpp$")
    set(labels " LABELS concurrency")
  elseif("${file}" MATCHES "_long_test\\.cpp$")
    set(labels " LABELS long")
  endif()
  set(extra "")
  set(skip "")
  if("${ARGN}" STREQUAL "DISABLED")
    set(extra " --gtest_also_run_disabled_tests")
  endif()
  # A skip message marks a test skipped even when it failed, so only a run of one test reads it.
  if(PER_TEST OR "${ARGN}" STREQUAL "DISABLED")
    set(skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  cost_of("${name}" cost)
  if(cost)
    set(cost " COST ${cost}")
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==]${extra})\n"
    "set_tests_properties([==[${name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]${skip}${labels}${cost})\n")
  if("${ARGN}" STREQUAL "DISABLED")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endmacro()

string(JSON suite_count LENGTH "${json}" testsuites)
math(EXPR last_suite "${suite_count} - 1")
# A suite lists at least one test; an executable may list none.
if(suite_count EQUAL 0)
  set(suites "")
else()
  set(suites RANGE ${last_suite})
endif()
foreach(s ${suites})
  string(JSON suite GET "${json}" testsuites ${s} name)
  string(JSON test_count LENGTH "${json}" testsuites ${s} testsuite)
  math(EXPR last_test "${test_count} - 1")
  # The suite's enabled tests by the label of their file (tests_plain, tests_concurrency,
  # tests_long): the sanitizer tree and a labelled tree then name a labelled part alike.
  set(tests_plain "")
  set(tests_concurrency "")
  set(tests_long "")
  set(file_plain "")
  set(file_concurrency "")
  set(file_long "")
  foreach(t RANGE ${last_test})
    string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
    string(JSON file GET "${json}" testsuites ${s} testsuite ${t} file)
    set(name "${suite}.${test}")
    if(suite MATCHES "(^|/)DISABLED_" OR test MATCHES "^DISABLED_")
      add_ctest("${name}" "${name}" "${file}" DISABLED)
    elseif(PER_TEST)
      add_ctest("${name}" "${name}" "${file}")
    else()
      set(kind plain)
      if(file MATCHES "_concurrency_test\\.cpp$")
        set(kind concurrency)
      elseif(file MATCHES "_long_test\\.cpp$")
        set(kind long)
      endif()
      list(APPEND tests_${kind} "${name}")
      set(file_${kind} "${file}")
    endif()
  endforeach()
  if(tests_concurrency AND tests_long)
    message(FATAL_ERROR "${EXECUTABLE}: suite ${suite} has tests in a concurrency file and in a "
                        "long file, which run in different trees; give them distinct suite names")
  endif()
  set(parts 0)
  foreach(kind plain concurrency long)
    if(tests_${kind})
      math(EXPR parts "${parts} + 1")
    endif()
  endforeach()
  foreach(kind plain concurrency long)
    if(NOT tests_${kind})
      continue()
    endif()
    if(parts EQUAL 1)
      # The whole suite; gtest runs no disabled test without being asked to.
      add_ctest("${suite}" "${suite}.*" "${file_${kind}}")
    else()
      # Part of a suite: the labelled part keeps the suite's name in every tree.
      set(part_name "${suite}")
      if(kind STREQUAL "plain")
        set(part_name "${suite}:plain")
      endif()
      string(REPLACE ";" ":" filter "${tests_${kind}}")
      add_ctest("${part_name}" "${filter}" "${file_${kind}}")
    endif()
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
file(REMOVE "${listing}")
