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

#include "qelcuda/hostrt/stack_switch.h"

namespace qelcuda {
namespace hostrt {
namespace internal {
struct fiber;
// The fiber the CPU thread runs on (null on its own stack), for the report of
// a stack overflow.
extern __attribute__((tls_model("initial-exec"))) __thread fiber* running_fiber;
}  // namespace internal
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

// The running block's, by thread: the fiber a waiting thread runs on and its
// saved stack pointer; the fiber each thread starts on and its stack pointer
// while it runs none; threadIdx.
struct ring_slots {
  internal::fiber* fibers[1024];
  void* contexts[1024];
  internal::fiber* own[1024];
  void* idle[1024];
  uint3 thread_index[1024];
};

// The block runner's state that the common barrier reads in line, while the
// running block's threads have waited at barriers only (forward, not
// strict): they then run as a ring, each that waits handing over to the next
// thread, to be started or released. The runner owns it (it is the first part
// of its own record), so the header and the library must come from one build.
struct ring_barrier {
  unsigned n = 0;                // threads of the block
  unsigned current = 0;          // the running one, once threads wait
  unsigned exited = 0;           // those returned
  unsigned next_unstarted = 0;   // the next to start (its position in the block's order)
  unsigned ring_first = 0;       // the block's first thread to wait: those before it returned
  unsigned barrier_arrived = 0;  // at the barrier since its last release
  unsigned barrier_count = 0;    // ... with a predicate not zero
  bool flat = false;             // blockDim.y and blockDim.z are 1
  bool aborting = false;         // the launch failed: every waiting thread unwinds
  internal::fiber* running_fiber = nullptr;
  ring_slots* slots = nullptr;   // once the launch's threads wait
};
// The running block's, while it runs as a ring with the runtime's own switch.
inline thread_local ring_barrier* running_ring = nullptr;
// A released thread of a failed launch unwinds.
[[noreturn]] void ring_aborted();

// Thread `next` of n is to run from contexts[next] (parked or idle stack
// pointers): the context of the one after it, still a round of the ring away
// in the cache, is fetched meanwhile (a wait of the tree reduction took a
// tenth less). A slot not in use holds a stale pointer or none: harmless to a
// prefetch.
__attribute__((always_inline)) inline void prefetch_after(void* const* contexts, unsigned next, unsigned n) {
  if (next + 1 < n) {
    const char* const after = static_cast<const char*>(contexts[next + 1]);
    __builtin_prefetch(after);
    __builtin_prefetch(after + 64);
  }
}

#if QELCU_SWITCH_IN_LINE
// __syncthreads in the ring, in line in the kernel: a thread that is not the
// last to arrive hands over to the next without a call, so that neither the
// runner's frame nor its return is on the way (the returns after a switch
// are the ones the return predictor has not seen). What this leaves (the
// last to arrive, a fiber not yet made, a thread returned since the first
// wait) goes to the runner. Must do what the runner's own ring does.
__attribute__((always_inline)) inline bool ring_wait() {
  ring_barrier* const r = running_ring;
  if (r == nullptr) return false;
  const unsigned t = r->current, n = r->n, arrived = r->barrier_arrived + 1;
  if (arrived + r->exited == n) return false;
  ring_slots& q = *r->slots;
  unsigned next;
  internal::fiber* to;
  void* to_sp;
  void* const* ahead;
  if (r->next_unstarted < n) {
    next = r->next_unstarted;
    to = q.own[next];
    if (to == nullptr) return false;
    to_sp = q.idle[next];
    ahead = q.idle;
    r->next_unstarted = next + 1;
  } else {
    if (r->exited != r->ring_first) return false;
    next = t + 1 < n ? t + 1 : r->ring_first;
    to = q.fibers[next];
    to_sp = q.contexts[next];
    ahead = q.contexts;
  }
  prefetch_after(ahead, next, n);
  r->barrier_arrived = arrived;
  q.fibers[t] = r->running_fiber;
  r->running_fiber = to;
  internal::running_fiber = to;
  r->current = next;
  if (r->flat) {
    threadIdx.x = next;
  } else {
    threadIdx = q.thread_index[next];
  }
  switch_stack(&q.contexts[t], to_sp);
  if (r->aborting) ring_aborted();
  return true;
}
#else
inline bool ring_wait() { return false; }
#endif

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
inline void __syncthreads(QELCU_BARRIER_SITE) {
  if (!qelcuda::hostrt::detail::ring_wait()) qelcuda::hostrt::detail::sync_threads(qelcu_file, qelcu_line);
}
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
