# cmake -DLISTING=<file> [-DREGEX=<regex>] [-DEXCLUDE=<regex>] -DOUTPUT=<file> -P select_tests.cmake
#
# Chooses the CTest tests of a run by the names of the GoogleTest tests they run: CTest's own -R and -E
# see only a group's name ("First..Last[test_xml]"), not the tests it holds. LISTING is what
# `ctest --show-only=json-v1` printed. A group is chosen when its name, or the name of a test of its
# --gtest_filter (Suite.Name), matches REGEX (every group without one), and none of them matches
# EXCLUDE (CMake regular expressions, as ctest's -R and -E take). A group runs in one process, so it is
# chosen or left out whole: the tests that EXCLUDE leaves out with a group although it does not match
# them are named on standard error, also when it matched only the group's own name. OUTPUT receives the chosen groups' numbers in the form of ctest's
# -I ("0,0,,3,17"). Fails, saying so, when REGEX matches no name, or when EXCLUDE leaves out every
# group REGEX chose; OUTPUT is then not written.

file(READ "${LISTING}" json)
string(JSON count LENGTH "${json}" tests)
set(chosen "")
set(matched FALSE)
set(left_with "")

# True in <out> when <name> or any of the list variable <names> matches <regex>.
function(any_matches out regex name names)
  set(${out} FALSE PARENT_SCOPE)
  if(name MATCHES "${regex}")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(candidate IN LISTS ${names})
    if(candidate MATCHES "${regex}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON test GET "${json}" tests ${index})
    string(JSON name GET "${test}" name)
    set(candidates "")
    string(JSON arguments ERROR_VARIABLE no_command LENGTH "${test}" command)
    if(no_command STREQUAL "NOTFOUND" AND arguments GREATER 1)
      math(EXPR last_argument "${arguments} - 1")
      foreach(a RANGE 1 ${last_argument})
        string(JSON argument GET "${test}" command ${a})
        if(argument MATCHES "^--gtest_filter=(.*)$")
          # Test names hold no ';' (the listing refuses them), so the filter's ':' make a CMake list.
          string(REPLACE ":" ";" candidates "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
    if(DEFINED REGEX AND NOT REGEX STREQUAL "")
      any_matches(match "${REGEX}" "${name}" candidates)
      if(NOT match)
        continue()
      endif()
    endif()
    set(matched TRUE)
    if(DEFINED EXCLUDE AND NOT EXCLUDE STREQUAL "")
      any_matches(excluded "${EXCLUDE}" "${name}" candidates)
      if(excluded)
        foreach(candidate IN LISTS candidates)
          if(NOT candidate MATCHES "${EXCLUDE}")
            string(APPEND left_with "\n  ${candidate} (${name})")
          endif()
        endforeach()
        continue()
      endif()
    endif()
    math(EXPR number "${index} + 1")
    string(APPEND chosen ",${number}")
  endforeach()
endif()

# Each sentence on a line of its own: CMake folds the text of an error.
if(NOT left_with STREQUAL "")
  message("Left out with the tests or groups whose name matches ${EXCLUDE}, since they run in one process with "
    "them:${left_with}")
endif()
if(NOT matched AND (NOT DEFINED REGEX OR REGEX STREQUAL ""))
  message("CTest lists no test.")
elseif(NOT matched)
  message("No test's name matches the regular expression ${REGEX}.")
elseif(chosen STREQUAL "")
  message("No test is left once those whose name matches the regular expression ${EXCLUDE} are left out.")
endif()
if(chosen STREQUAL "")
  message(FATAL_ERROR "No test was chosen.")
endif()
file(WRITE "${OUTPUT}" "0,0,${chosen}\n")
