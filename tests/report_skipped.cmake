# cmake -DBUILD_DIR=<build tree> -P report_skipped.cmake
#
# Prints why each skipped test of the ctest run in progress did not run. CTest reports a
# skipped test as "***Skipped" and lists it at the end without a reason, and shows a
# test's output only when it fails. The reason is in the test's output, which CTest
# writes to its log of the run as each test ends:
#   - a test of our own that cannot run prints "skipped: <reason>" and exits 77;
#   - a GoogleTest case skipped with GTEST_SKIP() << "<reason>" prints
#     "<file>:<line>: Skipped", the reason on the line after it, then "[  SKIPPED ]".
# ctest runs this script after the tests (CTEST_CUSTOM_POST_TEST in CTestCustom.cmake),
# while the log still has its temporary name: Testing/Temporary/LastTest.log.tmp (or
# LastTest_<time>.log.tmp in dashboard mode), renamed only when ctest ends. Reading
# only that file, a run that tests nothing (ctest -N) reports nothing stale.
cmake_minimum_required(VERSION 3.20)

file(GLOB logs "${BUILD_DIR}/Testing/Temporary/LastTest.log.tmp*"
               "${BUILD_DIR}/Testing/Temporary/LastTest_*.log.tmp*")
set(log "")
foreach(candidate IN LISTS logs)
  if(log STREQUAL "" OR "${candidate}" IS_NEWER_THAN "${log}")
    set(log "${candidate}")
  endif()
endforeach()
if(log STREQUAL "")
  return()
endif()

# The log as a list of lines. Semicolons and square brackets mean something to CMake's
# lists, so they are swapped for placeholders first and put back when printed.
file(READ "${log}" text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

function(restore out line)
  string(REPLACE "<semicolon>" ";" line "${line}")
  string(REPLACE "<open>" "[" line "${line}")
  string(REPLACE "<close>" "]" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

set(report "")
set(name "")
set(in_output FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    # A new test's record.
    set(name "${CMAKE_MATCH_1}")
    set(reason "")
    set(gtest_reason_next FALSE)
    set(gtest_skipped FALSE)
    set(in_output FALSE)
  elseif(name STREQUAL "")
  elseif(line STREQUAL "Output:")
    set(in_output TRUE)
  elseif(line STREQUAL "<end of output>")
    set(in_output FALSE)
  elseif(in_output)
    if(reason STREQUAL "" AND line MATCHES "^skipped: (.+)$")
      set(reason "${CMAKE_MATCH_1}")
    elseif(line MATCHES ": Skipped$")
      set(gtest_reason_next TRUE)
    elseif(gtest_reason_next)
      set(gtest_reason_next FALSE)
      if(reason STREQUAL "" AND NOT line MATCHES "^<open>  SKIPPED <close>")
        set(reason "${line}")
      endif()
    endif()
    if(line MATCHES "^<open>  SKIPPED <close> ")
      set(gtest_skipped TRUE)
    endif()
  elseif(line MATCHES "^Test Failed")
    # A test that failed is reported as failed, whatever it printed.
    set(name "")
  elseif(line MATCHES "^\"(.+)\" end time:")
    if(NOT reason STREQUAL "" OR gtest_skipped)
      if(reason STREQUAL "")
        set(reason "(GTEST_SKIP() gave no reason)")
      endif()
      restore(shown "${name}: ${reason}")
      string(APPEND report "\t${shown}\n")
    endif()
    set(name "")
  endif()
endforeach()

if(NOT report STREQUAL "")
  # To standard output, after CTest's own list of the tests that did not run.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "\nWhy the skipped tests did not run:")
  string(REGEX REPLACE "\n$" "" report "${report}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${report}")
endif()
