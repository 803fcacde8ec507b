/// @file
/// cuvec2i: a vector of 2 32-bit ints (x, y) with component-wise integer
/// arithmetic; division truncates toward zero. Sums, differences and products
/// wrap in 32 bits, a zero divisor gives 0 and INT_MIN / -1 wraps to INT_MIN,
/// alike on host and device.
#pragma once

#include "qelcuda/detail/smallvec.h"

namespace qelcuda {

/// A 2-vector of 32-bit int (x, y) with component-wise integer arithmetic:
/// wrapping sums, differences and products, truncating division with a zero
/// divisor giving 0 and INT_MIN / -1 giving INT_MIN. See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec2i : detail::vec_ops<cuvec2i, int, 2> {
  using vec_ops::vec_ops;
  ~cuvec2i() = default;
};

}  // namespace qelcuda
