/// @file
/// cuvec3f and cumat3f: the single-precision twins of cuvec3 and cumat3,
/// computed in float throughout. There are no conversions between the two.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

/// A 3-vector of float, the twin of cuvec3. See @ref vecmat "Vectors and matrices" for the operators.
struct cuvec3f : detail::vec_ops<cuvec3f, float, 3> {
  using vec_ops::vec_ops;
  ~cuvec3f() = default;
};

/// A 3x3 matrix of float, the twin of cumat3. See @ref vecmat "Vectors and matrices" for the operators.
struct cumat3f : detail::mat_ops<cumat3f, cuvec3f, float, 3> {
  using mat_ops::mat_ops;
  ~cumat3f() = default;
};

/// Dot product, summed left to right.
QELCU_HD_INLINE float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return detail::dot(a, b); }
/// Cross product a x b.
QELCU_HD_INLINE cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) { return detail::cross3(a, b); }
/// Length.
QELCU_HD_INLINE float cuvec3f_norm(const cuvec3f& v) { return detail::norm(v); }
/// v over its length; a zero or NaN length gives the zero vector.
QELCU_HD_INLINE cuvec3f cuvec3f_normalize(const cuvec3f& v) { return detail::normalize(v); }
/// The projection of a onto the direction of b; the zero vector for a zero b.
QELCU_HD_INLINE cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) { return detail::proj(a, b); }

/// The identity matrix.
QELCU_HD_INLINE cumat3f cumat3f_eye() { return detail::identity<cumat3f>(); }
/// The zero matrix.
QELCU_HD_INLINE cumat3f cumat3f_zeros() { return cumat3f(); }

/// The antisymmetric matrix of v: H * w is cuvec3f_cross(w, v).
QELCU_HD_INLINE cumat3f hodge_dual(const cuvec3f& v) { return detail::hodge_of_vec<cumat3f>(v); }
/// The vector of m's antisymmetric part.
QELCU_HD_INLINE cuvec3f hodge_dual(const cumat3f& m) { return detail::hodge_of_mat<cuvec3f>(m); }
/// The rotation about axis such that R * v turns v by minus angle, as for cumat3.
QELCU_HD_INLINE cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& angle) {
  return detail::rotation_axis_angle<cumat3f>(axis, angle);
}

/// Host self-test entry; it has nothing to check and prints nothing.
void test_cudavectf_logic1();

}  // namespace qelcuda
