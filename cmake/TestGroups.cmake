# ambrel_add_test_groups(<target> TESTS_PER_PROCESS <n> LABELS <labels> TIMEOUT <seconds>
#                        [ALONE <regex>])
#
# Registers the GoogleTest tests of <target> with CTest the way gtest_discover_tests does in its
# PRE_TEST mode (listed when CTest starts, again whenever the program changed), but as groups of up to
# <n> tests (whole small suites together, or part of a large one), each group one process: see
# write_test_groups.cmake. The tests of a suite whose name matches ALONE keep a process each. Each test
# has a time limit watched by the tests' own main: TIMEOUT seconds at least, more for a group whose
# recorded cost (tests/test-costs.txt) is high and when more processes run beside it than there are cores
# (write_test_groups.cmake says how); every process writes GoogleTest's JSON report into
# AMBREL_TEST_RESULTS_DIR, which scripts/test clears before a run and sums after it.
set(AMBREL_TEST_GROUPS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/write_test_groups.cmake")
set(AMBREL_TEST_RESULTS_DIR "${CMAKE_BINARY_DIR}/test-results")
set(AMBREL_TEST_COSTS "${PROJECT_SOURCE_DIR}/tests/test-costs.txt")

function(ambrel_add_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TESTS_PER_PROCESS;LABELS;TIMEOUT;ALONE" "")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  set(executable "$<TARGET_FILE:${target}>")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS [==[${tests_file}]==]
   OR [==[${executable}]==] IS_NEWER_THAN [==[${tests_file}]==]
   OR [==[${AMBREL_TEST_GROUPS_SCRIPT}]==] IS_NEWER_THAN [==[${tests_file}]==]
   OR [==[${include_file}]==] IS_NEWER_THAN [==[${tests_file}]==]
   OR [==[${AMBREL_TEST_COSTS}]==] IS_NEWER_THAN [==[${tests_file}]==])
  block()
    set(EXECUTABLE [==[${executable}]==])
    set(TESTS_FILE [==[${tests_file}]==])
    set(TESTS_PER_PROCESS ${arg_TESTS_PER_PROCESS})
    set(LABELS [==[${arg_LABELS}]==])
    set(TIMEOUT ${arg_TIMEOUT})
    set(ALONE [==[${arg_ALONE}]==])
    set(RESULTS_DIR [==[${AMBREL_TEST_RESULTS_DIR}]==])
    set(COSTS [==[${AMBREL_TEST_COSTS}]==])
    set(DISCOVERY_TIMEOUT 120)
    include([==[${AMBREL_TEST_GROUPS_SCRIPT}]==])
  endblock()
endif()
include([==[${tests_file}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
