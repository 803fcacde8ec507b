// cuvec4f and cumat4f: the single-precision twins of cuvec4 and cumat4. The
// inverse compares the float determinant, widened, with the same 1e-7.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

struct cuvec4f : detail::vec_ops<cuvec4f, float, 4> {
  using vec_ops::vec_ops;
  ~cuvec4f() = default;
};

struct cumat4f : detail::mat_ops<cumat4f, cuvec4f, float, 4> {
  using mat_ops::mat_ops;
  ~cumat4f() = default;
};

QELCU_HD_INLINE float cuvec4f_dot(cuvec4f& a, cuvec4f& b) { return detail::dot(a, b); }
QELCU_HD_INLINE float cuvec4f_norm(cuvec4f& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec4f cuvec4f_normalize(cuvec4f& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec4f cuvec4f_proj(cuvec4f& a, cuvec4f& b) { return detail::proj(a, b); }

}  // namespace qelcuda
