/// @file
/// qelcuda common header: the backend switch, the host/device qualifiers, the
/// shared constants and the one spelling of a kernel launch.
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
/// @name The CUDA toolkit's include guards
/// @{
/// Defined, with its three fellows, so that the toolkit's runtime headers
/// included after a qelcuda header are empty.
#    define __CUDA_RUNTIME_H__
#    define __CUDA_RUNTIME_API_H__
#    define __DRIVER_TYPES_H__
#    define __VECTOR_TYPES_H__
/// @}
#  endif
#else
#  error "qelcuda/config.h names no backend"
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Host-and-device qualifiers.
#if QELCUDA_BACKEND_CUDA
#  define QELCU_HD __host__ __device__
#  define QELCU_HD_INLINE __host__ __device__ __forceinline__
#else
/// Marks a function callable from host and device code: `__host__ __device__`
/// under nvcc, nothing on the host backend.
#  define QELCU_HD
/// QELCU_HD for an inline function: `__host__ __device__ __forceinline__`
/// under nvcc, `inline` on the host backend.
#  define QELCU_HD_INLINE inline
#endif

/// Forces inlining in host code, where an optimiser may decline large bodies
/// (the matrix algebra, whose rounding barriers count as instructions) and so
/// pay a call and a copy through the stack each time. Device code is inlined
/// by `__forceinline__` already; empty where the compiler is not GCC or clang.
#if !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#  define QELCU_HOST_ALWAYS_INLINE __attribute__((always_inline))
#else
#  define QELCU_HOST_ALWAYS_INLINE
#endif

static_assert(sizeof(long) == 8, "qelcuda needs a 64-bit long");
static_assert(sizeof(int) == 4, "qelcuda needs a 32-bit int");

namespace qelcuda {

// Internal linkage: every unit carries its own copy, on the host and, as a
// compile-time value, in device code.
/// Default number of blocks of the buffer operations' launches.
static constexpr int qelcu_defnblocks = 256;
/// Default number of threads per block of the buffer operations' launches.
static constexpr int qelcu_defnthreads = 512;
/// A default CPU thread count kept for existing code; the CPU runtime does not read it
/// (QELCU_THREADS and hostrt::set_threads choose its threads).
static constexpr int qelcu_defcputhreads = 8;

/// Quiet NaN, bits 0x7FF8000000000000. With `using namespace qelcuda` and
/// `<cmath>`, an unqualified `nan` is ambiguous with the C function: qualify it.
static constexpr double nan = __builtin_nan("");
/// Quiet float NaN, bits 0x7FC00000.
static constexpr float fnan = __builtin_nanf("");
/// Positive infinity, bits 0x7FF0000000000000.
static constexpr double inf = __builtin_huge_val();
/// Positive float infinity, bits 0x7F800000.
static constexpr float finf = __builtin_huge_valf();
/// Pi, bits 0x400921FB54442D19: one ulp above the double nearest pi (`M_PI`);
/// every double multiple of pi in the library is formed from it.
static constexpr double pi = 0x1.921fb54442d19p+1;
/// Pi as the float nearest it, bits 0x40490FDB.
static constexpr float pif = 0x1.921fb6p+1f;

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

/// Marks [address, address + bytes) of device memory as allowed to differ from
/// one run of a kernel to another (a result that depends on order on purpose):
/// the CPU runtime's race check (QELCU_RACECHECK=1) does not report it. Does
/// nothing under nvcc.
inline void racecheck_allow(const void* address, size_t bytes) {
#if QELCUDA_BACKEND_CUDA
  (void)address;
  (void)bytes;
#else
  hostrt::racecheck_allow(address, bytes);
#endif
}

namespace detail {

// Wrong arguments to launch stop at one of these, whose template arguments in
// the diagnostic say what was wrong: the kernel's parameter count and the
// number of arguments given, or which argument does not convert to which type.
template <size_t KernelParameters, size_t ArgumentsGiven>
struct launch_arguments {
  static constexpr bool value = KernelParameters == ArgumentsGiven;
  static_assert(value, "qelcuda::launch: the number of arguments differs from the kernel's parameter count "
                       "(launch_arguments<kernel parameters, arguments given>)");
};

template <size_t Index, class Parameter, class Argument>
struct launch_argument_converts {
  static constexpr bool value = std::is_convertible<Argument, Parameter>::value;
  static_assert(value, "qelcuda::launch: an argument does not convert to the kernel's parameter type "
                       "(launch_argument_converts<index from 0, parameter type, argument type>)");
};

template <class... T>
struct type_list {};

template <class Parameters, class Arguments>
struct launch_fit;

template <class... P, class... A>
struct launch_fit<type_list<P...>, type_list<A...>> {
  template <size_t... I>
  static constexpr bool convert(std::index_sequence<I...>) {
    return (launch_argument_converts<I, P, A>::value && ...);
  }
  // Checks the count first, so that a wrong count gives one diagnostic.
  static constexpr bool check() {
    if constexpr (launch_arguments<sizeof...(P), sizeof...(A)>::value) {
      return convert(std::index_sequence_for<P...>{});
    } else {
      return false;
    }
  }
};

// Calls a kernel known at compile time: on the host backend the call inlines
// into the block loop.
template <auto Kernel>
struct kernel_constant {
  template <class... P>
  void operator()(P&&... args) const {
    Kernel(std::forward<P>(args)...);
  }
  // The compiler's signature of this function names Kernel (reports of the CPU runtime).
  static const char* kernel_name() { return __PRETTY_FUNCTION__; }
  static const void* kernel_address() { return reinterpret_cast<const void*>(Kernel); }
};

}  // namespace detail

/// A launch's shape, the four values of a chevron launch (grid, block, shared bytes, stream): the
/// dynamic shared memory of each block (QELCU_DYNAMIC_SHARED) and the stream.
struct launch_shape {
  dim3 grid;                      ///< Blocks in the grid.
  dim3 block;                     ///< Threads per block.
  size_t shared_bytes = 0;        ///< Dynamic shared memory per block, in bytes.
  cudaStream_t stream = nullptr;  ///< The stream; null is the legacy default stream.
};

namespace detail {

// The one launch behind every spelling: its error, which the pending error
// (cudaGetLastError) holds as well. On the host backend `call` runs each
// emulated thread (the kernel's pointer, or a kernel_constant); under nvcc the
// kernel itself is launched.
template <class Call, class... P, class... A>
inline cudaError_t launch_with(Call call, void (*kernel)(P...), const launch_shape& shape, bool attributes,
                               A&&... args) {
  if constexpr (launch_fit<type_list<P...>, type_list<A&&...>>::check()) {
#if QELCUDA_BACKEND_CUDA
    (void)call;
    (void)attributes;
    kernel<<<shape.grid, shape.block, shape.shared_bytes, shape.stream>>>(std::forward<A>(args)...);
    return cudaPeekAtLastError();
#else
    using pack_t = hostrt::detail::launch_pack<Call, P...>;
    pack_t pack{call, {std::forward<A>(args)...}, shape.grid, shape.block, shape.shared_bytes};
    return hostrt::run_grid(shape.grid, shape.block, &pack_t::run, &pack,
                            hostrt::launch_extras{shape.shared_bytes, shape.stream, reinterpret_cast<const void*>(kernel),
                                                  attributes, hostrt::copy_of<pack_t>()});
#endif
  } else {
    return cudaErrorInvalidValue;
  }
}

}  // namespace detail

/// Launches kernel over grid x block with the given arguments; errors surface
/// through cudaGetLastError as with any launch. On the host backend each
/// emulated thread costs a call of the kernel through its pointer (a few
/// nanoseconds); launch<kernel>(grid, block, args...) below avoids that.
/// Arguments that do not fit the kernel's parameters stop at a static_assert
/// naming the counts or the argument and types.
template <class... P, class... A>
inline void launch(void (*kernel)(P...), dim3 grid, dim3 block, A&&... args) {
  detail::launch_with(kernel, kernel, launch_shape{grid, block}, false, std::forward<A>(args)...);
}

/// The same with dynamic shared memory or a stream:
/// `qelcuda::launch(k, {grid, block, bytes, stream}, args...)`
/// is the chevron launch of k with those four values.
template <class... P, class... A>
inline void launch(void (*kernel)(P...), const launch_shape& shape, A&&... args) {
  detail::launch_with(kernel, kernel, shape, false, std::forward<A>(args)...);
}

/// The same launch with the kernel named at compile time, where the caller
/// can (a function, not a pointer chosen at run time): on the host backend the
/// compiler then inlines the kernel into the loop over emulated threads, which
/// makes a kernel with little work per thread several times faster.
template <auto Kernel, class... A>
inline void launch(dim3 grid, dim3 block, A&&... args) {
  detail::launch_with(detail::kernel_constant<Kernel>{}, Kernel, launch_shape{grid, block}, false, std::forward<A>(args)...);
}

/// launch<kernel> with dynamic shared memory or a stream (see launch_shape).
template <auto Kernel, class... A>
inline void launch(const launch_shape& shape, A&&... args) {
  detail::launch_with(detail::kernel_constant<Kernel>{}, Kernel, shape, false, std::forward<A>(args)...);
}

}  // namespace qelcuda

#if QELCUDA_BACKEND_HOST
/// The CUDA runtime's template form of an extended launch: the kernel over
/// config's grid, block, dynamic shared bytes and stream. Launch attributes
/// are not supported: a config with attributes (numAttrs and attrs set), or a
/// null config, fails with cudaErrorInvalidValue and nothing runs.
template <class... P, class... A>
inline cudaError_t cudaLaunchKernelEx(const cudaLaunchConfig_t* config, void (*kernel)(P...), A&&... args) {
  const cudaLaunchConfig_t c = config != nullptr ? *config : cudaLaunchConfig_t{dim3(), dim3(), 0, nullptr, nullptr, 0};
  return qelcuda::detail::launch_with(kernel, kernel,
                                      qelcuda::launch_shape{c.gridDim, c.blockDim, c.dynamicSmemBytes, c.stream},
                                      config == nullptr || (c.numAttrs != 0 && c.attrs != nullptr),
                                      std::forward<A>(args)...);
}
#endif

// Dynamic shared memory: `name` is the running block's array of T, of the
// bytes the launch gave. Under nvcc this is exactly extern __shared__ T name[].
#if QELCUDA_BACKEND_CUDA
#  define QELCU_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#else
/// Declares `name` as the running block's dynamic shared memory, an array of T
/// of the bytes the launch gave (64-byte aligned). Under nvcc this is exactly
/// `extern __shared__ T name[]`.
#  define QELCU_DYNAMIC_SHARED(T, name) T* const name = static_cast<T*>(::qelcuda::hostrt::detail::dynamic_shared_base)
#endif
