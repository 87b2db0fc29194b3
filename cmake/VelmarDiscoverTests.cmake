# Run after a test executable links (cmake -P): lists its tests with the file that defines each
# and writes the CTest file that adds them, one CTest test per GoogleTest test. The label comes
# from the defining file's name: "concurrency" for *_concurrency_test.cpp, "long" for
# *_long_test.cpp, none otherwise. Parameterised cases keep their generated names
# (Prefix/Suite.Test/0), without the printed parameter.
# Inputs: EXECUTABLE, WORKING_DIRECTORY, CTEST_FILE, TIMEOUT (seconds).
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

set(script "")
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
  foreach(t RANGE ${last_test})
    string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
    string(JSON file GET "${json}" testsuites ${s} testsuite ${t} file)
    set(name "${suite}.${test}")
    set(labels "")
    if(file MATCHES "_concurrency_test\\.cpp$")
      set(labels " LABELS concurrency")
    elseif(file MATCHES "_long_test\\.cpp$")
      set(labels " LABELS long")
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${name}]==]"
      " --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${name}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${labels})\n")
    if(suite MATCHES "(^|/)DISABLED_" OR test MATCHES "^DISABLED_")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
file(REMOVE "${listing}")
