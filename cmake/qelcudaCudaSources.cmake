# qelcuda_cuda_sources(<target>...)
#
# Prepares the .cu sources of each target for the backend that the qelcuda it
# links was built for, so one CMakeLists serves both:
#   host  the .cu files are compiled by the C++ compiler; without this CMake
#         hands them to a CUDA compiler, or, where CUDA is not enabled, leaves
#         them out of the build without a word.
#   cuda  CUDA is enabled in the calling directory if it is not yet, and the
#         targets use separable compilation, so that their kernels may call
#         qelcuda's device functions (the device link resolves them).
# Call it at directory scope once find_package(qelcuda) or
# add_subdirectory(qelcuda) has made the target qelcuda::qelcuda.
macro(qelcuda_cuda_sources)
  _qelcuda_backend(_qelcuda_cs_backend)
  # A macro, not a function: enable_language must run at directory scope.
  if(_qelcuda_cs_backend STREQUAL "cuda" AND NOT CMAKE_CUDA_COMPILER_LOADED)
    enable_language(CUDA)
  endif()
  _qelcuda_prepare_targets(${_qelcuda_cs_backend} ${ARGN})
  unset(_qelcuda_cs_backend)
endmacro()

# The backend is a property of the library target, so an installed package
# and a source tree answer the same way.
function(_qelcuda_backend out)
  if(NOT TARGET qelcuda::qelcuda)
    message(FATAL_ERROR "qelcuda_cuda_sources: no target qelcuda::qelcuda; call find_package(qelcuda) or add_subdirectory first")
  endif()
  get_target_property(_b qelcuda::qelcuda QELCUDA_BACKEND)
  if(NOT _b MATCHES "^(host|cuda)$")
    message(FATAL_ERROR "qelcuda_cuda_sources: qelcuda::qelcuda names no backend")
  endif()
  set(${out} ${_b} PARENT_SCOPE)
endfunction()

function(_qelcuda_prepare_targets backend)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "qelcuda_cuda_sources: '${t}' is not a target")
    endif()
    if(backend STREQUAL "cuda")
      set_target_properties(${t} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
      continue()
    endif()
    get_target_property(_dir ${t} SOURCE_DIR)
    get_target_property(_srcs ${t} SOURCES)
    set(_cu "")
    foreach(s IN LISTS _srcs)
      if(s MATCHES "\\.cu$" AND NOT s MATCHES "\\$<")
        if(NOT IS_ABSOLUTE "${s}")
          set(s "${_dir}/${s}")
        endif()
        list(APPEND _cu "${s}")
      endif()
    endforeach()
    if(_cu)
      set_source_files_properties(${_cu} TARGET_DIRECTORY ${t} PROPERTIES LANGUAGE CXX)
    endif()
  endforeach()
endfunction()
