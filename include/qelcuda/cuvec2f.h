/// @file
/// cuvec2f and cumat2f: the single-precision twins of cuvec2 and cumat2.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 2-vector of float, the twin of cuvec2. See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec2f : detail::vec_ops<cuvec2f, float, 2> {
  using vec_ops::vec_ops;
  ~cuvec2f() = default;
};

/// A 2x2 matrix of float, the twin of cumat2. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat2f : detail::mat_ops<cumat2f, cuvec2f, float, 2> {
  using mat_ops::mat_ops;
  ~cumat2f() = default;
};

/// Dot product, summed left to right.
QELCU_HD_INLINE float cuvec2f_dot(const cuvec2f& a, const cuvec2f& b) { return detail::dot(a, b); }
/// The z component of the cross product of (a, 0) and (b, 0).
QELCU_HD_INLINE float cuvec2f_cross(const cuvec2f& a, const cuvec2f& b) { return detail::cross2(a, b); }
/// Length.
QELCU_HD_INLINE float cuvec2f_norm(const cuvec2f& v) { return detail::norm(v); }
/// v over its length; a zero or NaN length gives the zero vector.
QELCU_HD_INLINE cuvec2f cuvec2f_normalize(const cuvec2f& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec2f cuvec2f_proj(const cuvec2f& a, const cuvec2f& b) { return detail::proj(a, b); }

/// Rows (c, -s), (s, c): R * v turns v by +angle.
QELCU_HD_INLINE cumat2f cumat2f_rot_from_angle(const float& angle) { return detail::rotation_2d<cumat2f>(angle); }

/// Host self-test entry; it has nothing to check and prints nothing.
void test_cuvec2f_1();

}  // namespace qelcuda
