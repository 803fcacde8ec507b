# Runs the self-test program in a fresh directory prepared for one case and
# checks its exit status and what it said:
#   cmake -DPROGRAM=<qelcuda_selftest> -DWORK=<dir> -DCASE=<case> -P check_selftest.cmake
# Cases: writes (a clean run), blocked (a file named test_scripts), full (the
# array file is /dev/full), no_memory (too little device memory for the
# benchmark's buffer, through the CPU runtime's limit).
# Without a device the program must still fail; the test then reports itself
# skipped with the program's reason.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(env "")
set(expect_ok FALSE)
if(CASE STREQUAL "writes")
  set(expect_ok TRUE)
elseif(CASE STREQUAL "blocked")
  file(WRITE "${WORK}/test_scripts" "not a directory\n")
  set(expect "creating ./test_scripts failed" "test_dbuff_rand_dpr32 failed")
elseif(CASE STREQUAL "full")
  file(MAKE_DIRECTORY "${WORK}/test_scripts")
  file(CREATE_LINK /dev/full "${WORK}/test_scripts/test_dbuff_rand_dpr32.bin" SYMBOLIC)
  set(expect "fwrite_ndarray: the record did not reach the file: No space left on device"
             "test_dbuff_rand_dpr32 failed")
elseif(CASE STREQUAL "no_memory")
  set(env QELCU_DEVICE_MEMORY=67108864)
  set(expect "qelcu::test_dbuff_rand_dpr32 error: out of memory"
             "test_dbuff_rand_dpr32 failed: ./test_scripts/test_dbuff_rand_dpr32.bin holds 0 bytes")
else()
  message(FATAL_ERROR "unknown case '${CASE}'")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} "${PROGRAM}"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(said "${out}${err}")
if(said MATCHES "qelcuda_selftest: (no CUDA device: [^\n]*)")
  set(reason "${CMAKE_MATCH_1}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "exited 0 although it found no device")
  endif()
  message("${reason}")
  return()
endif()

if(expect_ok)
  file(SIZE "${WORK}/test_scripts/test_dbuff_rand_dpr32.bin" size)
  if(NOT rc EQUAL 0 OR NOT size EQUAL 200000024 OR said MATCHES "failed")
    message(FATAL_ERROR "status ${rc}, array file ${size} bytes; it said:\n${said}")
  endif()
else()
  if(rc EQUAL 0)
    message(FATAL_ERROR "exited 0; it said:\n${said}")
  endif()
  foreach(line IN LISTS expect)
    string(FIND "${said}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "no '${line}' in what it said:\n${said}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${WORK}")
