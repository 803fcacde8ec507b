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
// Threads are numbered by the x components alone, so a shape must be
// one-dimensional; any other is refused as an invalid configuration.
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
#include <cstdint>
#include <type_traits>
#include <utility>

#if QELCUDA_BACKEND_HOST && defined(__SSE2__)
#  include <emmintrin.h>
#endif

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

// With y or z above 1, threads numbered by x alone would share an index, and
// with it their elements and their per-thread outputs (on a GPU, a race on
// each). Numbering across the whole shape would make i0 mean something else
// here than in the plain kernels, so such shapes are refused on both backends.
inline bool one_dimensional(const dim3 grid, const dim3 block) {
  return grid.y == 1 && grid.z == 1 && block.y == 1 && block.z == 1;
}

// The grid to hand to the runtime: a shape that is not one-dimensional goes as
// an empty grid, which the runtime refuses with cudaErrorInvalidConfiguration
// as it refuses any bad shape, after the checks every launch makes first
// (a sticky error, a pending injected fault).
inline dim3 grid_stride_grid(const dim3 grid, const dim3 block) {
  return one_dimensional(grid, block) ? grid : dim3(0);
}

// The calling GPU thread of a one-dimensional grid.
template <class Op>
QELCU_HD_INLINE void grid_stride_kernel_body(const Op& op) {
  const long i0 = static_cast<long>(blockIdx.x) * static_cast<long>(blockDim.x) + static_cast<long>(threadIdx.x);
  const long stride = static_cast<long>(blockDim.x) * static_cast<long>(gridDim.x);
  grid_stride_thread(op, i0, stride);
}

#if QELCUDA_BACKEND_HOST

// Threads are taken in groups whose states (16 KB) stay in the L1 cache
// beside the rows streaming through it; stateless operations take long rows.
template <class State>
constexpr long rows_group() {
  constexpr long g = 16384 / static_cast<long>(sizeof(State));
  return g < 256 ? 256 : g;
}

// Rows taken at a time while all of them are whole.
constexpr long rows_unroll = 4;

// Operations that read their elements say so with `using reads_buffer =
// std::true_type` and name the element that step i reads with a host member
// `const E* source(long i)`: the runner prefetches their rows ahead.
template <class Op, class = void>
struct reads_elements : std::false_type {};
template <class Op>
struct reads_elements<Op, std::enable_if_t<Op::reads_buffer::value>> : std::true_type {};

// A CPU thread's share of a row is only a few hundred bytes to a few KB, and
// the hardware prefetcher learns each share anew, row after row. Prefetching
// the shares eight rows ahead one cache line at a time, as non-temporal, brings
// the reads to about 1.1 x one contiguous sweep (measured here: a 100 MB sum on
// 15 cores, 1.4 KB shares, 2.3-2.4 ms against 2.7-2.8 without and 2.1-2.2 for
// the sweep; with the prefetch, four rows at a time did better than eight).
constexpr long cache_line = 64;
constexpr long prefetch_rows_ahead = 8;

template <class Op>
QELCU_HOST_ALWAYS_INLINE inline void prefetch_rows(const Op& op, const long i, const long stride) {
  for (long r = 0; r < rows_unroll; ++r) {
#if defined(__SSE2__)
    _mm_prefetch(reinterpret_cast<const char*>(op.source(i + r * stride)), _MM_HINT_NTA);
#else
    __builtin_prefetch(op.source(i + r * stride), 0, 0);
#endif
  }
}

// Runs threads [first, end) of a grid of `stride` threads row by row.
template <class Op>
void grid_stride_rows(const Op& op_in, const long first, const long end, const long stride) {
  using state = typename Op::state;
  const Op op = op_in;
  const long n = op.n;
  constexpr long group = rows_group<state>();
  constexpr long unroll = rows_unroll;
  state st[group];
  for (long g0 = first; g0 < end; g0 += group) {
    const long m = std::min(end - g0, group);
    for (long j = 0; j < m; ++j) st[j] = op.start(g0 + j);
    // Threads g0 + j with j < active have an element in the current row.
    long active = std::min(m, n - g0);
    for (long j = 0; j < active; ++j) op.first(st[j], g0 + j);
    long base = g0 + stride;
    // Several rows at a time while all of them are whole: each state is loaded
    // and stored once per `unroll` steps, which are still taken in order.
    const auto steps = [&](const long j) {
      state s = st[j];
      for (long r = 0; r < unroll; ++r) op.step(s, base + r * stride + j);
      st[j] = s;
    };
    for (; base + (unroll - 1) * stride + m <= n; base += unroll * stride) {
      long j = 0;
      if constexpr (reads_elements<Op>::value) {
        constexpr long line = std::max<long>(1, cache_line / static_cast<long>(sizeof(*op.source(0))));
        const long ahead = base + prefetch_rows_ahead * stride;
        if (ahead + (unroll - 1) * stride + m <= n)
          for (; j + line <= m; j += line) {
            prefetch_rows(op, ahead + j, stride);
            for (long k = j; k < j + line; ++k) steps(k);
          }
      }
      for (; j < m; ++j) steps(j);
    }
    for (; base < n; base += stride) {
      active = std::min(m, n - base);
      for (long j = 0; j < active; ++j) op.step(st[j], base + j);
    }
    for (long j = 0; j < m; ++j) op.finish(st[j], g0 + j, g0 + j < n);
  }
}

// Operations without per-thread state whose elements do not depend on one
// another (a fill): no order of their steps can be observed, so a range of threads may take the
// same share of the elements, contiguous, in place of its own grid-stride ones.
// Such operations say so with `using elementwise = std::true_type`.
template <class Op, class = void>
struct is_elementwise : std::false_type {};
template <class Op>
struct is_elementwise<Op, std::enable_if_t<Op::elementwise::value>> : std::true_type {};

// An elementwise operation may store a whole share at once, with a host member
// fill_range(i0, i1) that has the effect of its steps over [i0, i1).
template <class Op, class = void>
struct fills_ranges : std::false_type {};
template <class Op>
struct fills_ranges<Op, std::void_t<decltype(std::declval<const Op&>().fill_range(0L, 0L))>> : std::true_type {};

// Fills larger than the caches bypass them: streaming stores write whole lines
// without reading them first, which saves the read half of a cached store's
// memory traffic (measured here: 15-20% faster for a 100 MB fill on all
// cores). Smaller fills stay cached for whatever reads them next.
constexpr size_t stream_fill_from = size_t(32) << 20;

// Sixteen floats, four vector stores, per iteration: a loop of one store runs
// at half speed wherever the linker happens to place it across a 32-byte
// boundary (measured here: 2x for fills that stay in the caches).
template <class T>
inline void fill_values(T* p, const long count, const T value, const bool streaming) {
  long i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same<T, float>::value) {
    const __m128 v = _mm_set1_ps(value);
    if (streaming) {
      for (; i < count && (reinterpret_cast<uintptr_t>(p + i) & 63) != 0; ++i) p[i] = value;
      for (; i + 16 <= count; i += 16) {
        _mm_stream_ps(p + i, v);
        _mm_stream_ps(p + i + 4, v);
        _mm_stream_ps(p + i + 8, v);
        _mm_stream_ps(p + i + 12, v);
      }
      _mm_sfence();  // streaming stores are weakly ordered: make them visible before the launch returns
    } else {
      for (; i + 16 <= count; i += 16) {
        _mm_storeu_ps(p + i, v);
        _mm_storeu_ps(p + i + 4, v);
        _mm_storeu_ps(p + i + 8, v);
        _mm_storeu_ps(p + i + 12, v);
      }
    }
  }
#else
  (void)streaming;
#endif
  for (; i < count; ++i) p[i] = value;
}

template <class Op>
struct grid_stride_job {
  Op op;
  long stride;
  static void run(void* self, size_t first, size_t end) {
    const auto* job = static_cast<const grid_stride_job*>(self);
    if constexpr (is_elementwise<Op>::value) {
      const long n = job->op.n > 0 ? job->op.n : 0;
      // n * first needs up to 31 + 41 bits (a grid of 2^31 - 1 blocks of 1024).
      const auto share = [&](size_t t) {
        return static_cast<long>(static_cast<unsigned __int128>(n) * t / static_cast<unsigned long>(job->stride));
      };
      const long i0 = share(first), i1 = share(end);
      if constexpr (fills_ranges<Op>::value) {
        job->op.fill_range(i0, i1);
      } else {
        typename Op::state st = job->op.start(0);
        for (long i = i0; i < i1; ++i) job->op.step(st, i);
      }
    } else {
      // Pieces begin on multiples of 16 threads, so that two CPU threads do not
      // both fetch the cache line where their segments of a row meet.
      const auto aligned = [&](size_t t) {
        const size_t total = static_cast<size_t>(job->stride);
        return t == 0 || t >= total ? t : std::min(total, (t + 8) / 16 * 16);
      };
      grid_stride_rows(job->op, static_cast<long>(aligned(first)), static_cast<long>(aligned(end)), job->stride);
    }
  }
};

// What a launch of op over `stride` threads touches, for the runtime's choice
// of CPU threads: its elements, and every thread's state unless elementwise.
template <class Op>
inline size_t grid_stride_work(const Op& op, const long stride) {
  const long n = op.n > 0 ? op.n : 0;
  const long w = is_elementwise<Op>::value ? n : std::max(n, stride);
  return static_cast<size_t>(std::max(w, 1L));
}

// Runs op row by row over grid x block threads, checked like any launch.
template <class Op>
inline void run_grid_stride(const dim3 grid_in, const dim3 block, const Op& op) {
  const dim3 grid = grid_stride_grid(grid_in, block);
  // Unsigned: the shapes of negative counts that the runtime rejects would
  // overflow a signed product; accepted ones (at most 2^41 threads) fit in long.
  grid_stride_job<Op> job{op, static_cast<long>(static_cast<unsigned long>(grid.x) * block.x)};
  hostrt::run_grid_chunks(grid, block, &grid_stride_job<Op>::run, &job, grid_stride_work(job.op, job.stride),
                          hostrt::copy_of<grid_stride_job<Op>>());
}

#endif

// Launches kernel(args...) over grid x block (one-dimensional), where kernel's
// body is grid_stride_kernel_body(Op{args...}). On the host backend the same
// operation runs row by row, checked and fault-injected like any launch.
template <class Op, class... P, class... A>
inline void launch_grid_stride(void (*kernel)(P...), const dim3 grid, const dim3 block, A... args) {
#if QELCUDA_BACKEND_CUDA
  launch(kernel, grid_stride_grid(grid, block), block, args...);
#else
  (void)kernel;
  run_grid_stride(grid, block, Op{args...});
#endif
}

}  // namespace detail
}  // namespace qelcuda
