# Lists the tests of a GoogleTest executable and writes the CTest entries that run them: one
# entry per test suite, a suite of more than CHUNK tests split into entries of at most CHUNK
# tests. One process then serves several tests of a suite (a sanitized process takes about half
# a second of CPU to start and to check for leaks at exit), while a failing entry still names
# its suite and the test output names the failing test.
#
# Run after each link (cmake -P) with:
#   EXE     the test executable            NAME   its target name (prefix of the entries)
#   OUT     the CTest file to write        CHUNK  most tests per entry
#   TIMEOUT seconds per entry              LABELS labels of the entries (; separated, may be empty)
foreach(var EXE NAME OUT CHUNK TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gtest_suites.cmake: ${var} is not set")
  endif()
endforeach()

# The listing runs no test; leak checking its exit would only cost time.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
endif()

# "Suite.\n  Test\n  Test  # GetParam() = ...\nCases/Param.  # TypeParam = ...\n  Name/0\n".
# Names are made of identifier characters and "/"; the comments (which may hold anything, list
# separators and brackets too) are dropped first.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ][^ ]*)\\. *$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite})
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

function(quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(content "# Written by cmake/gtest_suites.cmake from ${NAME} --gtest_list_tests.\n")
quote(exe_q "${EXE}")
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR parts "(${count} + ${CHUNK} - 1) / ${CHUNK}")
  math(EXPR per_part "(${count} + ${parts} - 1) / ${parts}")
  set(part 0)
  set(index 0)
  while(index LESS count)
    math(EXPR part "${part} + 1")
    math(EXPR last "${index} + ${per_part} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    if(parts EQUAL 1)
      set(entry "${NAME}.${suite}")
      set(filter "${suite}.*")
    else()
      set(entry "${NAME}.${suite}:${part}/${parts}")
      set(filter)
      foreach(i RANGE ${index} ${last})
        list(GET tests_${suite} ${i} test)
        list(APPEND filter "${suite}.${test}")
      endforeach()
      string(REPLACE ";" ":" filter "${filter}")
    endif()
    math(EXPR in_entry "${last} - ${index} + 1")
    quote(entry_q "${entry}")
    quote(filter_q "--gtest_filter=${filter}")
    string(APPEND content "add_test(${entry_q} ${exe_q} ${filter_q})\n")
    # Longer entries first on a fresh build directory (CTest learns real times afterwards).
    set(props "TIMEOUT ${TIMEOUT} COST ${in_entry}")
    if(LABELS)
      quote(labels_q "${LABELS}")
      string(APPEND props " LABELS ${labels_q}")
    endif()
    if(in_entry EQUAL 1)
      # A lone test that skips itself shows as skipped.
      string(APPEND props " SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"")
    endif()
    string(APPEND content "set_tests_properties(${entry_q} PROPERTIES ${props})\n")
    math(EXPR index "${last} + 1")
  endwhile()
endforeach()
file(WRITE "${OUT}" "${content}")
