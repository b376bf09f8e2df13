# hv_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A static library of ours; its folder's parent is the include root, so
#   libs/pg/pg/pool.hpp is included as "pg/pool.hpp".
function(hv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# hv_test(NAME SOURCES ... DEPS ... [LABELS ...])
#   One GoogleTest executable. After each link its tests are listed and registered with CTest
#   one entry per test suite, at most HV_TEST_CHUNK tests per entry (cmake/gtest_suites.cmake):
#   "ctest -R pg_test.PoolTest" runs a suite, the executable itself runs single tests
#   ("pg_test --gtest_filter=PoolTest.Name", or scripts/test-one).
set(HV_TEST_CHUNK 8 CACHE STRING "Most tests of one suite run by one CTest entry")
function(hv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Test files are most of the compile time and most of that is the optimiser's on coroutine
  # and GoogleTest code; their run time goes to the code under test, built with the build
  # type's flags. So test files are not optimised (the last -O on the command line wins).
  target_compile_options(${name} PRIVATE ${HV_WARNINGS} -O0)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hv_test_support GTest::gtest GTest::gmock)
  set(entries "${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DNAME=${name} -DOUT=${entries}
            -DCHUNK=${HV_TEST_CHUNK} -DTIMEOUT=900 "-DLABELS=${ARG_LABELS}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    VERBATIM)
  # CTest reads the entries when it starts; an executable not built (or not listed) fails.
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include}"
    "if(EXISTS \"${entries}\")\n"
    "  include(\"${entries}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
