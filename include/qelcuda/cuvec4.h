// cuvec4 and cumat4: 4-vectors and 4x4 matrices of double.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

// Components x, y, z, w; the operator set is detail::vec_ops.
struct cuvec4 : detail::vec_ops<cuvec4, double, 4> {
  using vec_ops::vec_ops;
  ~cuvec4() = default;
};

// Sixteen elements m[i + 4*j]. The inverse treats |det| <= 1e-7 as singular.
struct cumat4 : detail::mat_ops<cumat4, cuvec4, double, 4> {
  using mat_ops::mat_ops;
  ~cumat4() = default;
};

// These four take modifiable references (they change nothing).
QELCU_HD_INLINE double cuvec4_dot(cuvec4& a, cuvec4& b) { return detail::dot(a, b); }
QELCU_HD_INLINE double cuvec4_norm(cuvec4& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec4 cuvec4_normalize(cuvec4& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec4 cuvec4_proj(cuvec4& a, cuvec4& b) { return detail::proj(a, b); }

}  // namespace qelcuda
