# The `docs` target: the API reference, HTML under <build>/docs/html.
#
# Doxygen reads the headers as a host-backend compile does: a config.h made
# for the host backend, whatever backend this build is for, comes first in its
# include path. Configure succeeds without doxygen; the target then says what
# is missing and fails. QELCUDA_DOCS_WARNINGS_AS_ERRORS (CI turns it on) makes
# any Doxygen warning, an undocumented public name among them, fail the build.

option(QELCUDA_DOCS_WARNINGS_AS_ERRORS "Fail the docs target on any Doxygen warning" OFF)

find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs
    COMMAND "${CMAKE_COMMAND}" -E echo "qelcuda: doxygen not found: install it (Debian: apt-get install doxygen) and reconfigure to build the API reference"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
  return()
endif()

function(_qelcu_docs_config_header dir)
  set(QELCUDA_BACKEND_HOST 1)
  set(QELCUDA_BACKEND_CUDA 0)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/config.h.in" "${dir}/qelcuda/config.h" @ONLY)
endfunction()

set(QELCU_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
set(QELCU_DOCS_CONFIG_DIR "${PROJECT_BINARY_DIR}/docs/include")
_qelcu_docs_config_header("${QELCU_DOCS_CONFIG_DIR}")
if(QELCUDA_DOCS_WARNINGS_AS_ERRORS)
  # Every warning is printed, then the run fails.
  set(QELCU_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(QELCU_DOXYGEN_WARN_AS_ERROR NO)
endif()
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${PROJECT_BINARY_DIR}/docs/Doxyfile" @ONLY)

file(GLOB_RECURSE _qelcu_doc_inputs CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/qelcuda/*.h" "${PROJECT_SOURCE_DIR}/docs/mainpage.dox")
# The stamp is written only when doxygen succeeds, so that a failed run is
# run again; pages of names that no longer exist must not outlive them.
add_custom_command(OUTPUT "${QELCU_DOCS_OUTPUT}/docs.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${QELCU_DOCS_OUTPUT}/html" "${QELCU_DOCS_OUTPUT}/docs.stamp"
  COMMAND Doxygen::doxygen "${PROJECT_BINARY_DIR}/docs/Doxyfile"
  COMMAND "${CMAKE_COMMAND}" -E touch "${QELCU_DOCS_OUTPUT}/docs.stamp"
  DEPENDS ${_qelcu_doc_inputs} "${PROJECT_BINARY_DIR}/docs/Doxyfile" "${QELCU_DOCS_CONFIG_DIR}/qelcuda/config.h"
  COMMENT "API reference: ${QELCU_DOCS_OUTPUT}/html/index.html"
  VERBATIM)
add_custom_target(docs DEPENDS "${QELCU_DOCS_OUTPUT}/docs.stamp")
