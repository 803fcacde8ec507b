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

struct math_ulps {
  double exp, log, sincos, atan, atan2;
};
// The device's documented maxima, added to the host's.
template <class T>
constexpr math_ulps device_host_ulps() {
  if constexpr (std::is_same<T, double>::value) {
    return {1 + 1, 1 + 1, 2 + 1, 2 + 1, 2 + 1};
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
