// cuvec3 and cumat3: 3-vectors and 3x3 matrices of double, with the matrix
// algebra (determinant, inverse, Hodge duals, axis-angle rotations).
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

// Components x, y, z; the operator set is detail::vec_ops.
struct cuvec3 : detail::vec_ops<cuvec3, double, 3> {
  using vec_ops::vec_ops;
  ~cuvec3() = default;
};

// Nine elements m[i + 3*j] for row i, column j; built from nine values read
// row by row, or from a column-major array. The operator set is detail::mat_ops.
struct cumat3 : detail::mat_ops<cumat3, cuvec3, double, 3> {
  using mat_ops::mat_ops;
  ~cumat3() = default;
};

QELCU_HD_INLINE double cuvec3_dot(const cuvec3& a, const cuvec3& b) { return detail::dot(a, b); }
QELCU_HD_INLINE cuvec3 cuvec3_cross(const cuvec3& a, const cuvec3& b) { return detail::cross3(a, b); }
// Single-precision accurate: the sum of squares goes through float.
QELCU_HD_INLINE double cuvec3_norm(const cuvec3& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec3 cuvec3_normalize(const cuvec3& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec3 cuvec3_proj(const cuvec3& a, const cuvec3& b) { return detail::proj(a, b); }

QELCU_HD_INLINE cumat3 cumat3_eye() { return detail::identity<cumat3>(); }
QELCU_HD_INLINE cumat3 cumat3_zeros() { return cumat3(); }

QELCU_HD_INLINE cumat3 hodge_dual(const cuvec3& v) { return detail::hodge_of_vec<cumat3>(v); }
QELCU_HD_INLINE cuvec3 hodge_dual(const cumat3& m) { return detail::hodge_of_mat<cuvec3>(m); }
// R * v turns v by -angle about axis; sine and cosine in single precision.
QELCU_HD_INLINE cumat3 rotmat_from_axisangle(const cuvec3& axis, const double& angle) {
  return detail::rotation_axis_angle<cumat3>(axis, angle);
}

// Host self-test entry; it has nothing to check.
void test_cudavect_logic1();

}  // namespace qelcuda
