/// @file
/// The CPU runtime: the part of the CUDA runtime API that qelcuda and its users
/// call, implemented on the host so that the same source builds and runs where no
/// GPU exists. Names are the CUDA ones, in the global namespace.
///
/// Kernels run to completion inside the launch call (under the late schedule:
/// inside the call that synchronises with it), on CPU threads, each block on
/// one of them; every (block, thread) pair runs exactly once. Streams and
/// events: streams.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__CUDACC__)
#error "the qelcuda CPU runtime is for the host backend; build with QELCUDA_BACKEND=cuda to use nvcc"
#endif

// ---- qualifiers: device code is ordinary host code here ----------------------
/// Host-function qualifier: empty, since device code is ordinary host code here.
#define __host__
/// Device-function qualifier: empty.
#define __device__
/// Kernel qualifier: empty; launch kernels with qelcuda::launch.
#define __global__
// Constant memory is ordinary memory, written by cudaMemcpyToSymbol (symbols.h).
/// Constant-memory qualifier: the variable is ordinary memory, which host code
/// and kernels may also write (a GPU's kernels may not).
#define __constant__
// One block at a time runs on a CPU thread, so its shared variables are that
// thread's. Constructed once per CPU thread, never per block: as on a GPU, a
// block finds whatever the last one left.
/// Shared-memory qualifier: `static thread_local`, one variable per CPU thread
/// and so per running block; constructed once per CPU thread, not reset between blocks.
#define __shared__ static thread_local
/// `inline`.
#define __forceinline__ inline

// ---- error codes -------------------------------------------------------------
/// Any int is a value of the type, so that a code from elsewhere can be passed
/// and refused.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorMisalignedAddress = 716,
  cudaErrorInvalidDevice = 101,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorUnknown = 999
};
/// The runtime's error code, as CUDA's.
typedef enum cudaError cudaError_t;

/// Direction of a copy. cudaMemcpyDefault infers it from the pointers, as on a
/// GPU with unified addressing.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

/// Three unsigned ints: the type of threadIdx and blockIdx.
struct uint3 {
  /// @{
  /// The components x, y and z.
  unsigned int x, y, z;
  /// @}
};

/// A launch extent in three dimensions; unnamed dimensions are 1.
struct dim3 {
  /// @{
  /// The components x, y and z.
  unsigned int x, y, z;
  /// @}
  /// vx x vy x vz; dim3(n) is n x 1 x 1.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

/// Streams: streams.h. A null handle is the legacy default stream.
typedef struct CUstream_st* cudaStream_t;

/// Launch attributes are not supported: a configuration's attrs must be null.
typedef struct cudaLaunchAttribute_st cudaLaunchAttribute;

/// The configuration of cudaLaunchKernelEx.
typedef struct cudaLaunchConfig_st {
  /// Blocks in the grid.
  dim3 gridDim;
  /// Threads per block.
  dim3 blockDim;
  /// Dynamic shared memory per block, in bytes.
  size_t dynamicSmemBytes;
  /// The stream; null is the legacy default stream.
  cudaStream_t stream;
  /// Launch attributes: must be null (with numAttrs 0).
  cudaLaunchAttribute* attrs;
  /// Number of launch attributes: must be 0.
  unsigned int numAttrs;
/// cudaLaunchConfig_st's CUDA name.
} cudaLaunchConfig_t;

/// Kernel attributes cudaFuncSetAttribute takes.
enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9
};

/// Device limits of cudaDeviceSetLimit and cudaDeviceGetLimit; only
/// cudaLimitStackSize is supported.
enum cudaLimit {
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02
};

/// Built-ins of the emulated thread that is running on this CPU thread.
inline thread_local uint3 threadIdx{0, 0, 0};
/// The running thread's block index in the grid.
inline thread_local uint3 blockIdx{0, 0, 0};
/// The running launch's block shape.
inline thread_local dim3 blockDim{1, 1, 1};
/// The running launch's grid shape.
inline thread_local dim3 gridDim{1, 1, 1};

#include "qelcuda/hostrt/block.h"
#include "qelcuda/hostrt/warp.h"

// ---- runtime API -------------------------------------------------------------
// Errors: each host thread has a pending error, which cudaGetLastError returns
// and clears. A kernel failure (cudaErrorLaunchFailure, cudaErrorIllegalAddress,
// cudaErrorMisalignedAddress) is sticky, as on a GPU: it belongs to the device
// on which it happened, and every later call that uses that device returns it
// (cudaGetLastError too, without clearing it) until cudaDeviceReset.
// cudaGetDeviceCount, cudaGetDevice and cudaSetDevice are not stopped by it,
// so that the failed device can be chosen and reset. cudaDeviceReset destroys
// the current device's state: it frees every allocation on that device
// (pointers into them become invalid) and clears its sticky error and the
// calling thread's pending error.
//
// Work on a device from several host threads: cudaFree, cudaFreeHost and
// cudaDeviceReset wait, as on a GPU, for the kernels and copies running on the
// memory's device (cudaFreeHost: on any device) that began before the call,
// and cudaDeviceSynchronize for those on the current device; work that begins
// later is not waited for. Work issued to a stream counts from the moment it
// is issued (streams.h); what the late schedule deferred among it, they run. Called from kernel code they wait only for work
// older than the launch that code belongs to. Meanwhile a copy or fill whose
// range is being freed fails with cudaErrorInvalidValue. Kernel code runs with
// its launch's device current, and a launch from kernel code that fails the
// device fails the launch it was made from.
/// Allocates size bytes of device memory on the current device and records the
/// allocation. Past the device memory limit: cudaErrorMemoryAllocation with
/// *devPtr null. Size 0 gives a null pointer and cudaSuccess. In strict mode the
/// memory is closed to host code and holds all bits set; otherwise it reads zero.
cudaError_t cudaMalloc(void** devPtr, size_t size);
template <class T>
/// cudaMalloc for a typed pointer.
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
/// Frees a device allocation (null: nothing) after the work that began on its
/// device before the call. An address that is not a live allocation is
/// cudaErrorInvalidValue and nothing changes.
cudaError_t cudaFree(void* devPtr);
/// Copies count bytes. Each side the kind names as device memory must lie
/// inside one live allocation (or a symbol whose address was taken), otherwise
/// cudaErrorInvalidValue and nothing is copied; a kind outside cudaMemcpyKind
/// is cudaErrorInvalidMemcpyDirection. Counts as a memcpy for fault injection.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
/// Sets count bytes of device memory to the low byte of value, with
/// cudaMemcpy's range checks.
cudaError_t cudaMemset(void* devPtr, int value, size_t count);

/// Pinned host memory: ordinary host memory, which host code may touch (in
/// strict mode too), kernels on any device may read and write, and cudaMemcpy
/// treats as host memory. It
/// is recorded, so that cudaFreeHost of anything else fails with
/// cudaErrorInvalidValue and changes nothing, and is counted apart from device
/// memory (pinned_memory_used). cudaDeviceReset leaves it alone. Flag bits
/// other than these are refused with cudaErrorInvalidValue.
constexpr unsigned int cudaHostAllocDefault = 0;
/// cudaHostAlloc flag; accepted, changes nothing.
constexpr unsigned int cudaHostAllocPortable = 1;
/// cudaHostAlloc flag; accepted, changes nothing (host memory is device-visible here).
constexpr unsigned int cudaHostAllocMapped = 2;
/// cudaHostAlloc flag; accepted, changes nothing.
constexpr unsigned int cudaHostAllocWriteCombined = 4;
/// Allocates size bytes of pinned host memory; an unknown flag bit is
/// cudaErrorInvalidValue.
cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
template <class T>
/// cudaHostAlloc for a typed pointer.
inline cudaError_t cudaHostAlloc(T** pHost, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(pHost), size, flags);
}
/// Allocates size bytes of pinned host memory (cudaHostAlloc with cudaHostAllocDefault).
cudaError_t cudaMallocHost(void** ptr, size_t size);
template <class T>
/// cudaMallocHost for a typed pointer.
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
/// CUDA's C++ form with flags: cudaHostAlloc's.
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
/// Frees pinned host memory after the running work that began before the call,
/// on every device; anything else is cudaErrorInvalidValue and nothing changes.
cudaError_t cudaFreeHost(void* ptr);

/// Waits for the current device's work that began before the call; then returns
/// the device's sticky error, if any.
cudaError_t cudaDeviceSynchronize();
/// Returns and clears the calling host thread's pending error; a device's
/// sticky error is returned and stays.
cudaError_t cudaGetLastError();
/// Returns the pending error without clearing it.
cudaError_t cudaPeekAtLastError();
/// The error's description, as CUDA words it; "unrecognized error code" for an
/// unknown one.
const char* cudaGetErrorString(cudaError_t error);
/// The error's enumerator name, such as "cudaErrorInvalidValue".
const char* cudaGetErrorName(cudaError_t error);
/// The number of emulated devices (QELCU_DEVICES, default 1).
cudaError_t cudaGetDeviceCount(int* count);
/// The calling host thread's current device; in kernel code, the launch's device.
cudaError_t cudaGetDevice(int* device);
/// Makes device current for the calling host thread; cudaErrorInvalidDevice
/// outside the count.
cudaError_t cudaSetDevice(int device);
/// Destroys the current device's state after its running work: frees its
/// allocations, streams and events, and clears its sticky error and the calling
/// thread's pending error. Pinned memory and symbols are left as they are.
cudaError_t cudaDeviceReset();

/// Dynamic shared memory a block of `func` may have: 48 KB unless raised here,
/// up to the device's opt-in maximum (qelcuda::hostrt::shared_memory_optin).
/// The carveout is a hint and accepted (0-100, or -1).
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <class T>
/// cudaFuncSetAttribute for a kernel's pointer.
inline cudaError_t cudaFuncSetAttribute(T* func, cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}

/// cudaLimitStackSize is each emulated thread's stack once its block waits;
/// a request can only raise it above the CPU runtime's default (a few KB of a
/// GPU thread's locals take more on the host). Other limits: not supported.
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
/// The limit's value: for cudaLimitStackSize the stack of each emulated thread
/// once its block waits; other limits are cudaErrorUnsupportedLimit.
cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit);

/// Kernel code: ends the launch with cudaErrorLaunchFailure (sticky), as the
/// device's trap instruction does. Outside kernel code it ends the process.
[[noreturn]] void __trap();

// ---- controls of the CPU runtime ---------------------------------------------
namespace qelcuda {
namespace hostrt {

/// Runtime calls that fault injection can make fail.
enum class op { malloc, memcpy, launch };

/// Makes the nth call (1 = the next one) of `which` from now on fail with `code`
/// and do nothing else; the failure is what the runtime's own would be, so a
/// sticky code stays until cudaDeviceReset. Several injections may be pending
/// at once. Two aimed at the same call apply in turn, in the order injected:
/// that call fails with the first code and the next call of `which` with the
/// second. Refused (false, nothing pending) for nth < 1, an operation outside
/// the enum, and a code that is cudaSuccess or not one of the runtime's codes.
bool inject_fault(op which, int nth, cudaError_t code);
/// Drops every pending injected fault.
void clear_faults();
/// Calls of `which` made so far in this process (failed ones included): lets a
/// test find every call site of an operation and inject a fault at each in turn.
size_t call_count(op which);

/// Device memory each emulated device may hold, in bytes. The default is the
/// machine's physical memory, or QELCU_DEVICE_MEMORY's figure;
/// SIZE_MAX lifts the limit. An allocation holds whole pages, and the limit and
/// the figures below count those: 1 byte holds one page.
void set_device_memory_limit(size_t bytes);
/// Back to the default.
void reset_device_memory_limit();
/// The device memory limit in bytes (per device).
size_t device_memory_limit();
/// Device memory the device holds, in whole pages as the limit counts.
size_t device_memory_used(int device);
/// Most device memory held at once since the start or the last reset.
size_t device_memory_peak(int device);
/// Starts every device's peak over from what it holds now.
void reset_device_memory_peak();
/// Live device allocations on all devices.
size_t live_allocations();
/// Live pinned host blocks (cudaMallocHost, cudaHostAlloc), and the whole pages
/// they hold.
size_t pinned_allocations();
/// Bytes the live pinned blocks hold, in whole pages.
size_t pinned_memory_used();
/// True when p lies inside a live device allocation.
bool is_device_pointer(const void* p);
/// cudaSuccess when [p, p + bytes) lies inside one live device allocation;
/// otherwise records and returns cudaErrorIllegalAddress, the error a kernel
/// reading the range on a GPU would end with (sticky, as there).
cudaError_t check_device_range(const void* p, size_t bytes);

/// Strict mode (QELCU_STRICT=1) for allocations made while it is on: host code
/// cannot touch them outside kernels and copies, each ends at a guard page (its
/// size rounded up to 256 bytes meets it), and new memory holds all bits set.
/// A touch that a GPU would not allow ends the process with one line on stderr
/// naming the address, the allocation and who touched it.
void set_strict(bool on);
/// Whether strict mode is on for new allocations.
bool strict();
/// How strict allocations made from now on keep host code out: a memory
/// protection key (true, the default, where the machine offers one) or page
/// protection (false).
void set_strict_protection_keys(bool use);
/// Whether the machine offers memory protection keys to strict mode.
bool protection_keys_available();

/// The order launches run in (QELCU_SCHEDULE): "forward" (blocks and each
/// block's threads in index order, the default), "reverse", "shuffle" (an
/// order drawn from a fresh seed, printed once on stderr) or "shuffle:SEED"
/// (that order again), optionally with ",late": work issued to a stream then
/// runs at the latest moment CUDA allows, the next call that synchronises with
/// it. Takes effect at the next launch; false (no change) for any other text.
bool set_schedule(const char* text);
/// The current schedule, in the form that replays it.
std::string schedule();
/// The race check (QELCU_RACECHECK=1): each launch runs twice from the same
/// device memory under two schedules, and a difference fails it.
void set_racecheck(bool on);
/// Whether the race check is on.
bool racecheck();
/// Marks [address, address + bytes) as allowed to differ between the race
/// check's two runs (qelcuda::racecheck_allow). False, and nothing marked,
/// unless the range lies in one live device allocation, pinned block or
/// device symbol the runtime knows; the mark goes when that memory is freed.
bool racecheck_allow(const void* address, size_t bytes);

/// CPU threads used by launches and large copies (QELCU_THREADS; default, and
/// 0: OpenMP's default). Safe from any thread at any moment; takes effect at
/// the next launch. Refuses (false, no change) what QELCU_THREADS refuses:
/// n < 0 or n > 1024.
bool set_threads(int n);
/// The CPU threads launches use now (after set_threads, or OpenMP's default).
int threads();

/// Number of emulated devices (QELCU_DEVICES; default 1). Refuses (false, no
/// change) what QELCU_DEVICES refuses: n < 1 or n > 64.
bool set_device_count(int n);

/// True while the calling CPU thread runs an emulated GPU thread (kernel code).
bool in_kernel();

/// Runs body(ctx, begin, end) over [0, count) split into contiguous pieces, on up
/// to threads() CPU threads, and returns when all are done. Returns false when a
/// piece threw.
bool parallel_for(size_t count, void (*body)(void*, size_t, size_t), void* ctx);

/// Dynamic shared memory per block without cudaFuncSetAttribute, and at most with it.
constexpr size_t shared_memory_default = 48 * 1024;
/// The most dynamic shared memory a kernel may be given (227 KB).
constexpr size_t shared_memory_optin = 227 * 1024;

/// How a launch deferred to a later synchronising call (the late schedule)
/// keeps its own copy of the context its body reads: make copies it to the
/// heap, drop frees that copy. Null: the launch runs when issued.
struct launch_copy {
  /// Copies ctx to the heap.
  void* (*make)(const void* ctx) = nullptr;
  /// Frees what make made.
  void (*drop)(void* copy) = nullptr;
};
/// The launch_copy of a context of type T.
template <class T>
inline launch_copy copy_of() {
  return {[](const void* ctx) -> void* { return new T(*static_cast<const T*>(ctx)); },
          [](void* copy) { delete static_cast<T*>(copy); }};
}

/// What a launch asks for besides its shape.
struct launch_extras {
  /// Dynamic shared memory per block.
  size_t shared_bytes = 0;        // dynamic shared memory per block
  /// The stream; null is the legacy default stream.
  cudaStream_t stream = nullptr;
  /// The kernel, for its cudaFuncSetAttribute limit.
  const void* kernel = nullptr;   // for its cudaFuncSetAttribute limit
  /// No configuration, or launch attributes: the launch is refused.
  bool unsupported = false;       // no configuration, or launch attributes
  /// How a deferred launch copies ctx (null: it runs when issued).
  launch_copy copy = {};
};

/// Runs a checked launch (pending faults, then the configuration) whose emulated
/// threads are handed out in contiguous ranges of the global thread index
/// (block-major): range_body(ctx, first, end) runs threads [first, end) itself,
/// setting the built-ins, and runs whole blocks (those that start in the range).
/// The launching thread's built-ins are kept. How many CPU threads take part
/// depends on what the first few emulated threads cost.
cudaError_t run_grid(dim3 grid, dim3 block, void (*range_body)(void*, size_t, size_t), void* ctx,
                     const launch_extras& extras = {});

/// As run_grid, for bodies that do not read the built-ins. `work` (when not 0)
/// is the number of elements the launch touches in all: CPU threads are then
/// taken in proportion to it, so that small work stays on the calling thread.
/// This is how grid-stride kernels run "row by row".
cudaError_t run_grid_chunks(dim3 grid, dim3 block, void (*chunk_body)(void*, size_t, size_t), void* ctx,
                            size_t work = 0, launch_copy copy = {});

namespace detail {

template <class K, class = void>
struct kernel_naming {
  static const char* name() { return nullptr; }
  static const void* address(const K& k) { return reinterpret_cast<const void*>(k); }
};
template <class K>
struct kernel_naming<K, std::void_t<decltype(K::kernel_name())>> {
  static const char* name() { return K::kernel_name(); }
  static const void* address(const K&) { return K::kernel_address(); }
};

// K is the kernel's pointer type, or a stateless caller of a kernel known at
// compile time.
template <class K, class... P>
struct launch_pack {
  K kernel;
  std::tuple<std::decay_t<P>...> args;
  dim3 grid, block;
  size_t shared_bytes;

  /// The current block's threads from linear index `first`, as one loop in the
  /// caller's translation unit: each thread costs one call of the kernel and
  /// the stores of the built-ins that changed. Once a thread of the block has
  /// waited, each call runs one thread (the runner decides which runs next).
  static void run_from(const void* self, unsigned first) {
    const auto& pack = *static_cast<const launch_pack*>(self);
    // Local copies can stay in registers across the calls; the pack's own
    // would be reloaded after every one.
    const K kernel = pack.kernel;
    const auto args = pack.args;
    const dim3 b = pack.block;
    // Past the first thread the runner has set threadIdx to `first`'s.
    unsigned tx = 0, ty = 0, tz = 0;
    if (first != 0) {
      tx = threadIdx.x;
      ty = threadIdx.y;
      tz = threadIdx.z;
    }
    for (; tz < b.z; ++tz, ty = 0) {
      threadIdx.z = tz;
      for (; ty < b.y; ++ty, tx = 0) {
        threadIdx.y = ty;
        for (unsigned x = tx; x < b.x; ++x) {
          threadIdx.x = x;
          // Each emulated thread gets its own copy of the arguments, as on a GPU.
          std::apply(kernel, args);
          if (threads_wait) return;
        }
      }
    }
  }

  /// The current block's threads from the last down to the first, as one loop
  /// (the reverse schedule), returning after the first one that waits and ends.
  static void run_down(const void* self) {
    const auto& pack = *static_cast<const launch_pack*>(self);
    const K kernel = pack.kernel;
    const auto args = pack.args;
    const dim3 b = pack.block;
    for (unsigned tz = b.z; tz-- > 0;) {
      threadIdx.z = tz;
      for (unsigned ty = b.y; ty-- > 0;) {
        threadIdx.y = ty;
        for (unsigned x = b.x; x-- > 0;) {
          threadIdx.x = x;
          std::apply(kernel, args);
          if (threads_wait) return;
        }
      }
    }
  }

  /// The thread the runner has set threadIdx to.
  static void run_one(const void* self) {
    const auto& pack = *static_cast<const launch_pack*>(self);
    const auto args = pack.args;
    std::apply(pack.kernel, args);
  }

  /// Emulated threads [first, end) of the grid (block-major): the blocks that
  /// start there, so that a block is never split between CPU threads.
  static void run(void* self, size_t first, size_t end) {
    const auto& pack = *static_cast<const launch_pack*>(self);
    gridDim = pack.grid;
    blockDim = pack.block;
    const size_t per_block = size_t(pack.block.x) * pack.block.y * pack.block.z;
    const block_program program{&run_from, &run_down, &run_one, self, kernel_naming<K>::name(),
                                kernel_naming<K>::address(pack.kernel)};
    run_blocks(program, pack.grid, pack.block, pack.shared_bytes, (first + per_block - 1) / per_block,
               (end + per_block - 1) / per_block);
  }
};

}  // namespace detail

}  // namespace hostrt
}  // namespace qelcuda

// Device functions, a header per family.
#include "qelcuda/hostrt/atomics.h"
#include "qelcuda/hostrt/intrinsics.h"
#include "qelcuda/hostrt/symbols.h"
// Device properties, managed and pitched memory.
#include "qelcuda/hostrt/device.h"
// Streams and events.
#include "qelcuda/hostrt/streams.h"
