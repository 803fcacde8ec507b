/// @file
/// cuvec4f and cumat4f: the single-precision twins of cuvec4 and cumat4. The
/// inverse compares the float determinant, widened, with the same 1e-7.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 4-vector of float, the twin of cuvec4. See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec4f : detail::vec_ops<cuvec4f, float, 4> {
  using vec_ops::vec_ops;
  ~cuvec4f() = default;
};

/// A 4x4 matrix of float, the twin of cumat4: |det| <= 1e-7 inverts to +inf. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat4f : detail::mat_ops<cumat4f, cuvec4f, float, 4> {
  using mat_ops::mat_ops;
  ~cumat4f() = default;
};

/// Dot product. This and the three below take modifiable references, though
/// they change nothing.
QELCU_HD_INLINE float cuvec4f_dot(cuvec4f& a, cuvec4f& b) { return detail::dot(a, b); }
/// Length.
QELCU_HD_INLINE float cuvec4f_norm(cuvec4f& v) { return detail::norm(v); }
/// v over its length; a zero or NaN length gives the zero vector.
QELCU_HD_INLINE cuvec4f cuvec4f_normalize(cuvec4f& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec4f cuvec4f_proj(cuvec4f& a, cuvec4f& b) { return detail::proj(a, b); }

}  // namespace qelcuda
