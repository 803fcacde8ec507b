// cuvec4i: a vector of 4 32-bit ints (x, y, z, w) with component-wise integer
// arithmetic; division truncates toward zero. Operands must stay inside the
// int domain (no zero divisors, no overflow): nothing is checked.
#pragma once

#include "qelcuda/detail/smallvec.h"

namespace qelcuda {

struct cuvec4i : detail::vec_ops<cuvec4i, int, 4> {
  using vec_ops::vec_ops;
  ~cuvec4i() = default;
};

}  // namespace qelcuda
