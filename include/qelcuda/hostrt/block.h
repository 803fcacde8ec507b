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
int sync_block(block_sync kind, int predicate);

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

/// Barrier of the block: waits until every thread of the block has arrived (threads
/// that have returned count as arrived). Threads that can never all meet fail
/// the launch with cudaErrorLaunchFailure.
inline void __syncthreads() { qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::plain, 0); }
/// __syncthreads that returns the number of the block's threads whose predicate is non-zero.
inline int __syncthreads_count(int predicate) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::count, predicate);
}
/// __syncthreads that returns non-zero when every thread's predicate is non-zero.
inline int __syncthreads_and(int predicate) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::all, predicate);
}
/// __syncthreads that returns non-zero when any thread's predicate is non-zero.
inline int __syncthreads_or(int predicate) {
  return qelcuda::hostrt::detail::sync_block(qelcuda::hostrt::detail::block_sync::any, predicate);
}
