// Every scalar helper in device code: each must inline.
#include "qelcuda/qelcumath.h"

namespace q = qelcuda;

__global__ void exact_abs_mod(double* d, float* f, int* i, long* l) {
  d[0] = q::dabs(d[1]);
  f[0] = q::fabs(f[1]);
  i[0] = q::mod(i[1], i[2]);
  l[0] = q::mod(l[1], l[2]);
  i[3] = q::truediv(i[4], i[5]);
  l[3] = q::truediv(l[4], l[5]);
}

// The device's fmod is exact, but multiply-adds build it inside.
__global__ void probe_fmod(double* d, float* f) {
  d[0] = q::mod(d[1], d[2]);
  f[0] = q::mod(f[1], f[2]);
}

__global__ void exact_min_max(double* d, float* f) {
  d[0] = q::min(d[1], d[2]);
  d[3] = q::max(d[1], d[2]);
  f[0] = q::min(f[1], f[2]);
  f[3] = q::max(f[1], f[2]);
}

// The decision before atan2 (a zero or NaN length) and the shift after it.
__global__ void mixed_arg(double* d, float* f) {
  d[0] = q::arg(d[1], d[2]);
  d[3] = q::argf(f[0], f[1]);
}
__global__ void mathref_arg(double* d, float* f) {
  d[0] = atan2(d[1], d[2]);
  f[0] = atan2f(f[1], f[2]);
}

__global__ void probe_angles(double* d, float* f) {
  q::get_azel(d[4], d[5], d[6], &d[7], &d[8]);
  q::get_azel(d[4], d[5], d[6], d[9], d[10]);
  q::get_azelf(f[2], f[3], f[4], f[5], f[6]);
}
