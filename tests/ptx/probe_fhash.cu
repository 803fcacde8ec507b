// The float hashes in device code: each must inline, remainders included, and
// add nothing inexact to the remainders' own instructions.
#include "qelcuda/qelcufhash.h"

namespace fh = qelcuda::random::fhash;

__global__ void mixed_fhash(float* out, const float* in) {
  out[0] = fh::fhash1d_su(in[0]);
  out[1] = fh::fhash3d_su(in[0], in[1], in[2]);
  out[2] = fh::fhash4d_su(in[0], in[1], in[2], in[3]);
}
// The hashes' 32 remainders and 13 deliberate multiply-adds, alone; each
// divisor is its own register, as in the hashes, where nvcc does not share
// the divisor's reciprocal between remainders either.
__global__ void mathref_fhash(float* out, const float* in) {
#pragma unroll
  for (int k = 0; k < 32; ++k) {
    float m;
    asm volatile("mov.f32 %0, 0f461C4000;" : "=f"(m));
    out[k] = fmodf(in[k], m);
  }
#pragma unroll
  for (int k = 0; k < 13; ++k) out[32 + k] = fh::detail::fh_muladd(in[32 + k], in[45 + k], in[58 + k]);
}
