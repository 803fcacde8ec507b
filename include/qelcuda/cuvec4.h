/// @file
/// cuvec4 and cumat4: 4-vectors and 4x4 matrices of double.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 4-vector of double, components x, y, z and w (zero by default). See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec4 : detail::vec_ops<cuvec4, double, 4> {
  using vec_ops::vec_ops;
  ~cuvec4() = default;
};

/// A 4x4 matrix of double: sixteen elements m[i + 4*j]. The inverse treats
/// |det| <= 1e-7 (or a NaN determinant) as singular and gives sixteen +inf. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat4 : detail::mat_ops<cumat4, cuvec4, double, 4> {
  using mat_ops::mat_ops;
  ~cumat4() = default;
};

/// Dot product. This and the three below take modifiable references (pass
/// variables, not temporaries), though they change nothing.
QELCU_HD_INLINE double cuvec4_dot(cuvec4& a, cuvec4& b) { return detail::dot(a, b); }
/// Length, single-precision accurate (the sum of squares goes through float).
QELCU_HD_INLINE double cuvec4_norm(cuvec4& v) { return detail::norm(v); }
/// v over its length; a zero or NaN length gives the zero vector.
QELCU_HD_INLINE cuvec4 cuvec4_normalize(cuvec4& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec4 cuvec4_proj(cuvec4& a, cuvec4& b) { return detail::proj(a, b); }

}  // namespace qelcuda
