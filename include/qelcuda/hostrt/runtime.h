// The CPU runtime: the part of the CUDA runtime API that qelcuda and its users
// call, implemented on the host so that the same source builds and runs where no
// GPU exists. Names are the CUDA ones, in the global namespace.
//
// What it does not provide: shared memory, __syncthreads, atomics, streams and
// events. Kernels run to completion inside the launch call, on a pool of CPU
// threads; every (block, thread) pair runs exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__CUDACC__)
#error "the qelcuda CPU runtime is for the host backend; build with QELCUDA_BACKEND=cuda to use nvcc"
#endif

// ---- qualifiers: device code is ordinary host code here ----------------------
#define __host__
#define __device__
#define __global__
#define __constant__
#define __shared__ static_assert(false, "shared memory is not provided by the CPU runtime");
#define __forceinline__ inline

// ---- error codes -------------------------------------------------------------
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorInvalidDevice = 101,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Built-ins of the emulated thread that is running on this CPU thread.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

// ---- runtime API -------------------------------------------------------------
// Errors: each host thread has a pending error, which cudaGetLastError returns
// and clears. A kernel failure (cudaErrorLaunchFailure, cudaErrorIllegalAddress)
// is sticky, as on a GPU: it belongs to the device on which it happened, and
// every later call that uses that device returns it (cudaGetLastError too,
// without clearing it) until cudaDeviceReset. cudaGetDeviceCount, cudaGetDevice
// and cudaSetDevice are not stopped by it, so that the failed device can be
// chosen and reset. cudaDeviceReset destroys the current device's state: it
// frees every allocation on that device (pointers into them become invalid)
// and clears its sticky error and the calling thread's pending error.
cudaError_t cudaMalloc(void** devPtr, size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceReset();

// Kernel code: ends the launch with cudaErrorLaunchFailure (sticky), as the
// device's trap instruction does. Outside kernel code it ends the process.
[[noreturn]] void __trap();

// ---- controls of the CPU runtime ---------------------------------------------
namespace qelcuda {
namespace hostrt {

// Runtime calls that fault injection can make fail.
enum class op { malloc, memcpy, launch };

// Makes the nth call (1 = the next one) of `which` from now on fail with `code`
// and do nothing else; the failure is what the runtime's own would be, so a
// sticky code stays until cudaDeviceReset. Several injections may be pending
// at once. Two aimed at the same call apply in turn, in the order injected:
// that call fails with the first code and the next call of `which` with the
// second. Refused (false, nothing pending) for nth < 1 or cudaSuccess.
bool inject_fault(op which, int nth, cudaError_t code);
void clear_faults();
// Calls of `which` made so far in this process (failed ones included): lets a
// test find every call site of an operation and inject a fault at each in turn.
size_t call_count(op which);

// Device memory each emulated device may hold, in bytes (SIZE_MAX: unlimited,
// the default; QELCU_DEVICE_MEMORY sets it at start, with an optional K, M or G).
void set_device_memory_limit(size_t bytes);
size_t device_memory_limit();
size_t device_memory_used(int device);
// Most device memory held at once since the start or the last reset.
size_t device_memory_peak(int device);
void reset_device_memory_peak();
// Live device allocations on all devices.
size_t live_allocations();
// True when p lies inside a live device allocation.
bool is_device_pointer(const void* p);

// Strict mode (QELCU_STRICT=1): device allocations live in pages of their own
// that host code cannot touch except while a kernel or a copy runs, so a host
// dereference of a device pointer faults at once, as it would with a GPU.
void set_strict(bool on);
bool strict();

// CPU threads used by launches (QELCU_THREADS; default all cores). 0 restores the default.
void set_threads(int n);
int threads();

// Number of emulated devices (QELCU_DEVICES; default 1).
void set_device_count(int n);

// True while the calling CPU thread runs an emulated GPU thread (kernel code).
bool in_kernel();

// Runs body(ctx, begin, end) over [0, count) split into contiguous pieces, one per
// CPU thread, and returns when all are done. Returns false when a piece threw.
bool parallel_for(size_t count, void (*body)(void*, size_t, size_t), void* ctx);

// Runs thread_body(ctx) once for every (block, thread) of the configuration, with
// the built-ins set. Checks the configuration and pending faults first.
cudaError_t run_grid(dim3 grid, dim3 block, void (*thread_body)(void*), void* ctx);

// As run_grid, but hands out the emulated threads in contiguous ranges of the
// global thread index (block-major): chunk_body(ctx, first, end) runs threads
// [first, end) itself, in whatever order keeps each thread's own work in order.
// The built-ins are not set. This is how grid-stride kernels run "row by row".
cudaError_t run_grid_chunks(dim3 grid, dim3 block, void (*chunk_body)(void*, size_t, size_t), void* ctx);

namespace detail {
template <class... P>
struct launch_pack {
  void (*kernel)(P...);
  std::tuple<std::decay_t<P>...> args;
  static void run(void* self) {
    auto* pack = static_cast<launch_pack*>(self);
    // Each emulated thread gets its own copy of the arguments, as on a GPU.
    std::apply(pack->kernel, pack->args);
  }
};
}  // namespace detail

}  // namespace hostrt
}  // namespace qelcuda
