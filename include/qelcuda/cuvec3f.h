// cuvec3f and cumat3f: the single-precision twins of cuvec3 and cumat3,
// computed in float throughout. There are no conversions between the two.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

struct cuvec3f : detail::vec_ops<cuvec3f, float, 3> {
  using vec_ops::vec_ops;
  ~cuvec3f() = default;
};

struct cumat3f : detail::mat_ops<cumat3f, cuvec3f, float, 3> {
  using mat_ops::mat_ops;
  ~cumat3f() = default;
};

QELCU_HD_INLINE float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return detail::dot(a, b); }
QELCU_HD_INLINE cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) { return detail::cross3(a, b); }
QELCU_HD_INLINE float cuvec3f_norm(const cuvec3f& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec3f cuvec3f_normalize(const cuvec3f& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) { return detail::proj(a, b); }

QELCU_HD_INLINE cumat3f cumat3f_eye() { return detail::identity<cumat3f>(); }
QELCU_HD_INLINE cumat3f cumat3f_zeros() { return cumat3f(); }

QELCU_HD_INLINE cumat3f hodge_dual(const cuvec3f& v) { return detail::hodge_of_vec<cumat3f>(v); }
QELCU_HD_INLINE cuvec3f hodge_dual(const cumat3f& m) { return detail::hodge_of_mat<cuvec3f>(m); }
QELCU_HD_INLINE cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& angle) {
  return detail::rotation_axis_angle<cumat3f>(axis, angle);
}

void test_cudavectf_logic1();

}  // namespace qelcuda
