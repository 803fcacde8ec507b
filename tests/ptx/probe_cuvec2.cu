// The two-dimensional families in device code: everything must inline.
#include "qelcuda/cuvec2.h"
#include "qelcuda/cuvec2f.h"
#include "qelcuda/cuvec2i.h"
#include "vecmat_kernels.h"

using namespace qelcuda;

template __global__ void exact_vec_ops_kf<cuvec2>(cuvec2*, const cuvec2*, double, int);
template __global__ void exact_vec_ops_kf<cuvec2f>(cuvec2f*, const cuvec2f*, float, int);
template __global__ void exact_vec_ops_kf<cuvec2i>(cuvec2i*, const cuvec2i*, int, int);
template __global__ void exact_mat_ops_kf<cumat2, cuvec2>(cumat2*, cuvec2*, const cumat2*, const cuvec2*, double, int, int);
template __global__ void exact_mat_ops_kf<cumat2f, cuvec2f>(cumat2f*, cuvec2f*, const cumat2f*, const cuvec2f*, float, int,
                                                      int);

__global__ void exact_functions2_kf(double* s, cuvec2* v, const cuvec2* in) {
  s[0] = cuvec2_dot(in[0], in[1]);
  s[1] = cuvec2_cross(in[0], in[1]);
  s[2] = cuvec2_norm(in[0]);
  v[0] = cuvec2_normalize(in[0]) + cuvec2_proj(in[0], in[1]);
}

__global__ void exact_functions2f_kf(float* s, cuvec2f* v, const cuvec2f* in) {
  s[0] = cuvec2f_dot(in[0], in[1]);
  s[1] = cuvec2f_cross(in[0], in[1]);
  s[2] = cuvec2f_norm(in[0]);
  v[0] = cuvec2f_normalize(in[0]) + cuvec2f_proj(in[0], in[1]);
}

// The device's sine and cosine may hold any form inside; the rotation around
// them none.
__global__ void mixed_rot2_kf(cuvec2* v, cuvec2f* vf, const cuvec2* in, const cuvec2f* inf, double angle,
                              float anglef) {
  v[0] = cumat2_rot_from_angle(angle) * in[0];
  vf[0] = cumat2f_rot_from_angle(anglef) * inf[0];
}
__global__ void mathref_rot2_kf(float* out, float a, float b) {
  out[0] = cosf(a);
  out[1] = sinf(a);
  out[2] = cosf(b);
  out[3] = sinf(b);
}
