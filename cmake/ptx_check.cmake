cmake_policy(VERSION 3.24)
# Compiles one probe file of kernels for the device and fails when the PTX
# contains a call instruction (a helper that was not inlined) or when ptxas
# reports spill stores. Run as:
#   cmake -DNVCC=... -DPROBE=... -DSOURCE_INCLUDE=... -DWORK=... [-DARCH=75] -P ptx_check.cmake
foreach(v NVCC PROBE SOURCE_INCLUDE WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "ptx_check: ${v} not set")
  endif()
endforeach()
if(NOT DEFINED ARCH)
  set(ARCH 75)
endif()
get_filename_component(name "${PROBE}" NAME_WE)
set(dir "${WORK}/${name}")
file(MAKE_DIRECTORY "${dir}/include/qelcuda")
# The probes are device code: they see the cuda backend's configuration.
file(WRITE "${dir}/include/qelcuda/config.h"
  "#pragma once\n#define QELCUDA_BACKEND_HOST 0\n#define QELCUDA_BACKEND_CUDA 1\n#define QELCUDA_VERSION \"probe\"\n")
set(flags -std=c++17 -O3 --expt-relaxed-constexpr -arch=sm_${ARCH} -I "${dir}/include" -I "${SOURCE_INCLUDE}")

execute_process(COMMAND "${NVCC}" ${flags} -ptx "${PROBE}" -o "${dir}/${name}.ptx"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ptx_check: ${name} does not compile for the device:\n${out}${err}")
endif()
# The platform's own math library keeps rarely taken slow paths out of line
# (double-precision trigonometric argument reduction, __internal_*); those are
# not ours to inline. Any other callee is a library function that did not inline.
file(READ "${dir}/${name}.ptx" ptx)
string(REGEX MATCHALL "[\n\t ]call(\\.uni)?[ \t\r\n][^;]*;" stmts "${ptx}")
set(bad "")
foreach(stmt IN LISTS stmts)
  string(STRIP "${stmt}" stmt)
  string(REGEX REPLACE "^call(\\.uni)?[ \t\r\n]+(\\([^)]*\\)[ \t\r\n]*,[ \t\r\n]*)?" "" rest "${stmt}")
  string(REGEX MATCH "^[A-Za-z_$][A-Za-z0-9_$]*" callee "${rest}")
  if(NOT callee MATCHES "^__internal_")
    list(APPEND bad "${callee}")
  endif()
endforeach()
if(bad)
  list(REMOVE_DUPLICATES bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "ptx_check: ${name}: call instructions in the PTX, to:\n  ${bad}")
endif()

execute_process(COMMAND "${NVCC}" ${flags} -cubin -Xptxas -v "${PROBE}" -o "${dir}/${name}.cubin"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ptx_check: ${name}: ptxas failed:\n${out}${err}")
endif()
string(REGEX MATCHALL "[0-9]+ bytes spill stores" spills "${out}${err}")
foreach(s IN LISTS spills)
  if(NOT s MATCHES "^0 bytes")
    message(FATAL_ERROR "ptx_check: ${name}: ptxas reports spilling (${s}):\n${out}${err}")
  endif()
endforeach()
string(REGEX MATCHALL "Compiling entry function '[^']+'" entries "${out}${err}")
list(LENGTH entries nentries)
if(nentries EQUAL 0)
  message(FATAL_ERROR "ptx_check: ${name}: no kernel was compiled")
endif()
message(STATUS "ptx_check: ${name}: ${nentries} kernels, no calls, no spills")
