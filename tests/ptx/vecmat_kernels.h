// Probe kernels shared by the vector and matrix families: the whole operator
// set of one vector or matrix type, instantiated by each probe for its types.
// All of it is arithmetic, so none may hold an inexact form ("exact_").
#pragma once

#include "qelcuda/detail/smallmat.h"

template <class V>
__global__ void exact_vec_ops_kf(V* out, const V* in, typename V::scalar s, int k) {
  const V a = in[0], b = in[1];
  V r = a + b - a * b / b;
  r += s * a;
  r -= a / s;
  r *= s;
  r /= s;
  r = r + s / a + (-a) * s;
  out[0] = r;
  out[1][k] = a[k];
}

template <class M, class V>
__global__ void exact_mat_ops_kf(M* out, V* vout, const M* in, const V* vin, typename M::scalar s, int i, int j) {
  M a = in[0];
  const M b = in[1];
  M r = a + b - a * b;
  r += s * a;
  r -= a / s;
  r *= s;
  r /= s;
  r -= b * s;
  r *= b;
  out[0] = -r.transpose();
  out[1] = a.inverse();
  out[2] = M(in[2].data());
  out[3](i, j) = a.det();
  out[3][i] = b.at(i, j);
  out[4][i] = b(j, i);
  out[5][i] = b[j];
  out[3].data()[1] = b.data()[2];
  vout[0] = a * vin[0] + vin[0] * b;
}
