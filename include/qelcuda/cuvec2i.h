// cuvec2i: a vector of 2 32-bit ints (x, y) with component-wise integer
// arithmetic; division truncates toward zero. Sums, differences and products
// wrap in 32 bits, a zero divisor gives 0 and INT_MIN / -1 wraps to INT_MIN,
// alike on host and device.
#pragma once

#include "qelcuda/detail/smallvec.h"

namespace qelcuda {

struct cuvec2i : detail::vec_ops<cuvec2i, int, 2> {
  using vec_ops::vec_ops;
  ~cuvec2i() = default;
};

}  // namespace qelcuda
