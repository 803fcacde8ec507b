# Backend selection: everything that differs between the host and cuda builds lives here.

if(QELCUDA_BACKEND STREQUAL "cuda")
  if(NOT CMAKE_CUDA_COMPILER)
    find_program(QELCU_NVCC nvcc HINTS ENV CUDA_PATH PATHS /usr/local/cuda/bin)
    if(NOT QELCU_NVCC)
      message(FATAL_ERROR "QELCUDA_BACKEND=cuda needs nvcc (on PATH or under /usr/local/cuda/bin)")
    endif()
    set(CMAKE_CUDA_COMPILER "${QELCU_NVCC}" CACHE FILEPATH "CUDA compiler")
  endif()
  # The library targets compute capability 5.2; toolkits that dropped it get the
  # oldest architecture they still offer. A user's value always wins.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES OR CMAKE_CUDA_ARCHITECTURES STREQUAL "")
    execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-arch
      OUTPUT_VARIABLE _qelcu_archs ERROR_QUIET RESULT_VARIABLE _qelcu_rc)
    set(_qelcu_arch 52)
    if(_qelcu_rc EQUAL 0)
      string(REGEX MATCHALL "compute_[0-9]+" _qelcu_list "${_qelcu_archs}")
      set(_qelcu_min "")
      foreach(_a IN LISTS _qelcu_list)
        string(REPLACE "compute_" "" _n "${_a}")
        if(_qelcu_min STREQUAL "" OR _n LESS _qelcu_min)
          set(_qelcu_min ${_n})
        endif()
      endforeach()
      if(NOT _qelcu_min STREQUAL "" AND NOT "compute_52" IN_LIST _qelcu_list)
        set(_qelcu_arch ${_qelcu_min})
      endif()
    endif()
    if(NOT _qelcu_arch STREQUAL "52")
      message(STATUS "qelcuda: this CUDA toolkit no longer offers compute capability 5.2; using ${_qelcu_arch}")
    endif()
    set(CMAKE_CUDA_ARCHITECTURES ${_qelcu_arch} CACHE STRING "CUDA architectures")
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  set(QELCUDA_BACKEND_CUDA 1)
  set(QELCUDA_BACKEND_HOST 0)
else()
  set(QELCUDA_BACKEND_CUDA 0)
  set(QELCUDA_BACKEND_HOST 1)
endif()

# Every unit, test and example is written once as a .cu file; the helper that
# compiles them for the backend is the one the package exports to users.
include(qelcudaCudaSources)

# Flags of everything the project itself compiles. Host code never contracts
# a*b+c into a multiply-add, so host results are the exact roundings whatever
# -march is used; device code keeps nvcc's default contraction.
function(qelcu_default_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -Wall -Wextra>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off,-Wall --expt-relaxed-constexpr>)
  if(QELCUDA_BACKEND STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
  endif()
endfunction()

# An executable built from .cu sources with the project's flags.
function(qelcu_add_executable name)
  add_executable(${name} ${ARGN})
  qelcuda_cuda_sources(${name})
  qelcu_default_flags(${name})
  target_link_libraries(${name} PRIVATE qelcuda::qelcuda)
endfunction()

# The library's device code, linkable by consumers. Its sources are compiled
# as relocatable device code and left unresolved, so that a consumer's kernel
# may call any non-inline device function and the consumer's own device link
# resolves it: resolving inside the archive would hide that code from it.
# A shared library must resolve its own kernels' calls, and nvlink does not
# read shared objects; beside it goes a static archive of the same device code
# (qelcuda_device) that consumers' device links read. Its host half is never
# pulled in: the shared library already defines every host symbol first.
# The library keeps no device-side globals, so the program's copy of that code
# and the shared library's own cannot disagree.
# The archive's two properties travel with the export: they are what makes
# CMake device-link a consumer's program even where the program itself does
# not ask for separable compilation.
# QELCU_DEVICE_CODE_TARGET names that archive for install and export.
function(qelcu_library_device_code target)
  set(QELCU_DEVICE_CODE_TARGET "" PARENT_SCOPE)
  if(NOT QELCUDA_BACKEND STREQUAL "cuda")
    return()
  endif()
  target_link_libraries(${target} PUBLIC CUDA::cudart)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS OFF)
    # Appended: the target exports other properties of its own (its backend).
    set_property(TARGET ${target} APPEND PROPERTY EXPORT_PROPERTIES CUDA_SEPARABLE_COMPILATION CUDA_RESOLVE_DEVICE_SYMBOLS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS ON)
  set(_dev ${target}_device)
  add_library(${_dev} STATIC ${ARGN})
  qelcu_default_flags(${_dev})
  get_target_property(_inc ${target} INCLUDE_DIRECTORIES)
  target_include_directories(${_dev} PRIVATE ${_inc})
  target_compile_features(${_dev} PRIVATE cxx_std_17)
  set_target_properties(${_dev} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS OFF
                                           POSITION_INDEPENDENT_CODE ON
                                           EXPORT_PROPERTIES "CUDA_SEPARABLE_COMPILATION;CUDA_RESOLVE_DEVICE_SYMBOLS")
  target_link_libraries(${target} INTERFACE ${_dev})
  set(QELCU_DEVICE_CODE_TARGET ${_dev} PARENT_SCOPE)
endfunction()
