# Run as a post-build step (cmake -P): lists the tests of a GoogleTest program and writes the
# CTest file that runs them in a few processes.
#
#   TEST_PROGRAM     the test program
#   CTEST_FILE       the file to write
#   SHARDS           how many processes share the ordinary suites (GTEST_TOTAL_SHARDS)
#   OWN_PROCESS      a regular expression: suites that match run in a process each
#                    (they start programs or Xvfb and take seconds, so ctest runs them beside the shards)
#   TIMEOUT          seconds allowed to one process
#   WORKING_DIRECTORY
#
# Every suite the program has is picked up on each build, so adding tests needs no list here.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_PROGRAM} failed (${result}):\n${listing}\n${errors}")
endif()

# The listing is "Suite.  # TypeParam = ..." lines, each followed by indented "  Test  # GetParam() = ..." lines.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(shared_suites "")
set(own_suites "")
set(shared_tests 0)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
      continue()
    endif()
    if(OWN_PROCESS AND suite MATCHES "${OWN_PROCESS}")
      list(APPEND own_suites "${suite}")
      set(count_${suite} 0)
    else()
      list(APPEND shared_suites "${suite}")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    if(CMAKE_MATCH_1 MATCHES "^DISABLED_")
      continue()
    endif()
    if(suite IN_LIST own_suites)
      math(EXPR count_${suite} "${count_${suite}} + 1")
    else()
      math(EXPR shared_tests "${shared_tests} + 1")
    endif()
  endif()
endforeach()

if(NOT shared_suites AND NOT own_suites)
  message(FATAL_ERROR "${TEST_PROGRAM} lists no tests:\n${listing}")
endif()

# Bracket arguments keep the names and filters exactly as they are.
set(out "# Written by discover_test_groups.cmake after each build of ${TEST_PROGRAM}.\n")
macro(add_entry name filter cost env)
  string(APPEND out
    "add_test([==[${name}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost}"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]${env})\n")
endmacro()

# The ordinary suites, dealt out test by test over the shards in the program's own order.
if(shared_tests GREATER 0)
  set(excluded "")
  foreach(suite IN LISTS own_suites)
    string(APPEND excluded ":${suite}.*")
  endforeach()
  set(filter "*")
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(filter "*-${excluded}")
  endif()
  if(SHARDS GREATER shared_tests)
    set(SHARDS ${shared_tests})
  endif()
  math(EXPR last "${SHARDS} - 1")
  math(EXPR cost "${shared_tests} / ${SHARDS} + 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_entry("shard_${number}_of_${SHARDS}" "${filter}" ${cost}
      " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${SHARDS};GTEST_SHARD_INDEX=${index}]==]")
  endforeach()
endif()

# Suites that start programs of their own get a process each; they are among the slowest, so
# they are started first.
foreach(suite IN LISTS own_suites)
  math(EXPR cost "${count_${suite}} * 100")
  add_entry("${suite}" "${suite}.*" ${cost} "")
endforeach()

file(WRITE "${CTEST_FILE}.new" "${out}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
