// The four-dimensional families in device code: everything must inline.
#include "qelcuda/cuvec4.h"
#include "qelcuda/cuvec4f.h"
#include "qelcuda/cuvec4i.h"
#include "vecmat_kernels.h"

using namespace qelcuda;

template __global__ void exact_vec_ops_kf<cuvec4>(cuvec4*, const cuvec4*, double, int);
template __global__ void exact_vec_ops_kf<cuvec4f>(cuvec4f*, const cuvec4f*, float, int);
template __global__ void exact_vec_ops_kf<cuvec4i>(cuvec4i*, const cuvec4i*, int, int);
template __global__ void exact_mat_ops_kf<cumat4, cuvec4>(cumat4*, cuvec4*, const cumat4*, const cuvec4*, double, int, int);
template __global__ void exact_mat_ops_kf<cumat4f, cuvec4f>(cumat4f*, cuvec4f*, const cumat4f*, const cuvec4f*, float, int,
                                                      int);

__global__ void exact_functions4_kf(double* s, cuvec4* v, const cuvec4* in) {
  cuvec4 a = in[0], b = in[1];
  s[0] = cuvec4_dot(a, b);
  s[1] = cuvec4_norm(a);
  v[0] = cuvec4_normalize(a) + cuvec4_proj(a, b);
}

__global__ void exact_functions4f_kf(float* s, cuvec4f* v, const cuvec4f* in) {
  cuvec4f a = in[0], b = in[1];
  s[0] = cuvec4f_dot(a, b);
  s[1] = cuvec4f_norm(a);
  v[0] = cuvec4f_normalize(a) + cuvec4f_proj(a, b);
}
