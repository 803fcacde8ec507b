// Grid-stride kernels written once, as a per-thread state and a per-element
// step, so that the backend can choose the schedule.
//
// An operation Op is an aggregate built from the kernel's arguments, with a
// member `n` (the element count) and
//   state start(long i0)                  every thread, whether it has elements or not
//   void first(state&, long i)            the thread's first element, i == i0
//   void step(state&, long i)             each further element, in visiting order
//   void finish(state&, long i0, bool visited)
// Thread i0 visits i0, i0 + S, i0 + 2S, ... below n, S being the grid's size.
//
// Under nvcc a kernel is the plain loop (grid_stride_thread). On the host
// backend launch_grid_stride runs contiguous ranges of threads "row by row":
// every thread's k-th element, then every thread's (k+1)-th. Each thread's own
// sequence of operations is unchanged, so every bit of the result is the same
// as thread by thread, while memory is walked in order. Indices are 64-bit so
// that i + S never wraps.
#pragma once

#include "qelcuda/qelcuda.h"

#include <algorithm>
#include <cstddef>

namespace qelcuda {
namespace detail {

template <class Op>
QELCU_HD_INLINE void grid_stride_thread(const Op& op, const long i0, const long stride) {
  typename Op::state st = op.start(i0);
  const long n = op.n;
  if (i0 < n) {
    op.first(st, i0);
    for (long i = i0 + stride; i < n; i += stride) op.step(st, i);
  }
  op.finish(st, i0, i0 < n);
}

// The calling GPU thread of a one-dimensional grid.
template <class Op>
QELCU_HD_INLINE void grid_stride_kernel_body(const Op& op) {
  const long i0 = static_cast<long>(blockIdx.x) * static_cast<long>(blockDim.x) + static_cast<long>(threadIdx.x);
  const long stride = static_cast<long>(blockDim.x) * static_cast<long>(gridDim.x);
  grid_stride_thread(op, i0, stride);
}

#if QELCUDA_BACKEND_HOST

// Threads are taken in groups small enough for their states to stay in cache.
constexpr long rows_group = 2048;

// Runs threads [first, end) of a grid of `stride` threads row by row.
template <class Op>
void grid_stride_rows(const Op& op_in, const long first, const long end, const long stride) {
  using state = typename Op::state;
  const Op op = op_in;
  const long n = op.n;
  state st[rows_group];
  for (long g0 = first; g0 < end; g0 += rows_group) {
    const long m = std::min(end - g0, rows_group);
    for (long j = 0; j < m; ++j) st[j] = op.start(g0 + j);
    // Threads g0 + j with j < active have an element in the current row.
    long active = std::min(m, n - g0);
    for (long j = 0; j < active; ++j) op.first(st[j], g0 + j);
    for (long base = g0 + stride; base < n; base += stride) {
      active = std::min(m, n - base);
      for (long j = 0; j < active; ++j) op.step(st[j], base + j);
    }
    for (long j = 0; j < m; ++j) op.finish(st[j], g0 + j, g0 + j < n);
  }
}

template <class Op>
struct grid_stride_job {
  Op op;
  long stride;
  static void run(void* self, size_t first, size_t end) {
    const auto* job = static_cast<const grid_stride_job*>(self);
    grid_stride_rows(job->op, static_cast<long>(first), static_cast<long>(end), job->stride);
  }
};

#endif

// Launches kernel(args...) over grid x block (one-dimensional), where kernel's
// body is grid_stride_kernel_body(Op{args...}). On the host backend the same
// operation runs row by row, checked and fault-injected like any launch.
template <class Op, class... P, class... A>
inline void launch_grid_stride(void (*kernel)(P...), const dim3 grid, const dim3 block, A... args) {
#if QELCUDA_BACKEND_CUDA
  launch(kernel, grid, block, args...);
#else
  (void)kernel;
  grid_stride_job<Op> job{Op{args...}, static_cast<long>(grid.x) * static_cast<long>(block.x)};
  hostrt::run_grid_chunks(grid, block, &grid_stride_job<Op>::run, &job);
#endif
}

}  // namespace detail
}  // namespace qelcuda
