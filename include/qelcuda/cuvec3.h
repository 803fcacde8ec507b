/// @file
/// cuvec3 and cumat3: 3-vectors and 3x3 matrices of double, with the matrix
/// algebra (determinant, inverse, Hodge duals, axis-angle rotations).
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 3-vector of double, components x, y and z (zero by default). See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec3 : detail::vec_ops<cuvec3, double, 3> {
  using vec_ops::vec_ops;
  ~cuvec3() = default;
};

/// A 3x3 matrix of double: nine elements m[i + 3*j] for row i, column j;
/// built from nine values read row by row, or from a column-major array. An
/// exactly singular matrix inverts to infinities. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat3 : detail::mat_ops<cumat3, cuvec3, double, 3> {
  using mat_ops::mat_ops;
  ~cumat3() = default;
};

/// Dot product, summed left to right.
QELCU_HD_INLINE double cuvec3_dot(const cuvec3& a, const cuvec3& b) { return detail::dot(a, b); }
/// Cross product a x b.
QELCU_HD_INLINE cuvec3 cuvec3_cross(const cuvec3& a, const cuvec3& b) { return detail::cross3(a, b); }
/// Length, single-precision accurate: the sum of squares is rounded to float
/// before its square root, so cuvec3_norm(cuvec3(1, 1, 1)) is 1.7320507764816284.
QELCU_HD_INLINE double cuvec3_norm(const cuvec3& v) { return detail::norm(v); }
/// v over its length (cuvec3_norm); a zero or NaN length gives the zero vector,
/// never a division by zero.
QELCU_HD_INLINE cuvec3 cuvec3_normalize(const cuvec3& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec3 cuvec3_proj(const cuvec3& a, const cuvec3& b) { return detail::proj(a, b); }

/// The identity matrix.
QELCU_HD_INLINE cumat3 cumat3_eye() { return detail::identity<cumat3>(); }
/// The zero matrix (as a default-constructed one).
QELCU_HD_INLINE cumat3 cumat3_zeros() { return cumat3(); }

/// The antisymmetric matrix of v, rows (0, z, -y), (-z, 0, x), (y, -x, 0):
/// H * w is cuvec3_cross(w, v).
QELCU_HD_INLINE cumat3 hodge_dual(const cuvec3& v) { return detail::hodge_of_vec<cumat3>(v); }
/// The vector of m's antisymmetric part; the inverse of hodge_dual(const cuvec3&).
QELCU_HD_INLINE cuvec3 hodge_dual(const cumat3& m) { return detail::hodge_of_mat<cuvec3>(m); }
/// The rotation about axis (normalised here; a zero axis gives the identity)
/// by angle, such that R * v turns v by **minus** angle: about +z by pi/2,
/// (1, 0, 0) goes to (0, -1, 0). Sine and cosine are sinf and cosf of the
/// angle rounded to float.
QELCU_HD_INLINE cumat3 rotmat_from_axisangle(const cuvec3& axis, const double& angle) {
  return detail::rotation_axis_angle<cumat3>(axis, angle);
}

/// Host self-test entry; it has nothing to check and prints nothing.
void test_cudavect_logic1();

}  // namespace qelcuda
