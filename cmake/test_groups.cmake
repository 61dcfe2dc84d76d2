# kest_add_test_groups(<target> SHARDS <n> TIMEOUT <seconds> [OWN_PROCESS <suite regex>...])
#
# Registers a GoogleTest program with CTest as <n> shards that deal out its tests between them,
# plus one entry per suite matching an OWN_PROCESS expression. The program is listed after every
# build (discover_test_groups.cmake), so the entries follow the suites it has. A failing entry's
# output is the program's own: it names each test that failed.
function(kest_add_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SHARDS;TIMEOUT" "OWN_PROCESS")
  # One expression, so that the command line carries no list separators.
  list(JOIN arg_OWN_PROCESS "|" own_process)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_PROGRAM=$<TARGET_FILE:${target}>"
      -D "CTEST_FILE=${ctest_file}"
      -D "SHARDS=${arg_SHARDS}"
      -D "TIMEOUT=${arg_TIMEOUT}"
      -D "OWN_PROCESS=${own_process}"
      -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/discover_test_groups.cmake"
    VERBATIM)
  # Before the first build there is nothing to list yet: ctest says so rather than passing.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
