// The buffer kernels and the array self-test kernel as the library compiles
// them, with the dpr32 generators inlined into the fills.
#include "../../src/qelcuarray.cu"
#include "../../src/qelcuarray_dops.cu"

#include "qelcuda/qelcurandlcg.h"

namespace lcg = qelcuda::random::lcg;

__global__ void exact_lcg(float* out, int s32, long s64) {
  lcg::dpr32_nextseed(&s32);
  out[0] = lcg::dpr32_randf(&s32);
  lcg::dpr64_nextseed(&s64);
  out[2] = static_cast<float>(lcg::dpr64_randd(&s64));
  out[3] = lcg::dpr64_randf(&s64);
}

// Through the device's logarithm and cosine.
__global__ void probe_lcg_normal(float* out, int s32) { out[0] = lcg::dpr32_randnf(&s32); }
