cmake_policy(VERSION 3.24)
# Compiles one probe file of kernels for the device under one set of user
# flags, at the lowest architecture of ARCH and at the newest the toolkit
# offers, and fails when
#  - the PTX holds a call instruction (a helper that was not inlined);
#  - a kernel whose name holds "exact_" (its results must be the same bits
#    whatever the flags) holds a floating-point multiply-add, a .ftz or
#    .approx form, or an add, sub, mul, div or sqrt without a rounding
#    modifier (which ptxas may still fuse, or nvcc turn into an approximation);
#  - a kernel named "mixed_<key>" (library arithmetic on the results of
#    device math functions) holds more of any of those than its twin
#    "mathref_<key>", which calls the same math functions and nothing else:
#    whatever the library's own arithmetic adds must be exact;
#  - ptxas reports spill stores.
# Run as:
#   cmake -DNVCC=... -DPROBE=... -DSOURCE_INCLUDE=... -DWORK=... [-DARCH=...] [-DFLAGSET=...] -P ptx_check.cmake
# ARCH is a CMAKE_CUDA_ARCHITECTURES value with its ";" written as ",".
# FLAGSET names what a user might build with: default, ftz (-ftz=true), prec
# (-prec-div=false -prec-sqrt=false) or fastmath (--use_fast_math).
foreach(v NVCC PROBE SOURCE_INCLUDE WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "ptx_check: ${v} not set")
  endif()
endforeach()
if(NOT DEFINED FLAGSET)
  set(FLAGSET default)
endif()
if(FLAGSET STREQUAL "default")
  set(user_flags "")
elseif(FLAGSET STREQUAL "ftz")
  set(user_flags -ftz=true)
elseif(FLAGSET STREQUAL "prec")
  set(user_flags -prec-div=false -prec-sqrt=false)
elseif(FLAGSET STREQUAL "fastmath")
  set(user_flags --use_fast_math)
else()
  message(FATAL_ERROR "ptx_check: unknown FLAGSET ${FLAGSET}")
endif()

execute_process(COMMAND "${NVCC}" --list-gpu-arch OUTPUT_VARIABLE offered RESULT_VARIABLE rc ERROR_QUIET)
string(REGEX MATCHALL "compute_[0-9]+" offered "${offered}")
string(REPLACE "compute_" "" offered "${offered}")

# The lowest numbered architecture of ARCH (75-real, 80-virtual and lists
# included). all, all-major, native or nothing name no number: then the lowest
# the toolkit offers (all-major: the lowest multiple of ten), since without a
# GPU at hand native is no more than a guess either way.
function(qelcu_lowest_arch value out)
  string(REPLACE "," ";" items "${value}")
  set(best "")
  foreach(item IN LISTS items)
    if(item MATCHES "^([0-9]+)(-real|-virtual)?$")
      if(best STREQUAL "" OR CMAKE_MATCH_1 LESS best)
        set(best "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(best STREQUAL "")
    foreach(a IN LISTS offered)
      math(EXPR tens "${a} % 10")
      if("all-major" IN_LIST items AND NOT tens EQUAL 0)
        continue()
      endif()
      if(best STREQUAL "" OR a LESS best)
        set(best "${a}")
      endif()
    endforeach()
  endif()
  if(best STREQUAL "")
    set(best 75)
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()
if(NOT DEFINED ARCH)
  set(ARCH "")
endif()
qelcu_lowest_arch("${ARCH}" lowest)
set(archs ${lowest})
set(newest "")
foreach(a IN LISTS offered)
  if(newest STREQUAL "" OR a GREATER newest)
    set(newest "${a}")
  endif()
endforeach()
if(newest AND NOT newest EQUAL lowest)
  list(APPEND archs ${newest})
endif()

get_filename_component(name "${PROBE}" NAME_WE)
set(dir "${WORK}/${FLAGSET}/${name}")
file(MAKE_DIRECTORY "${dir}/include/qelcuda")
# The probes are device code: they see the cuda backend's configuration.
file(WRITE "${dir}/include/qelcuda/config.h"
  "#pragma once\n#define QELCUDA_BACKEND_HOST 0\n#define QELCUDA_BACKEND_CUDA 1\n#define QELCUDA_VERSION \"probe\"\n")

# The forms an exact result may not contain, each as a regular expression over
# one instruction's mnemonic (preceded by white space, followed by a blank).
set(m "(\\.[a-z0-9]+)*")
set(form_names fused ftz approx unrounded)
set(form_fused "[\n\t ](fma|mad)${m}\\.f(16|32|64)[ \t]")
set(form_ftz "[\n\t ][a-z]+${m}\\.ftz${m}[ \t]")
set(form_approx "[\n\t ][a-z0-9]+${m}\\.approx${m}[ \t]")
set(form_unrounded "[\n\t ](add|sub|mul|div|sqrt)${m}\\.f(32|64)[ \t]")

# Sets <prefix>_<form> to the number of instructions of each form in body.
function(qelcu_count_forms body prefix)
  foreach(f IN LISTS form_names)
    string(REGEX MATCHALL "${form_${f}}" hits "${body}")
    if(f STREQUAL "unrounded")
      list(FILTER hits EXCLUDE REGEX "\\.r[nzmp][. \t]")
    endif()
    list(LENGTH hits n)
    set(${prefix}_${f} ${n} PARENT_SCOPE)
  endforeach()
endfunction()

set(summary "")
foreach(arch IN LISTS archs)
  set(flags -std=c++17 -O3 --expt-relaxed-constexpr -arch=sm_${arch} ${user_flags} -I "${dir}/include" -I "${SOURCE_INCLUDE}")
  set(ptxfile "${dir}/${name}.sm_${arch}.ptx")
  execute_process(COMMAND "${NVCC}" ${flags} -ptx "${PROBE}" -o "${ptxfile}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}) does not compile for the device:\n${out}${err}")
  endif()
  # The platform's own math library keeps rarely taken slow paths out of line
  # (double-precision trigonometric argument reduction, __internal_*); those
  # are not ours to inline. Any other callee is a library function that did not inline.
  file(READ "${ptxfile}" ptx)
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
    message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}): call instructions in the PTX, to:\n  ${bad}")
  endif()

  # Kernel by kernel: ";" and brackets would split or join CMake list items.
  # Out-of-line functions (the math library's slow paths) end the kernel before them.
  string(REPLACE ";" "<sc>" body "${ptx}")
  string(REPLACE "[" "<lb>" body "${body}")
  string(REPLACE "]" "<rb>" body "${body}")
  string(REGEX REPLACE "\n[^\n]*\\.func[ \t]" "\n;.func " body "${body}")
  string(REPLACE ".entry " ";.entry " entries "${body}")
  list(POP_FRONT entries)
  set(exact 0)
  set(mixed "")
  set(faults "")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^\\.entry[ \t]+([A-Za-z0-9_$]+)")
      continue()
    endif()
    set(kernel "${CMAKE_MATCH_1}")
    if(kernel MATCHES "exact_")
      math(EXPR exact "${exact} + 1")
      qelcu_count_forms("${entry}" c)
      foreach(f IN LISTS form_names)
        if(c_${f} GREATER 0)
          list(APPEND faults "${kernel}: ${c_${f}} ${f}")
        endif()
      endforeach()
    elseif(kernel MATCHES "(mixed|mathref)_")
      # The unmangled name: _Z, its length, the name.
      set(plain "${kernel}")
      if(kernel MATCHES "^_Z([0-9]+)")
        string(LENGTH "${CMAKE_MATCH_0}" skip)
        string(SUBSTRING "${kernel}" ${skip} ${CMAKE_MATCH_1} plain)
      endif()
      string(REGEX MATCH "(mixed|mathref)_(.*)" _ "${plain}")
      set(role "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" key)
      qelcu_count_forms("${entry}" c)
      foreach(f IN LISTS form_names)
        set(${role}_${key}_${f} ${c_${f}})
      endforeach()
      set(${role}_${key}_name "${kernel}")
      if(role STREQUAL "mixed")
        list(APPEND mixed ${key})
      endif()
    endif()
  endforeach()
  foreach(key IN LISTS mixed)
    if(NOT DEFINED mathref_${key}_name)
      list(APPEND faults "${mixed_${key}_name}: no mathref_${key} kernel to compare with")
      continue()
    endif()
    foreach(f IN LISTS form_names)
      if(mixed_${key}_${f} GREATER mathref_${key}_${f})
        list(APPEND faults
             "${mixed_${key}_name}: ${mixed_${key}_${f}} ${f} where its math functions alone have ${mathref_${key}_${f}}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " faults)
    message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}): inexact forms in library arithmetic:\n  ${faults}\n"
                        "(PTX in ${ptxfile})")
  endif()

  execute_process(COMMAND "${NVCC}" -arch=sm_${arch} -cubin -Xptxas -v "${ptxfile}" -o "${dir}/${name}.sm_${arch}.cubin"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}): ptxas failed:\n${out}${err}")
  endif()
  string(REGEX MATCHALL "[0-9]+ bytes spill stores" spills "${out}${err}")
  foreach(s IN LISTS spills)
    if(NOT s MATCHES "^0 bytes")
      message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}): ptxas reports spilling (${s}):\n${out}${err}")
    endif()
  endforeach()
  string(REGEX MATCHALL "Compiling entry function '[^']+'" compiled "${out}${err}")
  list(LENGTH compiled ncompiled)
  if(ncompiled EQUAL 0)
    message(FATAL_ERROR "ptx_check: ${name} (${FLAGSET}, sm_${arch}): no kernel was compiled")
  endif()
  list(LENGTH mixed nmixed)
  string(APPEND summary "\n  sm_${arch}: ${ncompiled} kernels, ${exact} exact, ${nmixed} mixed")
endforeach()
message(STATUS "ptx_check: ${name} (${FLAGSET}): no calls, no spills, exact arithmetic throughout${summary}")
