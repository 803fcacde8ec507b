/// @file
/// Scalar helpers for host and device code: absolute values, a modulo that
/// does not take the dividend's sign, floor division, NaN-tolerant min/max,
/// the full-circle angle and azimuth/elevation of a direction.
///
/// Several names here (fabs, min, max, mod, arg) hide the standard functions
/// inside namespace qelcuda; library code always calls the standard ones
/// qualified (std::), so a double never narrows through fabs(float).
#pragma once

#include "qelcuda/detail/arith.h"

#include <cmath>
#include <type_traits>

static_assert(sizeof(long) == 8, "qelcuda's long helpers need a 64-bit long");

namespace qelcuda {

namespace math_detail {
// -x for x < 0, decided on the sign bit: the same under -ftz=true (which would
// see a negative subnormal as zero) and under -ffast-math.
template <class T>
QELCU_HD_INLINE T magnitude(const T& x) {
  return detail::is_negative(x) ? detail::neg(x) : x;
}
}  // namespace math_detail

/// |x|, decided on the sign bit: -0 gives +0, a NaN keeps its payload with the
/// sign cleared, and a negative subnormal its magnitude under every flag.
QELCU_HD_INLINE double dabs(const double& x) { return math_detail::magnitude(x); }
/// |x| for float, as dabs; hides std::fabs inside namespace qelcuda.
QELCU_HD_INLINE float fabs(const float& x) { return math_detail::magnitude(x); }

namespace math_detail {
template <class T>
QELCU_HD_INLINE T fmod_then_shift(const T& a, const T& n) {
  T r = std::fmod(a, n);  // sign of a
  if (detail::less(r, T(0))) r = detail::add(r, n);
  return r;
}
template <class T>
QELCU_HD_INLINE T imod(const T& a, const T& n) {
  const T r = detail::int_rem(a, n);
  // Wraps in the operands' width rather than overflow for n near the minimum.
  return r < 0 ? detail::add(r, n) : r;
}
template <class T>
QELCU_HD_INLINE T floor_div(const T& a, const T& b) {
  if (b == 0) return 0;
  const T q = detail::int_quot(a, b);
  // a/b - 1 equals -(|a|/|b|) - 1 for opposite signs without forming |a|.
  return (detail::int_rem(a, b) != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
template <class T>
using min_max_enable = typename std::enable_if<std::is_same<T, double>::value || std::is_same<T, float>::value, T>::type;
}  // namespace math_detail

/// r = fmod(a, n), plus n when negative: in [0, n] for n > 0 (n only where the
/// sum rounds). For n < 0 the remainder keeps the dividend's sign and a
/// negative one gets n added: mod(-7.0, -3.0) is -4, mod(7.0, -3.0) is 1.
QELCU_HD_INLINE double mod(const double& a, const double& n) { return math_detail::fmod_then_shift(a, n); }
/// mod for float.
QELCU_HD_INLINE float mod(const float& a, const float& n) { return math_detail::fmod_then_shift(a, n); }
/// a % n moved into [0, n - 1] for n > 0; a for n == 0 (a == n * truediv(a, n)
/// + mod(a, n) holds there too), 0 for n == -1. For other n < 0, a % n plus n
/// when that is negative: mod(-7, -3) is -4 and mod(7, -3) is 1, not floored.
QELCU_HD_INLINE int mod(const int& a, const int& n) { return math_detail::imod(a, n); }
/// mod for long.
QELCU_HD_INLINE long mod(const long& a, const long& n) { return math_detail::imod(a, n); }

/// Quotient rounded toward negative infinity; 0 when b == 0; the most negative
/// value over -1 wraps to itself.
QELCU_HD_INLINE int truediv(const int& a, const int& b) { return math_detail::floor_div(a, b); }
/// truediv for long.
QELCU_HD_INLINE long truediv(const long& a, const long& b) { return math_detail::floor_div(a, b); }

/// The smaller of two doubles or floats, NaN only when both are NaN (a NaN
/// operand gives the other); equal operands give a. Also under -ffast-math.
template <class T>
QELCU_HD_INLINE math_detail::min_max_enable<T> min(const T& a, const T& b) {
  if (detail::is_nan(a)) return b;
  if (detail::is_nan(b)) return a;
  return detail::less(b, a) ? b : a;
}
/// The larger of two doubles or floats, NaN only when both are NaN; equal
/// operands give b.
template <class T>
QELCU_HD_INLINE math_detail::min_max_enable<T> max(const T& a, const T& b) {
  if (detail::is_nan(a)) return b;
  if (detail::is_nan(b)) return a;
  return detail::greater(a, b) ? a : b;
}

namespace math_detail {
// r and the arctangent in T, the 2pi shift in double.
template <class T>
QELCU_HD_INLINE double full_angle(const T& a, const T& b) {
  const T r = detail::sqrt(detail::add(detail::mul(a, a), detail::mul(b, b)));
  if (!detail::greater(r, T(0))) return 0.0;
  double t = detail::convert<double>(std::atan2(a, b));
  if (detail::less(t, 0.0)) t = detail::add(t, 2 * pi);
  return t;
}
}  // namespace math_detail

/// atan2(a, b) moved into [0, 2pi] (a is the sine side); 0 when sqrt(a*a + b*b)
/// is not positive, which includes NaN operands and underflowing squares.
QELCU_HD_INLINE double arg(const double& a, const double& b) { return math_detail::full_angle(a, b); }
/// The same in single precision, except that negative angles get the double 2pi.
QELCU_HD_INLINE double argf(const float& a, const float& b) { return math_detail::full_angle(a, b); }

namespace math_detail {
QELCU_HD_INLINE double azimuth_of(const double& x, const double& y) { return qelcuda::arg(x, y); }
QELCU_HD_INLINE float azimuth_of(const float& x, const float& y) { return detail::convert<float>(qelcuda::argf(x, y)); }
QELCU_HD_INLINE double half_pi_of(double) { return pi / 2; }
QELCU_HD_INLINE float half_pi_of(float) { return pif / 2; }

template <class T>
QELCU_HD_INLINE void azel(const T& x, const T& y, const T& z, T* azimuth, T* elevation) {
  T az = 0, el = 0;
  const T rho2 = detail::add(detail::mul(x, x), detail::mul(y, y));
  const T r = detail::sqrt(detail::add(rho2, detail::mul(z, z)));
  if (detail::greater(r, T(0))) {
    const T rho = detail::sqrt(rho2);
    if (detail::greater(rho, T(0))) {
      az = azimuth_of(x, y);
      el = std::atan(detail::div(z, rho));
    } else {
      el = detail::greater(z, T(0)) ? half_pi_of(T()) : -half_pi_of(T());
    }
  }
  if (azimuth != nullptr) *azimuth = az;
  if (elevation != nullptr) *elevation = el;
}
}  // namespace math_detail

/// Azimuth from +y toward +x in [0, 2pi], elevation in [-pi/2, pi/2]; both 0
/// for a zero or NaN vector. Writes only through non-null pointers, azimuth first.
QELCU_HD_INLINE void get_azel(const double& x, const double& y, const double& z, double* azimuth,
                              double* elevation) {
  math_detail::azel(x, y, z, azimuth, elevation);
}
/// get_azel writing through references.
QELCU_HD_INLINE void get_azel(const double& x, const double& y, const double& z, double& azimuth,
                              double& elevation) {
  math_detail::azel(x, y, z, &azimuth, &elevation);
}
/// get_azel in single precision, through references.
QELCU_HD_INLINE void get_azelf(const float& x, const float& y, const float& z, float& azimuth, float& elevation) {
  math_detail::azel(x, y, z, &azimuth, &elevation);
}

/// Prints "pi = 3.1415926535897936".
void test_qelcumath1();

}  // namespace qelcuda
