// cuvec2f and cumat2f: the single-precision twins of cuvec2 and cumat2.
#pragma once

#include "qelcuda/detail/smallmat.h"

namespace qelcuda {

struct cuvec2f : detail::vec_ops<cuvec2f, float, 2> {
  using vec_ops::vec_ops;
  ~cuvec2f() = default;
};

struct cumat2f : detail::mat_ops<cumat2f, cuvec2f, float, 2> {
  using mat_ops::mat_ops;
  ~cumat2f() = default;
};

QELCU_HD_INLINE float cuvec2f_dot(const cuvec2f& a, const cuvec2f& b) { return detail::dot(a, b); }
QELCU_HD_INLINE float cuvec2f_cross(const cuvec2f& a, const cuvec2f& b) { return detail::cross2(a, b); }
QELCU_HD_INLINE float cuvec2f_norm(const cuvec2f& v) { return detail::norm(v); }
QELCU_HD_INLINE cuvec2f cuvec2f_normalize(const cuvec2f& v) { return detail::normalize(v); }
QELCU_HD_INLINE cuvec2f cuvec2f_proj(const cuvec2f& a, const cuvec2f& b) { return detail::proj(a, b); }

QELCU_HD_INLINE cumat2f cumat2f_rot_from_angle(const float& angle) { return detail::rotation_2d<cumat2f>(angle); }

void test_cuvec2f_1();

}  // namespace qelcuda
