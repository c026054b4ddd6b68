# Included by CTest before it reads a test program's tests: lists the program's GoogleTest tests
# and writes one CTest test per group of them, at most TESTS_PER_PROCESS tests (whole small suites
# together, or part of a large one), run in one process with --gtest_filter naming each test.
#
# Input variables: EXECUTABLE, TESTS_FILE, TESTS_PER_PROCESS, LABELS, TIMEOUT (seconds for one test;
# a group gets it once for each of its tests), DISCOVERY_TIMEOUT, ALONE (a regular expression: the tests
# of a suite whose name it matches keep a process each; empty for none).

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Only the names matter, never the parameter texts after " #", which may hold any character: lines are
# cut at their first "#" before the listing is made a CMake list.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

get_filename_component(program "${EXECUTABLE}" NAME)
set(script "")

# Adds one CTest test: a test alone keeps its own name; a group is named after its suites and its
# program (two programs may have suites of one name), with no space (CTest's record of what each test
# cost splits its lines at spaces).
macro(add_group group_name group)
  list(LENGTH ${group} size)
  string(REPLACE ";" ":" filter "${${group}}")
  math(EXPR group_timeout "${TIMEOUT} * ${size}")
  string(APPEND script
    "add_test([==[${group_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${group_name}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT ${group_timeout})\n")
endmacro()

# Small suites share a process: consecutive suites are pooled while their tests fit in one group.
# A pool of one suite is named "Suite.*[program]" ("Suite.Test" for a test alone), of several
# "First..Last[program]".
set(pool "")
set(pool_first "")
set(pool_last "")
macro(flush_pool)
  list(LENGTH pool pooled)
  if(pooled EQUAL 1)
    add_group("${pool}" pool)
  elseif(pooled GREATER 1)
    if(pool_first STREQUAL pool_last)
      add_group("${pool_first}.*[${program}]" pool)
    else()
      add_group("${pool_first}..${pool_last}[${program}]" pool)
    endif()
  endif()
  set(pool "")
endmacro()

# Takes the tests of the suite gathered so far: into the pool when they fit in one group, otherwise
# as few groups of their own as TESTS_PER_PROCESS allows, of sizes that differ by one at most
# ("Suite.*[program,2/3]"); a suite ALONE matches runs a process per test.
macro(flush_suite)
  list(LENGTH tests count)
  if(count GREATER 0)
    set(per_process ${TESTS_PER_PROCESS})
    if(NOT ALONE STREQUAL "" AND suite MATCHES "${ALONE}")
      set(per_process 1)
    endif()
    list(LENGTH pool pooled)
    math(EXPR together "${pooled} + ${count}")
    if(per_process EQUAL TESTS_PER_PROCESS AND count LESS_EQUAL per_process)
      if(together GREATER per_process)
        flush_pool()
      endif()
      if(pool STREQUAL "")
        set(pool_first "${suite}")
      endif()
      set(pool_last "${suite}")
      list(APPEND pool ${tests})
    else()
      flush_pool()
      math(EXPR groups "(${count} + ${per_process} - 1) / ${per_process}")
      math(EXPR last_group "${groups} - 1")
      foreach(index RANGE ${last_group})
        math(EXPR first "${index} * ${count} / ${groups}")
        math(EXPR size "(${index} + 1) * ${count} / ${groups} - ${first}")
        list(SUBLIST tests ${first} ${size} group)
        if(size EQUAL 1)
          add_group("${group}" group)
        else()
          math(EXPR place "${index} + 1")
          add_group("${suite}.*[${program},${place}/${groups}]" group)
        endif()
      endforeach()
    endif()
  endif()
  set(tests "")
endmacro()

set(suite "")
set(tests "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    # "Suite." (with a "Prefix/" and a "/N" for parameterized suites)
    flush_suite()
    string(REGEX REPLACE "\\.$" "" suite "${name}")
    continue()
  endif()
  # A disabled test is not run, as GoogleTest does not run it without being asked to.
  if(suite MATCHES "(^|/)DISABLED_" OR name MATCHES "^DISABLED_")
    continue()
  endif()
  list(APPEND tests "${suite}.${name}")
endforeach()
flush_suite()
flush_pool()

file(WRITE "${TESTS_FILE}" "${script}")
