// The tree reduction of the `blocks` group, also measured under the checks
// (`checks`): one partial sum per block of 256 threads, 8 barriers, and the
// same sums in the same order as an OpenMP loop.
#pragma once

#include "qelcuda/qelcuda.h"

namespace qelcu_bench {

constexpr unsigned reduce_threads = 256;

__global__ inline void tree_sum_kf(const float* x, float* partial) {
  __shared__ float s[reduce_threads];
  const unsigned t = threadIdx.x;
  s[t] = x[blockIdx.x * reduce_threads + t];
  __syncthreads();
  for (unsigned half = reduce_threads / 2; half > 1; half /= 2) {
    if (t < half) s[t] += s[t + half];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0] + s[1];
}

inline void omp_tree_sum(const float* x, float* partial, long blocks) {
#pragma omp parallel for schedule(static)
  for (long b = 0; b < blocks; ++b) {
    float s[reduce_threads];
    for (unsigned t = 0; t < reduce_threads; ++t) s[t] = x[b * reduce_threads + t];
    for (unsigned half = reduce_threads / 2; half > 1; half /= 2)
      for (unsigned t = 0; t < half; ++t) s[t] += s[t + half];
    partial[b] = s[0] + s[1];
  }
}

}  // namespace qelcu_bench
