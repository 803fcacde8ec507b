/// @file
/// cucomp128: double-precision complex numbers for host and device code.
#pragma once

#include "qelcuda/qelcu_compbase.h"

#include <cmath>

namespace qelcuda {
namespace cmp {

namespace detail {
template <>
struct comp_traits<double> {
  QELCU_HD_INLINE static double angle(const double& y, const double& x) { return qelcuda::arg(y, x); }
  QELCU_HD_INLINE static double log_angle(const double& y, const double& x) { return qelcuda::arg(y, x); }
};
}  // namespace detail

/// Fields re, im and nothing else: 128 bits.
using cucomp128 = basic_cucomp<double>;
static_assert(sizeof(cucomp128) == 16, "cucomp128 is two doubles");
QELCU_CMP_FREE_FUNCTIONS(cucomp128, double)

/// Prints the type widths and a few results of the arithmetic (host only).
void test_cucomp128_1();

}  // namespace cmp
}  // namespace qelcuda
