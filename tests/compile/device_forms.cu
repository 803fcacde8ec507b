// Spellings of device code and runtime calls: case 0 is valid CUDA and must
// compile on the host backend; the others are not valid CUDA and must not
// compile here either, since nvcc would refuse them.
#include "qelcuda/qelcuda.h"

#include <cstddef>

struct pair_of_floats {
  float a, b;
};

__global__ void kernel(float* out) {
#if QELCU_CASE == 1
  pair_of_floats p{1.0f, 2.0f};
  p = __shfl_sync(0xFFFFFFFFu, p, 0);  // a GPU shuffles scalars only
  out[0] = p.a;
#else
  // Types that convert to a shuffle's overloads as they do under nvcc.
  const bool flag = threadIdx.x == 0;
  const short little = 3;
  const size_t wide = 5;
  out[0] = static_cast<float>(__shfl_sync(0xFFFFFFFFu, flag, 0) + __shfl_down_sync(0xFFFFFFFFu, little, 1) +
                              __shfl_xor_sync(0xFFFFFFFFu, wide, 1) + __shfl_up_sync(0xFFFFFFFFu, 0.5, 1));
#endif
}

cudaError_t pinned(float** p) { return cudaMallocHost(p, 64 * sizeof(float), cudaHostAllocDefault); }
