# Included by CTest before it reads a test program's tests: lists the program's GoogleTest tests
# and writes one CTest test per group of them, at most TESTS_PER_PROCESS tests (whole small suites
# together, or part of a large one), run in one process with --gtest_filter naming each test.
#
# Each process runs under the watch of the tests' own main (tests/support/main/test_main.cpp): every
# test has a time limit (--ambrel_time_limit), and the process fails unless it ran exactly the tests
# its filter names (--ambrel_exact_filter). It writes GoogleTest's JSON report into RESULTS_DIR, as
# <program>.<n>.json. The group's CTest time-out, the limit once for each of its tests and once more for
# the process's start and end, is only a backstop.
#
# The limit guards against a hang and never measures speed: each test of a group has COST_FACTOR times
# the group's recorded cost in COSTS (CTest's cost data: "<name> <runs> <seconds>" a line, the costs a
# run on a quiet machine recorded), scaled by how many processes run beside it for each core
# (AMBREL_TEST_LOAD in the environment CTest includes the groups in: a percentage, 100 for one process
# a core, which scripts/test sets; 100 when unset), and TIMEOUT seconds at least. The scale is read each
# time CTest starts, the costs when the groups are written. A process that succeeded and whose every test
# skipped ends with the status SKIP_CODE, which CTest shows as skipped; a failure in any part of the
# process (a suite's set-up or tear-down, the leak check at exit) keeps its own status, so no failure
# reads as a skip. A skip beside tests that ran shows in the reports.
#
# Disabled tests ride along in the filter of a group (they never run, and GoogleTest counts them); a
# group that holds nothing else shows as skipped.
#
# Neither the listing nor a group's run depends on the environment CTest runs in: the listing names
# every test (an explicit filter, none of GoogleTest's variables that narrow it), and each group runs
# without the variables that would change which of its tests run or how (GTEST_VARIABLES).
#
# A name that a CMake list or a GoogleTest filter would change ([ ] ; # : * ? -, a backslash or white
# space) cannot be carried: the listing fails, naming each such test.
#
# The tests' main ends a complete listing with a line of its own (--ambrel_mark_listing_end): a listing
# without it fails, naming the program, for a program that ended before its main listed its tests (a
# static initialiser that calls _exit(0)) would otherwise register no test and its status 0 pass.
#
# Input variables: EXECUTABLE, TESTS_FILE, TESTS_PER_PROCESS, LABELS, TIMEOUT (the least seconds for one
# test), DISCOVERY_TIMEOUT, ALONE (a regular expression: the tests of a suite whose name it matches keep a
# process each; empty for none), RESULTS_DIR, COSTS (optional: the recorded costs).

set(SKIP_CODE 77)
set(COST_FACTOR 10)
set(costs_text "\n")
if(DEFINED COSTS AND EXISTS "${COSTS}")
  file(READ "${COSTS}" costs_text)
  set(costs_text "\n${costs_text}")
endif()
set(GTEST_VARIABLES GTEST_FILTER GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX GTEST_SHARD_STATUS_FILE
  GTEST_ALSO_RUN_DISABLED_TESTS GTEST_FAIL_FAST GTEST_REPEAT GTEST_FLAGFILE)
set(unset_modifications "")
foreach(variable IN LISTS GTEST_VARIABLES)
  list(APPEND unset_modifications "${variable}=unset:")
endforeach()

# CTest includes this file in its own process, where CMAKE_COMMAND is not set: the variables are taken
# out of its environment for the listing and put back after it.
set(saved_variables "")
foreach(variable IN LISTS GTEST_VARIABLES)
  if(DEFINED ENV{${variable}})
    list(APPEND saved_variables "${variable}")
    set("saved_${variable}" "$ENV{${variable}}")
    unset(ENV{${variable}})
  endif()
endforeach()
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests "--gtest_filter=*" --ambrel_mark_listing_end
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
foreach(variable IN LISTS saved_variables)
  set("ENV{${variable}}" "${saved_${variable}}")
endforeach()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()
set(listing_end "[ LISTED ] the end")
string(FIND "${listing}" "\n${listing_end}\n" end_at)
if(end_at EQUAL -1 AND NOT listing STREQUAL "${listing_end}\n")
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} ended before the tests' main listed them (a static "
    "initialiser that ends the process before main would do so), so none of its tests would run:\n${listing}\n"
    "${errors}")
endif()

get_filename_component(program "${EXECUTABLE}" NAME)
# The scale of the limits for the processes running beside each test, read when CTest includes the groups.
set(script [==[set(ambrel_load 100)
if("$ENV{AMBREL_TEST_LOAD}" MATCHES "^[1-9][0-9]*$")
  set(ambrel_load "$ENV{AMBREL_TEST_LOAD}")
endif()
]==])
set(group_index 0)

# Adds one CTest test for the tests of the list variable <members> and the disabled tests of the list
# variable <riders>: a test alone keeps its own name; a group is named after its suites and its
# program (two programs may have suites of one name), with no space (CTest's record of what each test
# cost splits its lines at spaces).
macro(add_group group_name members riders)
  list(LENGTH ${members} size)
  set(named ${${members}} ${${riders}})
  string(REPLACE ";" ":" filter "${named}")
  math(EXPR group_index "${group_index} + 1")
  set(report "${RESULTS_DIR}/${program}.${group_index}.json")
  # The group's recorded cost in whole seconds, rounded up; none recorded counts for nothing.
  set(cost 0)
  string(FIND "${costs_text}" "\n${group_name} " at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${costs_text}" ${at} 400 entry)
    if(entry MATCHES "^\n[^ \n]+ [0-9]+ ([0-9]+)(\\.[0-9]*)?")
      math(EXPR cost "${CMAKE_MATCH_1} + 1")
    endif()
  endif()
  math(EXPR scaled "${COST_FACTOR} * ${cost}")
  string(APPEND script
    "math(EXPR ambrel_limit \"${scaled} * \${ambrel_load} / 100\")\n"
    "if(ambrel_limit LESS ${TIMEOUT})\n  set(ambrel_limit ${TIMEOUT})\nendif()\n"
    "math(EXPR ambrel_timeout \"\${ambrel_limit} * ${size} + \${ambrel_limit}\")\n"
    "add_test([==[${group_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==]"
    " [==[--gtest_output=json:${report}]==] --ambrel_time_limit=\${ambrel_limit} --ambrel_exact_filter"
    " --ambrel_all_skipped_code=${SKIP_CODE})\n"
    "set_tests_properties([==[${group_name}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT \${ambrel_timeout}"
    " SKIP_RETURN_CODE ${SKIP_CODE} ENVIRONMENT_MODIFICATION [==[${unset_modifications}]==])\n")
endmacro()

# Small suites share a process: consecutive suites are pooled while their tests fit in one group.
# A pool of one test is named after it, of one suite "Suite.*[program]", of several
# "First..Last[program]". Disabled tests count for nothing.
set(pool "")
set(pool_disabled "")
set(pool_first "")
set(pool_last "")
macro(flush_pool)
  set(pooled ${pool} ${pool_disabled})
  list(LENGTH pooled pooled_count)
  if(pooled_count EQUAL 1)
    add_group("${pooled}" pool pool_disabled)
  elseif(pooled_count GREATER 1)
    if(pool_first STREQUAL pool_last)
      add_group("${pool_first}.*[${program}]" pool pool_disabled)
    else()
      add_group("${pool_first}..${pool_last}[${program}]" pool pool_disabled)
    endif()
  endif()
  set(pool "")
  set(pool_disabled "")
endmacro()

macro(pool_suite)
  if(pool STREQUAL "" AND pool_disabled STREQUAL "")
    set(pool_first "${suite}")
  endif()
  set(pool_last "${suite}")
  list(APPEND pool ${tests})
  list(APPEND pool_disabled ${disabled})
endmacro()

# Takes the tests of the suite gathered so far: into the pool when they fit in one group, otherwise
# as few groups of their own as TESTS_PER_PROCESS allows, of sizes that differ by one at most
# ("Suite.*[program,2/3]"), its disabled tests with the first; a suite ALONE matches runs a process
# per test. A suite of disabled tests only goes to the pool.
macro(flush_suite)
  list(LENGTH tests count)
  set(per_process ${TESTS_PER_PROCESS})
  if(NOT ALONE STREQUAL "" AND suite MATCHES "${ALONE}")
    set(per_process 1)
  endif()
  list(LENGTH pool pooled)
  math(EXPR together "${pooled} + ${count}")
  if(count EQUAL 0)
    if(NOT disabled STREQUAL "")
      pool_suite()
    endif()
  elseif(per_process EQUAL TESTS_PER_PROCESS AND count LESS_EQUAL per_process)
    if(together GREATER per_process)
      flush_pool()
    endif()
    pool_suite()
  else()
    flush_pool()
    math(EXPR groups "(${count} + ${per_process} - 1) / ${per_process}")
    math(EXPR last_group "${groups} - 1")
    foreach(index RANGE ${last_group})
      math(EXPR first "${index} * ${count} / ${groups}")
      math(EXPR size "(${index} + 1) * ${count} / ${groups} - ${first}")
      list(SUBLIST tests ${first} ${size} group)
      if(size EQUAL 1)
        add_group("${group}" group disabled)
      else()
        math(EXPR place "${index} + 1")
        add_group("${suite}.*[${program},${place}/${groups}]" group disabled)
      endif()
      set(disabled "")
    endforeach()
  endif()
  set(tests "")
  set(disabled "")
endmacro()

# The listing is read line by line with string(FIND), never as a CMake list: a "[" or a ";" in a name
# would change how a list splits, and every later name with it. "Suite." starts a suite (with a
# "Prefix/" and a "/N" for parameterized suites, and "  # TypeParam = ..." for typed ones); "  Name"
# is one of its tests (with "  # GetParam() = ..." for parameterized ones); any other line is not
# GoogleTest's and is passed over.
set(suite "")
set(tests "")
set(disabled "")
set(refused "")
set(rest "${listing}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  if(line STREQUAL listing_end)
    continue()
  endif()
  string(FIND "${line}" "  " indent)
  if(NOT indent EQUAL 0)
    flush_suite()
    set(suite "")
    string(FIND "${line}" "  # TypeParam = " comment)
    string(SUBSTRING "${line}" 0 ${comment} line)
    if(line MATCHES "^(.+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
    continue()
  endif()
  if(suite STREQUAL "")
    continue()
  endif()
  string(SUBSTRING "${line}" 2 -1 name)
  string(FIND "${name}" "  # GetParam() = " comment)
  string(SUBSTRING "${name}" 0 ${comment} name)
  set(test "${suite}.${name}")
  if(test MATCHES "[][;#:*?\\ \t-]")
    string(APPEND refused "\n  ${test}")
  elseif(suite MATCHES "(^|/)DISABLED_" OR name MATCHES "(^|/)DISABLED_")
    # GoogleTest does not run it without being asked to, and counts it as disabled.
    list(APPEND disabled "${test}")
  else()
    list(APPEND tests "${test}")
  endif()
endwhile()
flush_suite()
flush_pool()

if(NOT refused STREQUAL "")
  message(FATAL_ERROR
    "${program}: these tests cannot be registered, for their names hold a character that a CMake list "
    "or a GoogleTest filter would change ([ ] ; # : * ? -, a backslash or white space); rename them:"
    "${refused}")
endif()
# Written beside and renamed over the listing: a CTest started beside this one (a `ctest -N` during a run)
# reads either the old listing or the new one whole, never half of one.
string(RANDOM LENGTH 12 suffix)
set(partial "${TESTS_FILE}.${suffix}.partial")
file(WRITE "${partial}" "${script}")
file(RENAME "${partial}" "${TESTS_FILE}")
