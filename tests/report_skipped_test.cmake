# cmake -DWORK=<scratch dir> -DREPORT=<report_skipped.cmake> [-DGENERATOR=<generator>]
#       -P report_skipped_test.cmake
#
# Runs ctest on a small project of its own whose tests skip, pass and fail, with
# report_skipped.cmake as its post-test command, and checks what the end of ctest's
# normal output says: each skipped test with its reason, and nothing for the others.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")

# A test that prints its reason and ends with the status that its SKIP_RETURN_CODE names
# (a CMake script cannot end with status 77, so the status here is 1), and a test that
# prints "skipped:" but fails all the same.
file(WRITE "${WORK}/src/skips.cmake" [[
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "skipped: ${REASON}")
message(FATAL_ERROR "ends with status 1")
]])
# What a GoogleTest case skipped with GTEST_SKIP() << "<reason>" prints.
file(WRITE "${WORK}/src/gtest_output.txt" [[
[ RUN      ] Suite.Case
/src/case_test.cpp:12: Skipped
no loop device; [root] needed

[  SKIPPED ] Suite.Case (0 ms)
]])
file(CONFIGURE OUTPUT "${WORK}/src/CMakeLists.txt" @ONLY CONTENT [[
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
set(script "@WORK@/src/skips.cmake")
add_test(NAME by_status COMMAND "@CMAKE_COMMAND@" "-DREASON=no frobnicator; [x] missing" -P ${script})
set_tests_properties(by_status PROPERTIES SKIP_RETURN_CODE 1)
add_test(NAME gtest_case COMMAND "@CMAKE_COMMAND@" -E cat "@WORK@/src/gtest_output.txt")
set_tests_properties(gtest_case PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME fails COMMAND "@CMAKE_COMMAND@" -DREASON=lying -P ${script})
add_test(NAME passes COMMAND "@CMAKE_COMMAND@" -E echo passing)
]])
# As the suite's own build tree has it (tests/CMakeLists.txt).
file(CONFIGURE OUTPUT "${WORK}/build/CTestCustom.cmake" @ONLY CONTENT [[
set(CTEST_CUSTOM_POST_TEST "\"@CMAKE_COMMAND@\" \"-DBUILD_DIR=@WORK@/build\" -P \"@REPORT@\"")
]])

set(generator "")
if(GENERATOR)
  set(generator -G "${GENERATOR}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" ${generator} -S "${WORK}/src" -B "${WORK}/build"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the project failed:\n${output}")
endif()
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK}/build"
                OUTPUT_VARIABLE output ERROR_VARIABLE output)

set(expected "
Why the skipped tests did not run:
\tby_status: no frobnicator; [x] missing
\tgtest_case: no loop device; [root] needed
")
string(FIND "${output}" "${expected}" at)
if(at EQUAL -1 OR output MATCHES "lying" OR output MATCHES "passes: ")
  message(FATAL_ERROR "expected, after ctest's summary:${expected}\nctest printed:\n${output}")
endif()
