# Runs a compiler on one translation unit. With EXPECT empty the compile must
# succeed; otherwise it must fail and its first error line must match EXPECT,
# so that a clear message cannot hide behind a cascade of others.
# CONTAINS, when given, must match somewhere in the output as well (a
# diagnostic's template arguments stand on the lines around the error).
#   cmake -DCOMPILER=cc -DARGS=a|b|c -DEXPECT=regex [-DCONTAINS=regex] -P check.cmake
string(REPLACE "|" ";" _args "${ARGS}")
execute_process(COMMAND "${COMPILER}" ${_args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(out "${out}${err}")
if(EXPECT STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "expected a clean compile, got status ${rc}:\n${out}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "expected the compile to fail with '${EXPECT}', but it succeeded:\n${out}")
endif()
string(REGEX MATCH "[^\n]*error[^\n]*" first "${out}")
if(NOT first MATCHES "${EXPECT}")
  message(FATAL_ERROR "the first error is not '${EXPECT}':\n${out}")
endif()
if(DEFINED CONTAINS AND NOT CONTAINS STREQUAL "" AND NOT out MATCHES "${CONTAINS}")
  message(FATAL_ERROR "the output does not contain '${CONTAINS}':\n${out}")
endif()
message(STATUS "first error: ${first}")
