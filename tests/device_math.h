// How far a device result may lie from the host's where a device math
// function is involved. Everything else in the value types is one IEEE
// rounding per operation on both sides and compares bit for bit.
//
// Each function's allowance is the device math library's documented maximum
// error plus the host library's (glibc: at most 1 ulp for these, 2 for
// atan2f), in ulps of the function's result. A caller composes them for the
// arithmetic that follows, and says how.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

namespace qelcu_test {

// Whether the device code of this build was compiled with --use_fast_math
// (CMake defines QELCU_TEST_DEVICE_FAST_MATH then): nvcc replaces the
// single-precision sine, cosine, logarithm and exponential by its hardware
// approximations, and the bounds below follow (docs/arithmetic.md). Double precision and
// the arithmetic itself are the same under every flag.
#if defined(QELCU_TEST_DEVICE_FAST_MATH)
constexpr bool device_fast_math = true;
#else
constexpr bool device_fast_math = false;
#endif
// The approximations' documented absolute error, 2^-21.41: of the sine and
// cosine for arguments in [-pi, pi] (beyond, none is documented), of the
// logarithm for arguments in [0.5, 2] (elsewhere 3 ulps).
constexpr double fast_abs = 3.59e-7;
constexpr double fast_trig_range = 3.141592653589793;
// The approximate exponential's ulps at arguments up to |x|: 2 + floor(1.173 |x|).
constexpr double fast_exp_ulps(double x) { return 2 + static_cast<double>(static_cast<long>(1.173 * (x < 0 ? -x : x))); }

struct math_ulps {
  double exp, log, sincos, atan, atan2;
};
// The device's documented maxima, added to the host's. Under fast math the
// float logarithm's 3 ulps hold outside [0.5, 2] only, the sine and cosine
// are absolute (fast_abs), and the exponential's depend on the argument:
// here for |x| <= 3.
template <class T>
constexpr math_ulps device_host_ulps() {
  if constexpr (std::is_same<T, double>::value) {
    return {1 + 1, 1 + 1, 2 + 1, 2 + 1, 2 + 1};
  } else if constexpr (device_fast_math) {
    return {fast_exp_ulps(3) + 1, 3 + 1, 0 + 1, 2 + 1, 3 + 2};
  } else {
    return {2 + 1, 1 + 1, 2 + 1, 2 + 1, 3 + 2};
  }
}

// Box-Muller's normal draw sqrt(-2 log u1) cos(2 pi u2) in T: the square root
// halves the logarithm's relative error and adds its own rounding (on each
// side), the cosine adds its error, the product one rounding.
template <class T>
constexpr double normal_draw_ulps() {
  constexpr math_ulps u = device_host_ulps<T>();
  return u.log / 2 + 1 + u.sincos + 1;
}

// The absolute bound of a float normal draw from the uniform draws u1, u2
// under this build; negative where the device's error is not documented
// (fast math with 2 pi u2 beyond pi). Under fast math the logarithm's error
// dL is absolute near u1 = 1, where r = sqrt(-2 log u1) is small: r then moves
// by at most sqrt(2 dL), and by dL / r to first order.
inline double normal_draw_bound(float host, float u1, float u2) {
  const double eps = std::numeric_limits<float>::epsilon(), a = std::fabs(static_cast<double>(host));
  if (!device_fast_math) return normal_draw_ulps<float>() * eps * std::fmax(a, std::numeric_limits<float>::min());
  if (2 * fast_trig_range * u2 > fast_trig_range) return -1;
  const double L = -std::log(static_cast<double>(u1)), r = std::sqrt(2 * L);
  const double dL = (u1 >= 0.5f ? fast_abs : 3 * eps * L) + eps * L;
  const double dr = std::fmin(std::sqrt(2 * dL), r > 0 ? 2 * dL / r : 1.0);
  return dr + r * fast_abs + 4 * eps * a;
}

// |device - host| <= bound; infinities and NaN must agree exactly.
template <class T>
testing::AssertionResult within(T device, T host, double bound) {
  if (std::isnan(host) || std::isnan(device) || std::isinf(host) || std::isinf(device)) {
    if ((std::isnan(host) && std::isnan(device)) || device == host) return testing::AssertionSuccess();
  } else if (std::fabs(static_cast<double>(device) - static_cast<double>(host)) <= bound) {
    return testing::AssertionSuccess();
  }
  std::ostringstream s;
  s.precision(std::numeric_limits<T>::max_digits10);
  s << "device " << device << ", host " << host << ": more than " << bound << " apart";
  return testing::AssertionFailure() << s.str();
}

// The same in units in the last place of U at `scale` (by default |host|).
// U is T unless a value of type T carries an error of a narrower type (a
// double built from single-precision sines).
template <class U = void, class T>
testing::AssertionResult within_ulps(T device, T host, double ulps, double scale = -1) {
  using Unit = typename std::conditional<std::is_void<U>::value, T, U>::type;
  const double at = scale < 0 ? std::fabs(static_cast<double>(host)) : scale;
  return within(device, host,
                ulps * std::numeric_limits<Unit>::epsilon() * std::fmax(at, std::numeric_limits<Unit>::min()));
}

}  // namespace qelcu_test
