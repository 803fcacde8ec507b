// The probe kernels of one complex type, shared by probe_comp128.cu and
// probe_comp64.cu: every operation of the type, in device code. Those that
// are arithmetic only ("exact_") may hold no inexact form; the probe kernels
// themselves combine nothing with plain operators.
#pragma once

#include "qelcuda/qelcu_compbase.h"

namespace c = qelcuda::cmp;

// Inputs are z[0], z[1], q[0], q[1] and idx[0] to idx[2]; results go to z[2] and q[2] to q[4].
// Each step feeds r into the next, so the final stores depend on the whole chain and keep it from
// being dropped as dead code.
template <class C, class R>
__global__ void exact_comp_arith(C* z, R* q, int* idx) {
  C a(z[0]), b(z[1].re, z[1].im), r(q[0]);
  r = q[1];
  r = a + b;
  r = r - a * b;
  r = r + a / b;
  r = r + (a + q[0]) * (a - q[0]) + (a * q[0]) / q[1];
  r = r + (q[0] + a) - (q[0] - b) + q[1] * a + q[1] / b;
  r = r + (-a);
  r += b;
  r -= a;
  r *= b;
  r /= a;
  // Left and right operand are the same object here, so the operator must read both parts before
  // storing either. With r = 1 + 1i the square is 0 + 2i; storing the real part 0 first would make
  // the imaginary part 0*1 + 1*0 = 0.
  r *= r;
  r /= r;
  r += q[0];
  r -= q[1];
  r *= q[0];
  r /= q[1];
  // The indices come from memory, so the subscript has to be compiled for a run-time value, here
  // as an assignment target as well as a read.
  r[idx[0]] = a[idx[1]];
  // The const copy makes the reads below go through the const subscript.
  const C cr = r;
  z[2] = cr;
  q[2] = cr[idx[2]];
  q[3] = c::real(cr);
  q[4] = c::imag(cr);
}

// R appears in no parameter and cannot be deduced, so an instantiation has to name it.
template <class C, class R>
__global__ void exact_comp_compare(const C* z, bool* out) {
  const C a = z[0], b = z[1];
  out[0] = a == b;
  out[1] = a != b;
  out[2] = a > b;
  out[3] = a < b;
  out[4] = a >= b;
  out[5] = a <= b;
  out[6] = a.isnan();
  out[7] = a.isinf();
  out[8] = a.isreal();
  out[9] = a.isimag();
  out[10] = a.iszero();
}

template <class C, class R>
__global__ void exact_comp_polar(const C* z, R* d, C* out) {
  const C a = z[0];
  d[0] = a.mag();
  d[1] = a.abs();
  d[2] = c::abs(a);
  out[0] = a.conj();
  out[1] = c::conj(a);
  out[2] = c::csgn(a);
}

template <class C, class R>
__global__ void probe_comp_angle(const C* z, R* d) {
  d[0] = z[0].arg();
  d[1] = c::arg(z[0]);
}

template <class C, class R>
__global__ void mixed_cexp(const C* z, C* out) {
  out[0] = c::exp(z[0]);
}
// Makes the exp and sincos calls on plain reals, with arguments loaded from memory so that they
// cannot be folded to constants.
template <class C, class R>
__global__ void mathref_cexp(R* out) {
  out[0] = std::exp(out[1]);
  c::detail::sincos(out[2], &out[3], &out[4]);
}

template <class C, class R>
__global__ void probe_comp_log(const C* z, C* out) {
  out[0] = c::log(z[0]);
}

// log |a|, the angle (in double for cucomp64), then exp and sincos.
template <class C, class R>
__global__ void mixed_cpow(const C* z, C* out) {
  out[0] = c::pow(z[0], z[1]);
}
template <class C, class R>
__global__ void mathref_cpow(R* out, double* d) {
  out[0] = std::log(out[1]);
  // An 8-byte R takes its angle from out and leaves d untouched; a float R computes it in double
  // through d.
  if constexpr (sizeof(R) == 8)
    out[2] = std::atan2(out[3], out[4]);
  else
    d[0] = std::atan2(d[1], d[2]);
  out[5] = std::exp(out[6]);
  c::detail::sincos(out[7], &out[8], &out[9]);
}

template <class C, class R>
__global__ void probe_comp_trig(const C* z, C* out) {
  out[0] = c::sin(z[0]);
  out[1] = c::cos(z[0]);
  out[2] = c::tan(z[0]);
}

template <class C, class R>
__global__ void probe_comp_hyp(const C* z, C* out) {
  out[0] = c::sinh(z[0]);
  out[1] = c::cosh(z[0]);
  out[2] = c::tanh(z[0]);
}

// Instantiates every probe kernel for complex type C with real type R.
#define QELCU_PROBE_COMPLEX(C, R)                                             \
  template __global__ void exact_comp_arith<C, R>(C*, R*, int*);              \
  template __global__ void exact_comp_compare<C, R>(const C*, bool*);         \
  template __global__ void exact_comp_polar<C, R>(const C*, R*, C*);          \
  template __global__ void probe_comp_angle<C, R>(const C*, R*);              \
  template __global__ void mixed_cexp<C, R>(const C*, C*);                    \
  template __global__ void mathref_cexp<C, R>(R*);                            \
  template __global__ void probe_comp_log<C, R>(const C*, C*);                \
  template __global__ void mixed_cpow<C, R>(const C*, C*);                    \
  template __global__ void mathref_cpow<C, R>(R*, double*);                   \
  template __global__ void probe_comp_trig<C, R>(const C*, C*);               \
  template __global__ void probe_comp_hyp<C, R>(const C*, C*);
