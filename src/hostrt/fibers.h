// Fibers of the block runner: pooled guarded stacks and the switch between them.
// A fiber belongs to the CPU thread that made it and never leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelcuda {
namespace hostrt {
namespace internal {

struct fiber {
  void* sp = nullptr;           // saved stack pointer while not running
  char* map = nullptr;          // guard page, then the stack; null for a CPU thread's own stack
  size_t map_bytes = 0;
  unsigned start = 0;           // thread a fresh or idle fiber is to run when switched to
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

// A fiber whose first switch-in calls entry(the fiber) on its own stack; entry
// must never return. Pooled per CPU thread: release hands it back for reuse,
// and a fiber taken again resumes where it last switched away.
fiber* take_fiber(void (*entry)(void*));
void release_fiber(fiber* f);

// Saves the running context into `from` and resumes `to`; returns when
// something switches back to `from`.
void switch_fiber(fiber* from, fiber* to);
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
