// Users' own kernels through qelcuda::launch and the grid-stride helper,
// against the same loops written with OpenMP, on 16M floats; the cost of a
// launch with almost no work; and the buffer operations at every size from
// 2^10 to 2^26 elements against the better of a one-thread loop and an OpenMP
// loop.
#include "buffer_refs.h"
#include "device_floats.h"
#include "harness.h"

#include "qelcuda/qelcu_gridstride.h"
#include "qelcuda/qelcuarray_dops.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using qelcu_bench::compare;
using qelcu_bench::device_floats;
using qelcu_bench::keep;
using qelcu_bench::spread;
using namespace qelcu_bench;  // the buffer references

namespace {

constexpr long N = 1L << 24;

// ---- the kernels --------------------------------------------------------------
__global__ void saxpy_kf(float a, const float* x, float* y, long n) {
  const long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void saxpy_stride_kf(float a, const float* x, float* y, long n) {
  const long stride = static_cast<long>(gridDim.x) * blockDim.x;
  for (long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride) y[i] = a * x[i] + y[i];
}

struct saxpy_body {
  float a;
  const float* x;
  float* y;
  QELCU_HD_INLINE void operator()(long i) const { y[i] = a * x[i] + y[i]; }
};

// 64 dependent multiply-adds per element: bound by arithmetic, not memory.
QELCU_HD_INLINE float polish(float v, float a, float b) {
  for (int k = 0; k < 64; ++k) v = v * a + b;
  return v;
}

__global__ void compute_kf(float a, float b, const float* x, float* y, long n) {
  const long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = polish(x[i], a, b);
}

__global__ void tiny_kf(int* p) { p[threadIdx.x] += 1; }

// ---- the OpenMP loops ---------------------------------------------------------------
void omp_saxpy(float a, const float* x, float* y, long n) {
#pragma omp parallel for schedule(static)
  for (long i = 0; i < n; ++i) y[i] = a * x[i] + y[i];
}

void omp_compute(float a, float b, const float* x, float* y, long n) {
#pragma omp parallel for schedule(static)
  for (long i = 0; i < n; ++i) y[i] = polish(x[i], a, b);
}


std::string threads_note() {
  return std::to_string(qelcuda::hostrt::threads()) + " CPU threads for launches, " +
         std::to_string(omp_get_max_threads()) + " OpenMP threads";
}

}  // namespace

QELCU_BENCH_GROUP(kernels) {
  qelcu_bench::note("16M floats; " + threads_note());
  device_floats x(N, 1.25f), y(N, 0.5f);
  const float a = 0.999f;
  // Both spellings have the bound: the pointer one pays an indirect call per
  // emulated thread, the template one inlines the kernel.
  compare(
      "saxpy, one thread per element (65536 x 256), launch(kernel, ...)", "OpenMP loop", 2.0,
      [&] { qelcuda::launch(saxpy_kf, N / 256, 256, a, x.p, y.p, N); }, [&] { omp_saxpy(a, x.p, y.p, N); });
  compare(
      "saxpy, the same through launch<kernel>(...)", "OpenMP loop", 2.0,
      [&] { qelcuda::launch<saxpy_kf>(N / 256, 256, a, x.p, y.p, N); }, [&] { omp_saxpy(a, x.p, y.p, N); });
  compare(
      "saxpy, grid_stride_for (256 x 512)", "OpenMP loop", 1.3,
      [&] { qelcuda::grid_stride_for(256, 512, N, saxpy_body{a, x.p, y.p}); }, [&] { omp_saxpy(a, x.p, y.p, N); });
  compare(
      "saxpy, raw grid-stride kernel (256 x 512)", "OpenMP loop", 0,
      [&] { qelcuda::launch(saxpy_stride_kf, 256, 512, a, x.p, y.p, N); }, [&] { omp_saxpy(a, x.p, y.p, N); });
  compare(
      "64 multiply-adds per element (65536 x 256)", "OpenMP loop", 1.15,
      [&] { qelcuda::launch(compute_kf, N / 256, 256, a, 0.001f, x.p, y.p, N); },
      [&] { omp_compute(a, 0.001f, x.p, y.p, N); });
}

// One launch of one block of 32 threads that add one each, timed one by one.
QELCU_BENCH_GROUP(small_launch) {
  qelcu_bench::note(threads_note());
  int* d = nullptr;
  cudaMalloc(&d, 32 * sizeof(int));
  std::vector<int> h(32, 0);
  const auto t = qelcu_bench::time_interleaved({[&] { qelcuda::launch(tiny_kf, 1, 32, d); },
                                                [&] {
                                                  for (int i = 0; i < 32; ++i) h[i] += 1;
                                                  keep(h);
                                                }});
  qelcu_bench::record("launch of 1 x 32 threads, one add each", "the adds on the calling thread", t[0], t[1],
                      5e-6 / t[1].median, t[0].median <= 5e-6);
  cudaFree(d);
}

// The buffer operations by size against the better of one thread and OpenMP:
// within 1.5x of it, or 1 us above it, whichever allows more.
QELCU_BENCH_GROUP(dops_sizes) {
  qelcu_bench::note(threads_note() + "; bound: 1.5x the better reference, or 1 us above it");
  device_floats buf(1L << 26, 0.25f);
  float lo = 0, hi = 0;
  for (int e = 10; e <= 26; e += 2) {
    const int n = 1 << e;
    const std::string size = "2^" + std::to_string(e);
    struct contenders {
      const char* name;
      std::function<void()> op, one, omp;
    };
    const contenders rows[] = {
        {"dbuff_sum", [&] { keep(qelcuda::dbuff_sum(buf.p, n)); }, [&] { keep(one_sum(buf.p, n)); },
         [&] { keep(omp_sum(buf.p, n)); }},
        {"dbuff_minmax", [&] { qelcuda::dbuff_minmax(buf.p, n, &lo, &hi); }, [&] { one_minmax(buf.p, n, &lo, &hi); },
         [&] { omp_minmax(buf.p, n, &lo, &hi); }},
        {"dbuff_setall", [&] { qelcuda::dbuff_setall(buf.p, n, 0.25f, 256, 512); },
         [&] { one_store(buf.p, n, 0.25f); }, [&] { omp_store(buf.p, n, 0.25f); }},
    };
    for (const contenders& c : rows) {
      // Each timed call is the second of two of its side, as in a program made
      // of many small calls; between them the calling thread rewrites the
      // buffer (the same values), so no side inherits lines left in other
      // cores' caches.
      const auto t = qelcu_bench::time_interleaved({c.op, c.one, c.omp}, [&] { one_store(buf.p, n, 0.25f); }, true);
      const bool one_better = t[1].median <= t[2].median;
      const spread& best = one_better ? t[1] : t[2];
      const double allowed = std::max(1.5 * best.median, best.median + 1e-6);
      qelcu_bench::record(std::string(c.name) + " " + size, one_better ? "one-thread loop" : "OpenMP loop", t[0], best,
                          allowed / best.median, t[0].median <= allowed);
    }
  }
  keep(lo);
  keep(hi);
}
