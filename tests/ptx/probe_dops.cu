// The buffer kernels and the array self-test kernel as the library compiles
// them, with the dpr32 generators inlined into the fills.
#include "../../src/qelcuarray.cu"
#include "../../src/qelcuarray_dops.cu"

#include "qelcuda/qelcurandlcg.h"

namespace lcg = qelcuda::random::lcg;

__global__ void exact_lcg(float* out, double* d, int s32, long s64) {
  lcg::dpr32_nextseed(&s32);
  out[0] = lcg::dpr32_randf(&s32);
  lcg::dpr64_nextseed(&s64);
  d[0] = lcg::dpr64_randd(&s64);
  out[3] = lcg::dpr64_randf(&s64);
}

// Through the device's logarithm and cosine, into a caller's plain sum.
__global__ void mixed_lcgnormal(float* out, int s32) { out[0] = out[1] + lcg::dpr32_randnf(&s32); }
__global__ void mathref_lcgnormal(float* out) {
  out[0] = logf(out[2]);
  out[1] = cosf(out[3]);
  out[4] = out[5] + out[6];
}
