// The three-dimensional families in device code: everything must inline.
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec3f.h"
#include "qelcuda/cuvec3i.h"
#include "vecmat_kernels.h"

using namespace qelcuda;

template __global__ void exact_vec_ops_kf<cuvec3>(cuvec3*, const cuvec3*, double, int);
template __global__ void exact_vec_ops_kf<cuvec3f>(cuvec3f*, const cuvec3f*, float, int);
template __global__ void exact_vec_ops_kf<cuvec3i>(cuvec3i*, const cuvec3i*, int, int);
template __global__ void exact_mat_ops_kf<cumat3, cuvec3>(cumat3*, cuvec3*, const cumat3*, const cuvec3*, double, int, int);
template __global__ void exact_mat_ops_kf<cumat3f, cuvec3f>(cumat3f*, cuvec3f*, const cumat3f*, const cuvec3f*, float, int,
                                                      int);

__global__ void exact_functions3_kf(double* s, cuvec3* v, cumat3* m, const cuvec3* in) {
  s[0] = cuvec3_dot(in[0], in[1]);
  s[1] = cuvec3_norm(in[0]);
  v[0] = cuvec3_cross(in[0], in[1]) + cuvec3_normalize(in[0]) + cuvec3_proj(in[0], in[1]);
  m[0] = hodge_dual(in[0]) + cumat3_eye() + cumat3_zeros();
  v[1] = hodge_dual(m[1]);
}

__global__ void exact_functions3f_kf(float* s, cuvec3f* v, cumat3f* m, const cuvec3f* in) {
  s[0] = cuvec3f_dot(in[0], in[1]);
  s[1] = cuvec3f_norm(in[0]);
  v[0] = cuvec3f_cross(in[0], in[1]) + cuvec3f_normalize(in[0]) + cuvec3f_proj(in[0], in[1]);
  m[0] = hodge_dual(in[0]) + cumat3f_eye() + cumat3f_zeros();
  v[1] = hodge_dual(m[1]);
}

// The device's sine and cosine may hold any form inside; the rotation around
// them none.
__global__ void mixed_rot3_kf(cuvec3* v, const cuvec3* in, double angle) {
  v[0] = rotmat_from_axisangle(in[0], angle) * in[1];
}
__global__ void mathref_rot3_kf(float* out, float a) {
  out[0] = sinf(a);
  out[1] = cosf(a);
}

__global__ void mixed_rot3f_kf(cuvec3f* v, const cuvec3f* in, float angle) {
  v[0] = rotmat_from_axisangle(in[0], angle) * in[1];
}
__global__ void mathref_rot3f_kf(float* out, float a) {
  out[0] = sinf(a);
  out[1] = cosf(a);
}
