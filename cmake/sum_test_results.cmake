# cmake -DRESULTS_DIR=<folder> -P sum_test_results.cmake
#
# Prints GoogleTest's own counts summed over the JSON reports that the test processes of a run wrote
# into RESULTS_DIR (<program>.<n>.json, see write_test_groups.cmake): CTest counts a group of tests as
# one, and a group passes with a skipped test in it. Then names each skipped test, with its program
# and the skip's message. A process that wrote no report (it crashed, hung or ended early: CTest says
# so) counts for nothing here.

file(GLOB reports "${RESULTS_DIR}/*.json")
set(processes 0)
set(total 0)
set(failed 0)
set(disabled 0)
set(skipped 0)
set(skips "")
set(unreadable "")
foreach(report IN LISTS reports)
  file(READ "${report}" json)
  string(JSON tests ERROR_VARIABLE error GET "${json}" tests)
  if(NOT error STREQUAL "NOTFOUND")
    # A process ended while it wrote its report.
    string(APPEND unreadable "\n  ${report}")
    continue()
  endif()
  math(EXPR processes "${processes} + 1")
  string(JSON failures GET "${json}" failures)
  string(JSON off GET "${json}" disabled)
  math(EXPR total "${total} + ${tests}")
  math(EXPR failed "${failed} + ${failures}")
  math(EXPR disabled "${disabled} + ${off}")
  # Only a report with a skip is read test by test.
  string(FIND "${json}" "\"result\": \"SKIPPED\"" any_skip)
  if(any_skip EQUAL -1)
    continue()
  endif()
  get_filename_component(program "${report}" NAME_WE)
  string(JSON suites LENGTH "${json}" testsuites)
  math(EXPR last_suite "${suites} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON cases LENGTH "${json}" testsuites ${s} testsuite)
    if(cases EQUAL 0)
      continue()
    endif()
    math(EXPR last_case "${cases} - 1")
    foreach(c RANGE ${last_case})
      string(JSON outcome GET "${json}" testsuites ${s} testsuite ${c} result)
      # A test that failed and then skipped is a failure, as GoogleTest counts it (its "failures" is
      # found: the error is then "NOTFOUND").
      string(JSON failures ERROR_VARIABLE no_failures GET "${json}" testsuites ${s} testsuite ${c} failures)
      if(NOT outcome STREQUAL "SKIPPED" OR no_failures STREQUAL "NOTFOUND")
        continue()
      endif()
      math(EXPR skipped "${skipped} + 1")
      string(JSON suite GET "${json}" testsuites ${s} name)
      string(JSON name GET "${json}" testsuites ${s} testsuite ${c} name)
      string(JSON message ERROR_VARIABLE no_message GET "${json}" testsuites ${s} testsuite ${c} skip_message)
      string(APPEND skips "\n  ${suite}.${name}[${program}]")
      if(no_message STREQUAL "NOTFOUND" AND NOT message STREQUAL "")
        string(REPLACE "\n" " " message "${message}")
        string(APPEND skips ": ${message}")
      endif()
    endforeach()
  endforeach()
endforeach()

math(EXPR passed "${total} - ${failed} - ${disabled} - ${skipped}")
message("GoogleTest, over the ${processes} processes that wrote a report: ${total} tests, ${passed} passed, "
  "${failed} failed, ${skipped} skipped, ${disabled} disabled")
if(NOT skips STREQUAL "")
  message("Skipped:${skips}")
endif()
if(NOT unreadable STREQUAL "")
  message("Reports that could not be read:${unreadable}")
endif()
