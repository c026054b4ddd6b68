# Included by CTest before it reads a test program's tests: lists the program's GoogleTest tests
# and writes one CTest test per group of them, each group the tests of one suite, at most
# TESTS_PER_PROCESS of them, run in one process with --gtest_filter naming each test of the group.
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
set(suite "")
set(tests "")

# Writes the tests of the suite gathered so far: as few groups as TESTS_PER_PROCESS allows, of sizes
# that differ by one at most. A test alone keeps its own name; a group is named after its suite, its
# program (two programs may have suites of one name) and its place among the suite's groups, with no
# space (CTest's record of what each test cost splits its lines at spaces).
macro(flush_suite)
  list(LENGTH tests count)
  if(count GREATER 0)
    set(per_process ${TESTS_PER_PROCESS})
    if(NOT ALONE STREQUAL "" AND suite MATCHES "${ALONE}")
      set(per_process 1)
    endif()
    math(EXPR groups "(${count} + ${per_process} - 1) / ${per_process}")
    math(EXPR last_group "${groups} - 1")
    foreach(index RANGE ${last_group})
      math(EXPR first "${index} * ${count} / ${groups}")
      math(EXPR size "(${index} + 1) * ${count} / ${groups} - ${first}")
      list(SUBLIST tests ${first} ${size} group)
      if(size EQUAL 1)
        set(group_name "${group}")
      elseif(groups EQUAL 1)
        set(group_name "${suite}.*[${program}]")
      else()
        math(EXPR place "${index} + 1")
        set(group_name "${suite}.*[${program},${place}/${groups}]")
      endif()
      string(REPLACE ";" ":" filter "${group}")
      math(EXPR group_timeout "${TIMEOUT} * ${size}")
      string(APPEND script
        "add_test([==[${group_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${group_name}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT ${group_timeout})\n")
    endforeach()
  endif()
  set(tests "")
endmacro()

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

file(WRITE "${TESTS_FILE}" "${script}")
