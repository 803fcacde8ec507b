# How the examples reach qelcuda: from an install prefix (find_package, with
# CMAKE_PREFIX_PATH), or from a source tree next to them (QELCUDA_SOURCE_DIR),
# then built as part of the example's own build.
set(QELCUDA_SOURCE_DIR "" CACHE PATH "Build qelcuda from this source tree instead of finding an installed one")
if(QELCUDA_SOURCE_DIR)
  add_subdirectory("${QELCUDA_SOURCE_DIR}" qelcuda EXCLUDE_FROM_ALL)
else()
  find_package(qelcuda CONFIG REQUIRED)
endif()
