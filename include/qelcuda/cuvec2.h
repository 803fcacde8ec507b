/// @file
/// cuvec2 and cumat2: 2-vectors and 2x2 matrices of double.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 2-vector of double, components x and y (zero by default). See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec2 : detail::vec_ops<cuvec2, double, 2> {
  using vec_ops::vec_ops;
  ~cuvec2() = default;
};

/// A 2x2 matrix of double: four elements m[i + 2*j] for row i, column j,
/// built from four values read row by row. An exactly singular matrix inverts
/// to infinities. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat2 : detail::mat_ops<cumat2, cuvec2, double, 2> {
  using mat_ops::mat_ops;
  ~cumat2() = default;
};

/// Dot product, summed left to right.
QELCU_HD_INLINE double cuvec2_dot(const cuvec2& a, const cuvec2& b) { return detail::dot(a, b); }
/// The z component of the cross product of (a, 0) and (b, 0).
QELCU_HD_INLINE double cuvec2_cross(const cuvec2& a, const cuvec2& b) { return detail::cross2(a, b); }
/// Length, single-precision accurate: the sum of squares is rounded to float
/// before its square root.
QELCU_HD_INLINE double cuvec2_norm(const cuvec2& v) { return detail::norm(v); }
/// v over its length (cuvec2_norm); a zero or NaN length gives the zero vector.
QELCU_HD_INLINE cuvec2 cuvec2_normalize(const cuvec2& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec2 cuvec2_proj(const cuvec2& a, const cuvec2& b) { return detail::proj(a, b); }

/// Rows (c, -s), (s, c): R * v turns v by +angle (the opposite sense to
/// rotmat_from_axisangle); sine and cosine of the angle rounded to float.
QELCU_HD_INLINE cumat2 cumat2_rot_from_angle(const double& angle) { return detail::rotation_2d<cumat2>(angle); }

/// Host self-test entry; it has nothing to check and prints nothing.
void test_cuvec2_1();

}  // namespace qelcuda
