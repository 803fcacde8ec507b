// Fibers of the block runner: guarded stacks and the switch between them.
// A fiber belongs to the CPU thread that made it and never leaves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qelcuda/hostrt/runtime.h"  // the fiber the CPU thread runs on (block.h), the switch

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define QELCU_ASAN 1
#  endif
#  if __has_feature(thread_sanitizer)
#    define QELCU_TSAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QELCU_ASAN)
#  define QELCU_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QELCU_TSAN)
#  define QELCU_TSAN 1
#endif

#if !defined(__x86_64__) && !defined(__aarch64__)
#  define QELCU_UCONTEXT 1
#endif
// Without sanitizers to tell, a switch is the few instructions inlined at
// each waiting point.
#if defined(QELCU_ASAN) || defined(QELCU_TSAN) || defined(QELCU_UCONTEXT)
#  define QELCU_PLAIN_SWITCH 0
#else
#  define QELCU_PLAIN_SWITCH 1
#endif

#if !defined(QELCU_UCONTEXT)
extern "C" void qelcu_fiber_switch(void** save_sp, void* to_sp);
#endif

namespace qelcuda {
namespace hostrt {
namespace internal {

struct fiber {
  void* sp = nullptr;           // saved stack pointer (the block runner keeps its threads' elsewhere)
  char* map = nullptr;          // guard page, then the stack; null for a CPU thread's own stack
  size_t map_bytes = 0;
  void* chunk = nullptr;        // the mapping its stack was carved from
  size_t stack_bytes = 0;       // at least this much stack below its top
  unsigned index = 0;           // its slot among the fibers its block runner keeps
  // Sanitizer bookkeeping: the stack's bounds as the sanitizers know them, the
  // fake stack saved while switched away, the thread sanitizer's fiber.
  const void* bottom = nullptr;
  size_t size = 0;
  void* fake_stack = nullptr;
  void* tsan = nullptr;
};

// Usable bytes of each fiber stack: QELCU_STACK_SIZE, or raised by
// cudaDeviceSetLimit(cudaLimitStackSize, ...), never below the default.
size_t fiber_stack_bytes();
// cudaDeviceSetLimit(cudaLimitStackSize, bytes): fibers made from now on have at least that.
void raise_fiber_stack(size_t bytes);

// What a fiber made now is made for: its owner keeps it while the stack size
// asked for and the process (a forked child starts afresh) stay the same.
extern std::atomic<size_t> requested_stack;    // cudaDeviceSetLimit(cudaLimitStackSize, ...)
extern std::atomic<unsigned> fork_generation;  // forks this process's line has gone through
inline size_t requested_stack_bytes() { return requested_stack.load(std::memory_order_relaxed); }
inline unsigned process_generation() { return fork_generation.load(std::memory_order_relaxed); }

// A fiber of the current stack size whose first switch-in calls entry(the
// fiber) on its own stack; entry must never return. Its stack is carved from
// a mapping of the calling CPU thread's.
fiber* make_fiber(void (*entry)(void*));
// Unmaps a fiber that nothing will switch to again.
void destroy_fiber(fiber* f);

#if QELCU_PLAIN_SWITCH
#if QELCU_SWITCH_IN_LINE
using detail::switch_stack;
#else
inline void switch_stack(void** save, void* to_sp) { qelcu_fiber_switch(save, to_sp); }
#endif
#endif

#if !QELCU_PLAIN_SWITCH
// The sanitizers' and ucontext's switch: saves the running context into
// `from` and resumes `to`; returns when something switches back to `from`,
// which makes it the running fiber again.
void switch_fiber(fiber* from, fiber* to);
#endif
// The first thing a fiber's entry does: completes the switch that started it.
void fiber_started();

// What the stack overflow report names: set by the block runner.
struct overflow_context {
  const char* kernel_name;      // may be null
  const void* kernel_address;
  unsigned grid[3], block[3];
};
// Makes `c` what an overflow on this CPU thread reports (one per nesting
// level of launches); returns the one it replaces.
const overflow_context* set_overflow_context(const overflow_context* c);

// Called first by the SIGSEGV handler: when the fault is an overflow of the
// running fiber's stack, writes the one-line report and ends the process.
void report_fiber_overflow(const void* address, const void* context);

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
