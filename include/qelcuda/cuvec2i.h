// cuvec2i: a vector of 2 32-bit ints (x, y) with component-wise integer
// arithmetic; division truncates toward zero. Operands must stay inside the
// int domain (no zero divisors, no overflow): nothing is checked.
#pragma once

#include "qelcuda/detail/smallvec.h"

namespace qelcuda {

struct cuvec2i : detail::vec_ops<cuvec2i, int, 2> {
  using vec_ops::vec_ops;
  ~cuvec2i() = default;
};

}  // namespace qelcuda
