/// @file
/// Stateless float hash noise: one, three or four coordinates to a float in
/// [0, 1). An infinite or NaN coordinate gives NaN.
///
/// The hash amplifies every difference in the last bit, so where a multiply
/// and an add are rounded decides the value. Device code fuses them into one
/// multiply-add; the host rounds both. The host form therefore lives in the
/// library's own source, compiled without contraction, so the bits do not
/// depend on the flags (-march, -ffp-contract, ...) of the code that calls it.
/// Host and device evaluations of the same call may differ entirely.
#pragma once

#include "qelcuda/detail/arith.h"

#include <cmath>

namespace qelcuda {
namespace random {
namespace fhash {

namespace detail {

// Host evaluations, out of line.
float fhash1d_host(float x);
float fhash3d_host(float x, float y, float z);
float fhash4d_host(float x, float y, float z, float w);

constexpr float fh_m = 10000.0f;               // 0x461C4000
constexpr float fh_c1 = 3678.452880859375f;    // 0x4565E73F
constexpr float fh_c2 = 7890.453125f;          // 0x45F693A0
constexpr float fh_c3 = 8927.2138671875f;      // 0x460B7CDB
constexpr float fh_c4 = 3656.23388671875f;     // 0x456483BE
constexpr float fh_k = 1000.0f;                // 0x447A0000

// a * b + c: one rounding on the device (without flushing, so that -ftz=true
// does not change it), two on the host. The host branch is compiled only in
// src/qelcufhash.cu.
QELCU_HD_INLINE float fh_muladd(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  float r;
  asm("fma.rn.f32 %0, %1, %2, %3;" : "=f"(r) : "f"(a), "f"(b), "f"(c));
  return r;
#else
  return a * b + c;
#endif
}

// Every other operation of the hash is one rounding on both sides, so that
// the device's value, like the host's, does not depend on the flags. (The
// constants go in by value: device code cannot bind a host constant to a reference.)
namespace ar = qelcuda::detail;

// fmod(a, M) for the product steps, whose arguments are below 2^28 (or NaN).
// There the double quotient truncates to the true integer quotient and the
// difference is exact, which every such float confirms; libm's bitwise
// remainder would cost most of the hash on the host.
QELCU_HD_INLINE float fh_mod_bounded(float a) {
#if defined(__CUDA_ARCH__)
  return std::fmod(a, fh_m);
#else
  if (!(a < 0x1p28f)) return std::fmod(a, fh_m);
  const double q = static_cast<double>(static_cast<long>(static_cast<double>(a) / fh_m));
  return static_cast<float>(static_cast<double>(a) - q * fh_m);
#endif
}

QELCU_HD_INLINE float fhash1d_eval(float x) {
  // |x| from the sign tests: an infinite x meets inf * 0 and becomes NaN.
  float y = ar::sub(ar::mul(ar::greater(x, 0.0f) ? 1.0f : 0.0f, x), ar::mul(ar::less(x, 0.0f) ? 1.0f : 0.0f, x));
  y = std::fmod(y, fh_m);
  y = fh_mod_bounded(fh_muladd(ar::add(float(fh_c1), y), y, fh_c2));
  y = fh_mod_bounded(ar::mul(y, ar::add(y, float(fh_c3))));
  y = fh_mod_bounded(ar::mul(y, ar::add(y, float(fh_c4))));
  return ar::div(y, float(fh_m));
}

// One link of the multi-dimensional chain: folds the previous hash into the
// next coordinate.
QELCU_HD_INLINE float fhash_link(float h, float coord) {
  return fhash1d_eval(fh_muladd(ar::mul(float(fh_k), h), h, coord));
}

QELCU_HD_INLINE float fhash3d_eval(float x, float y, float z) {
  return fhash_link(fhash_link(fhash1d_eval(z), y), x);
}

QELCU_HD_INLINE float fhash4d_eval(float x, float y, float z, float w) {
  return fhash_link(fhash3d_eval(y, z, w), x);
}

}  // namespace detail

/// The noise of one coordinate, in [0, 1); NaN for an infinite or NaN x.
QELCU_HD_INLINE float fhash1d_su(float x) {
#if defined(__CUDA_ARCH__)
  return detail::fhash1d_eval(x);
#else
  return detail::fhash1d_host(x);
#endif
}

/// The noise of three coordinates, in [0, 1), chained from the last
/// coordinate to the first; NaN when any is infinite or NaN.
QELCU_HD_INLINE float fhash3d_su(float x, float y, float z) {
#if defined(__CUDA_ARCH__)
  return detail::fhash3d_eval(x, y, z);
#else
  return detail::fhash3d_host(x, y, z);
#endif
}

/// The noise of four coordinates, chained as fhash3d_su.
QELCU_HD_INLINE float fhash4d_su(float x, float y, float z, float w) {
#if defined(__CUDA_ARCH__)
  return detail::fhash4d_eval(x, y, z, w);
#else
  return detail::fhash4d_host(x, y, z, w);
#endif
}

}  // namespace fhash
}  // namespace random
}  // namespace qelcuda
