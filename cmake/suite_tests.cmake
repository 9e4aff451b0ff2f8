# Run after a test binary is linked (cmake -P), when ORVEX_TESTS_PER_SUITE is
# on: lists the binary's GoogleTest suites and writes CTEST_FILE, which
# registers each suite as one CTest test named `<binary>/<Suite>.*`, running that
# suite's tests in one process, with COST set to its number of tests so that
# the long suites start first.
#
# In:  TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS, CTEST_FILE
set(listing_file "${CTEST_FILE}.json")
file(REMOVE "${listing_file}")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing_file}"
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT EXISTS "${listing_file}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} could not list its tests (${status}):\n${output}")
endif()

file(READ "${listing_file}" listing)
string(JSON suites LENGTH "${listing}" testsuites)
# Named by binary too: two binaries may hold suites of the same name.
get_filename_component(binary "${TEST_EXECUTABLE}" NAME)
set(script "")
if(suites GREATER 0)
  math(EXPR last "${suites} - 1")
  foreach(index RANGE ${last})
    string(JSON suite GET "${listing}" testsuites ${index} name)
    string(JSON tests GET "${listing}" testsuites ${index} tests)
    set(filter "${suite}.*")
    set(test "${binary}/${filter}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY "
      "[==[${TEST_WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==] COST ${tests})\n")
  endforeach()
endif()
file(WRITE "${CTEST_FILE}" "${script}")
