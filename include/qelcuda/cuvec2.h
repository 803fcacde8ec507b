// cuvec2 and cumat2: 2-vectors and 2x2 matrices of double.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

// Components x, y; the operator set is detail::vec_ops.
struct cuvec2 : detail::vec_ops<cuvec2, double, 2> {
  using vec_ops::vec_ops;
  ~cuvec2() = default;
};

// Four elements m[i + 2*j]; the operator set, det and inverse are detail::mat_ops.
struct cumat2 : detail::mat_ops<cumat2, cuvec2, double, 2> {
  using mat_ops::mat_ops;
  ~cumat2() = default;
};

QELCU_HD_INLINE double cuvec2_dot(const cuvec2& a, const cuvec2& b) { return detail::dot(a, b); }
// The z component of the cross product of (a, 0) and (b, 0).
QELCU_HD_INLINE double cuvec2_cross(const cuvec2& a, const cuvec2& b) { return detail::cross2(a, b); }
QELCU_HD_INLINE double cuvec2_norm(const cuvec2& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec2 cuvec2_normalize(const cuvec2& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec2 cuvec2_proj(const cuvec2& a, const cuvec2& b) { return detail::proj(a, b); }

// R * v turns v by +angle (the opposite sense to rotmat_from_axisangle).
QELCU_HD_INLINE cumat2 cumat2_rot_from_angle(const double& angle) { return detail::rotation_2d<cumat2>(angle); }

// Host self-test entry; it has nothing to check.
void test_cuvec2_1();

}  // namespace qelcuda
