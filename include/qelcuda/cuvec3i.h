// cuvec3i: a vector of 3 32-bit ints (x, y, z) with component-wise integer
// arithmetic; division truncates toward zero. Operands must stay inside the
// int domain (no zero divisors, no overflow): nothing is checked.
#pragma once

#include "qelcuda/detail/smallvec.h"

namespace qelcuda {

struct cuvec3i : detail::vec_ops<cuvec3i, int, 3> {
  using vec_ops::vec_ops;
  ~cuvec3i() = default;
};

}  // namespace qelcuda
