// The Box-Muller transform behind every normal draw of the generators.
#pragma once

#include "qelcuda/detail/arith.h"

#include <cmath>

namespace qelcuda {
namespace detail {

// sqrt(-2 log u1) cos(2 pi u2), cosine branch, in T. The products and the
// square root are the rounded helpers, so a caller's sum of draws cannot fuse
// into them; the logarithm and cosine are the platform's (docs/arithmetic.md).
template <class T>
QELCU_HD_INLINE T box_muller(const T& u1, const T& u2) {
  constexpr T two_pi = std::is_same<T, float>::value ? T(2.0f * pif) : T(2.0 * pi);
  return mul(detail::sqrt(mul(T(-2), std::log(u1))), std::cos(mul(two_pi, u2)));
}

}  // namespace detail
}  // namespace qelcuda
