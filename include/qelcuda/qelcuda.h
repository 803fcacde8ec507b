// qelcuda common header: the backend switch, the host/device qualifiers, the
// shared constants and the one spelling of a kernel launch.
#pragma once

// Checked before anything else, so that this is the first message an older
// standard gets (the constants below are C++17 hexadecimal literals).
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#  error "qelcuda needs C++17 or later: compile with -std=c++17 (nvcc: -std=c++17)"
#endif

#include "qelcuda/config.h"

#if QELCUDA_BACKEND_CUDA
#  if !defined(__CUDACC__)
#    error "this qelcuda was built for the cuda backend: compile code that includes it with nvcc"
#  endif
#  include <cuda_runtime.h>
#elif QELCUDA_BACKEND_HOST
#  if defined(__CUDACC__)
#    error "this qelcuda was built for the host backend: compile with a C++ compiler, or rebuild it with QELCUDA_BACKEND=cuda"
#  endif
// The CPU runtime declares the same names as the CUDA toolkit's runtime
// headers, which is why the two cannot meet: detected by the toolkit headers'
// include guards when they came first; when they come later, the same guards,
// defined here, make them empty.
#  if defined(__CUDA_RUNTIME_H__) || defined(__CUDA_RUNTIME_API_H__) || defined(__DRIVER_TYPES_H__) || \
      defined(__VECTOR_TYPES_H__)
#    error "this qelcuda was built for the host backend, whose CPU runtime replaces <cuda_runtime.h>: do not include CUDA toolkit headers in code that includes qelcuda (or rebuild qelcuda with QELCUDA_BACKEND=cuda and compile with nvcc)"
#  else
#    include "qelcuda/hostrt/runtime.h"
#    define __CUDA_RUNTIME_H__
#    define __CUDA_RUNTIME_API_H__
#    define __DRIVER_TYPES_H__
#    define __VECTOR_TYPES_H__
#  endif
#else
#  error "qelcuda/config.h names no backend"
#endif

#include <cstdint>
#include <utility>

// Host-and-device qualifiers.
#if QELCUDA_BACKEND_CUDA
#  define QELCU_HD __host__ __device__
#  define QELCU_HD_INLINE __host__ __device__ __forceinline__
#else
#  define QELCU_HD
#  define QELCU_HD_INLINE inline
#endif

static_assert(sizeof(long) == 8, "qelcuda needs a 64-bit long");
static_assert(sizeof(int) == 4, "qelcuda needs a 32-bit int");

namespace qelcuda {

// Internal linkage: every unit carries its own copy, on the host and, as a
// compile-time value, in device code.
static constexpr int qelcu_defnblocks = 256;
static constexpr int qelcu_defnthreads = 512;
static constexpr int qelcu_defcputhreads = 8;

static constexpr double nan = __builtin_nan("");    // 0x7FF8000000000000
static constexpr float fnan = __builtin_nanf("");   // 0x7FC00000
static constexpr double inf = __builtin_huge_val();  // 0x7FF0000000000000
static constexpr float finf = __builtin_huge_valf(); // 0x7F800000
// One ulp above the double nearest pi; every double multiple of pi is formed from it.
static constexpr double pi = 0x1.921fb54442d19p+1;  // 0x400921FB54442D19
static constexpr float pif = 0x1.921fb6p+1f;         // 0x40490FDB

namespace detail {
// For the library's operations on buffers a caller hands in: cudaSuccess when
// [p, p + bytes) lies in one device allocation. The CPU runtime knows its
// allocations and records cudaErrorIllegalAddress otherwise, the error the
// kernel would meet on a GPU; the CUDA runtime cannot tell, and the kernel finds out.
inline cudaError_t device_buffer_status(const void* p, size_t bytes) {
#if QELCUDA_BACKEND_CUDA
  (void)p;
  (void)bytes;
  return cudaSuccess;
#else
  return hostrt::check_device_range(p, bytes);
#endif
}
}  // namespace detail

// Launches kernel over grid x block with the given arguments; errors surface
// through cudaGetLastError as with any launch.
template <class... P, class... A>
inline void launch(void (*kernel)(P...), dim3 grid, dim3 block, A&&... args) {
#if QELCUDA_BACKEND_CUDA
  kernel<<<grid, block>>>(std::forward<A>(args)...);
#else
  hostrt::detail::launch_pack<P...> pack{kernel, {std::forward<A>(args)...}};
  hostrt::run_grid(grid, block, &hostrt::detail::launch_pack<P...>::run, &pack);
#endif
}

}  // namespace qelcuda
