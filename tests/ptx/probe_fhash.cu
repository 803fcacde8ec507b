// The float hashes in device code: each must inline, remainders included.
#include "qelcuda/qelcufhash.h"

namespace fh = qelcuda::random::fhash;

__global__ void probe_fhash(float* out, const float* in) {
  out[0] = fh::fhash1d_su(in[0]);
  out[1] = fh::fhash3d_su(in[0], in[1], in[2]);
  out[2] = fh::fhash4d_su(in[0], in[1], in[2], in[3]);
}
