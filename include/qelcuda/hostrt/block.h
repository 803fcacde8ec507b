/// @file
/// Blocks of the CPU runtime: barriers and dynamic shared memory. Included by
/// qelcuda/hostrt/runtime.h; include qelcuda/qelcuda.h rather than this.
///
/// A block runs on one CPU thread, its threads one after another as a plain
/// loop. The first thread that waits (a barrier here, a warp collective in
/// warp.h) is parked, and from then on each of the block's threads has a stack
/// of its own and they switch cooperatively; a kernel that never waits runs as
/// the loop alone. `__shared__` variables are per CPU thread, so per running
/// block; as on a GPU their contents are not reset between blocks.
#pragma once

#include <cstddef>

namespace qelcuda {
namespace hostrt {
namespace detail {

// What a launch hands the block runner. run_from(ctx, t) runs the current
// block's threads in order from linear index t, setting threadIdx, and
// returns after the first one that ends once threads_wait is set. For t > 0
// the runner has set threadIdx to thread t's already.
struct block_program {
  void (*run_from)(const void* ctx, unsigned first);
  // As run_from(ctx, 0) in reverse index order, for the reverse schedule.
  void (*run_down)(const void* ctx);
  // Runs the one thread whose threadIdx the runner has set: for the orders
  // other than index order.
  void (*run_one)(const void* ctx);
  const void* ctx;
  const char* kernel_name;  // for reports; null when not known at compile time
  const void* kernel_address;
};

// Set by the block runner when a thread of the running block first waits.
inline thread_local bool threads_wait = false;

// The running block's dynamic shared memory (QELCU_DYNAMIC_SHARED).
inline thread_local void* dynamic_shared_base = nullptr;

// Runs blocks [first, end) (linear, x fastest) of a launch of grid x block with
// `shared_bytes` of dynamic shared memory each; throws what a thread threw.
void run_blocks(const block_program& program, dim3 grid, dim3 block, size_t shared_bytes, size_t first, size_t end);

enum class block_sync : int { plain, count, all, any };
// file and line are the barrier's, for the strict mode's check.
int sync_block(block_sync kind, int predicate, const char* file, int line);
// sync_block(block_sync::plain, 0, file, line), the common case quickest.
void sync_threads(const char* file, int line);

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

/// The call site each barrier also takes, filled in where it is called, for
/// strict mode's check of threads that wait at different barriers (undefined after use).
#define QELCU_BARRIER_SITE const char *qelcu_file = __builtin_FILE(), int qelcu_line = __builtin_LINE()
/// Barrier of the block: waits until every thread of the block has arrived (threads
/// that have returned count as arrived). Threads that can never all meet fail
/// the launch with cudaErrorLaunchFailure; in strict mode, so do threads that
/// wait at different barriers (another call site).
inline void __syncthreads(QELCU_BARRIER_SITE) { qelcuda::hostrt::detail::sync_threads(qelcu_file, qelcu_line); }
/// __syncthreads that returns the number of the block's threads whose predicate is non-zero.
inline int __syncthreads_count(int predicate, QELCU_BARRIER_SITE) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::count, predicate, qelcu_file,
                                             qelcu_line);
}
/// __syncthreads that returns non-zero when every thread's predicate is non-zero.
inline int __syncthreads_and(int predicate, QELCU_BARRIER_SITE) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::all, predicate, qelcu_file,
                                             qelcu_line);
}
/// __syncthreads that returns non-zero when any thread's predicate is non-zero.
inline int __syncthreads_or(int predicate, QELCU_BARRIER_SITE) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::any, predicate, qelcu_file,
                                             qelcu_line);
}
#undef QELCU_BARRIER_SITE
