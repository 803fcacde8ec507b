/// @file
/// cucomp64: single-precision complex numbers for host and device code.
#pragma once

#include "qelcuda/qelcu_compbase.h"

#include <cmath>

namespace qelcuda {
namespace cmp {

namespace detail {
template <>
struct comp_traits<float> {
  // argf shifts negative angles by the double 2pi; the sum is then rounded.
  QELCU_HD_INLINE static float angle(const float& y, const float& x) {
    return qelcuda::detail::convert<float>(qelcuda::argf(y, x));
  }
  // The logarithm's angle is taken in double from the widened parts.
  QELCU_HD_INLINE static float log_angle(const float& y, const float& x) {
    namespace d = qelcuda::detail;
    return d::convert<float>(qelcuda::arg(d::convert<double>(y), d::convert<double>(x)));
  }
};
}  // namespace detail

/// Fields re, im and nothing else: 64 bits.
using cucomp64 = basic_cucomp<float>;
static_assert(sizeof(cucomp64) == 8, "cucomp64 is two floats");
QELCU_CMP_FREE_FUNCTIONS(cucomp64, float)

/// Prints the type widths and a few results of the arithmetic (host only).
void test_cucomp64_1();

}  // namespace cmp
}  // namespace qelcuda
