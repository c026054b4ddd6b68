# cmake -DLISTING=<file> -DREGEX=<regex> -DOUTPUT=<file> -P select_tests.cmake
#
# Chooses the CTest tests of a run by the names of the GoogleTest tests they run: CTest's own -R sees
# only a group's name ("First..Last[test_xml]"), not the tests it holds. LISTING is what
# `ctest --show-only=json-v1` printed; a group is chosen when its name, or the name of a test of its
# --gtest_filter (Suite.Name), matches REGEX (a CMake regular expression, as ctest -R takes). OUTPUT
# receives the chosen groups' numbers in the form of ctest's -I ("0,0,,3,17"). Fails, saying so, when
# no name matches.

file(READ "${LISTING}" json)
string(JSON count LENGTH "${json}" tests)
set(chosen "")
set(names "")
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
    set(match FALSE)
    if(name MATCHES "${REGEX}")
      set(match TRUE)
    endif()
    foreach(candidate IN LISTS candidates)
      if(candidate MATCHES "${REGEX}")
        set(match TRUE)
        break()
      endif()
    endforeach()
    if(match)
      math(EXPR number "${index} + 1")
      string(APPEND chosen ",${number}")
    endif()
  endforeach()
endif()

if(chosen STREQUAL "")
  message(FATAL_ERROR "No test's name matches the regular expression ${REGEX}.")
endif()
file(WRITE "${OUTPUT}" "0,0,${chosen}\n")
