/// @file
/// Grid-stride loops written once: the plain loop under nvcc, and on the host
/// backend the schedule of the library's own buffer operations, which walks
/// memory in order.
///
/// A grid-stride kernel gives thread t (of S = grid.x * block.x) the elements
/// t, t + S, t + 2S, ... below n. Launched through qelcuda::launch on the host
/// backend, each emulated thread runs its whole loop before the next starts, so
/// consecutive accesses are S elements apart and every one misses the cache.
/// These helpers run the same per-thread work in an order that reads memory
/// sequentially, and each thread's own sequence of operations, so every bit of
/// its result, stays what the plain loop gives.
///
///   struct saxpy {
///     float a; const float* x; float* y;
///     QELCU_HD_INLINE void operator()(long i) const { y[i] = a * x[i] + y[i]; }
///   };
///   qelcuda::grid_stride_for(256, 512, n, saxpy{a, x, y});
///
/// A loop whose threads carry state (a partial sum, a generator) is written as
/// an operation with a member `n` and
///   using state = ...;
///   state start(long i0) const                  every thread, with elements or not
///   void first(state&, long i) const            its first element (i == i0)
///   void step(state&, long i) const             each further element, in order
///   void finish(const state&, long i0, bool visited) const
/// and run with grid_stride_launch(grid, block, op): threads are run "row by
/// row" (every thread's k-th element, then every thread's (k+1)-th).
///
/// Both take one-dimensional shapes only (y and z of grid and block 1: threads
/// are numbered by x alone); any other shape is refused as an invalid
/// configuration, and nothing runs. They are checked, fault-injected and
/// reported (cudaGetLastError) like any launch. Under nvcc the body and the
/// operation are device code: mark their members QELCU_HD (or use a
/// __device__ lambda with --extended-lambda).
#pragma once

#include "qelcuda/detail/grid_stride.h"
#include "qelcuda/qelcuda.h"

namespace qelcuda {

namespace detail {

// A stateless per-element body as an operation. Its elements do not depend on
// one another, so on the host backend a range of threads may take an equal
// contiguous share of the elements: no order among them can be observed.
template <class Body>
struct grid_stride_each {
  Body body;
  long n;
  struct state {};
  using elementwise = std::true_type;
  QELCU_HD_INLINE state start(long) const { return state{}; }
  QELCU_HD_INLINE void first(state&, const long i) const { body(i); }
  QELCU_HD_INLINE void step(state&, const long i) const { body(i); }
  QELCU_HD_INLINE void finish(const state&, long, bool) const {}
};

#if QELCUDA_BACKEND_CUDA
template <class Op>
__global__ void grid_stride_kf(const Op op) {
  grid_stride_kernel_body(op);
}
#endif

}  // namespace detail

/// Runs op's grid-stride loop over grid x block threads (one-dimensional).
template <class Op>
inline void grid_stride_launch(const dim3 grid, const dim3 block, const Op& op) {
#if QELCUDA_BACKEND_CUDA
  launch(detail::grid_stride_kf<Op>, detail::grid_stride_grid(grid, block), block, op);
#else
  detail::run_grid_stride(grid, block, op);
#endif
}

/// Runs body(i) for every i in [0, n) as a grid-stride loop over grid x block
/// threads (one-dimensional).
template <class Body>
inline void grid_stride_for(const dim3 grid, const dim3 block, const long n, const Body& body) {
  grid_stride_launch(grid, block, detail::grid_stride_each<Body>{body, n});
}

}  // namespace qelcuda
