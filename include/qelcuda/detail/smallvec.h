// The arithmetic shared by every small vector type (cuvec2 ... cuvec4i),
// written once over element type and dimension.
//
// Each named vector derives from vec_ops<V, T, N> with itself as V, so the
// operators take and return the named type and the twins of different
// precision stay unrelated types. The components live in vec_storage; the
// operations reach them by compile-time index through comp<I>, which keeps
// every operation a straight-line expression over named members.
#pragma once

#include "qelcuda/detail/arith.h"

#include <math.h>

#include <utility>

namespace qelcuda {
namespace detail {

// The single-precision functions the rotations are defined by, on host and
// device alike; the device's may differ from the host's in the last bits, and
// under --use_fast_math nvcc replaces them by its approximations (docs/arithmetic.md).
QELCU_HD_INLINE float sin_f(const float& v) { return ::sinf(v); }
QELCU_HD_INLINE float cos_f(const float& v) { return ::cosf(v); }

template <class T, int N>
struct vec_storage;

template <class T>
struct vec_storage<T, 2> {
  T x, y;
  QELCU_HD_INLINE vec_storage() : x(0), y(0) {}
  QELCU_HD_INLINE vec_storage(const T& x_, const T& y_) : x(x_), y(y_) {}
};

template <class T>
struct vec_storage<T, 3> {
  T x, y, z;
  QELCU_HD_INLINE vec_storage() : x(0), y(0), z(0) {}
  QELCU_HD_INLINE vec_storage(const T& x_, const T& y_, const T& z_) : x(x_), y(y_), z(z_) {}
};

template <class T>
struct vec_storage<T, 4> {
  T x, y, z, w;
  QELCU_HD_INLINE vec_storage() : x(0), y(0), z(0), w(0) {}
  QELCU_HD_INLINE vec_storage(const T& x_, const T& y_, const T& z_, const T& w_) : x(x_), y(y_), z(z_), w(w_) {}
};

template <int I, class S>
QELCU_HD_INLINE constexpr auto& comp(S& v) {
  if constexpr (I == 0) {
    return v.x;
  } else if constexpr (I == 1) {
    return v.y;
  } else if constexpr (I == 2) {
    return v.z;
  } else {
    static_assert(I == 3, "component index");
    return v.w;
  }
}

// operator[]: an index without a component of its own selects x.
template <int N, class S>
QELCU_HD_INLINE auto& comp_at(S& v, const int& k) {
  if constexpr (N >= 4) {
    if (k == 3) return v.w;
  }
  if constexpr (N >= 3) {
    if (k == 2) return v.z;
  }
  if (k == 1) return v.y;
  return v.x;
}

template <class V, class T, int N>
struct vec_ops : vec_storage<T, N> {
  using vec_storage<T, N>::vec_storage;
  using scalar = T;
  static constexpr int dim = N;

  QELCU_HD_INLINE T& operator[](const int& k) { return comp_at<N>(*this, k); }
  QELCU_HD_INLINE const T& operator[](const int& k) const { return comp_at<N>(*this, k); }

  QELCU_HD_INLINE V operator+(const V& b) const { return zip(self(), b, op_add{}); }
  QELCU_HD_INLINE V operator-(const V& b) const { return zip(self(), b, op_sub{}); }
  // Component by component, not a dot product.
  QELCU_HD_INLINE V operator*(const V& b) const { return zip(self(), b, op_mul{}); }
  QELCU_HD_INLINE V operator/(const V& b) const { return zip(self(), b, op_div{}); }

  QELCU_HD_INLINE V& operator+=(const V& b) { return self() = zip(self(), b, op_add{}); }
  QELCU_HD_INLINE V& operator-=(const V& b) { return self() = zip(self(), b, op_sub{}); }
  QELCU_HD_INLINE V& operator*=(const T& s) { return self() = scale(self(), s, op_mul{}); }
  QELCU_HD_INLINE V& operator/=(const T& s) { return self() = scale(self(), s, op_div{}); }

  friend QELCU_HD_INLINE V operator*(const V& v, const T& s) { return scale(v, s, op_mul{}); }
  friend QELCU_HD_INLINE V operator*(const T& s, const V& v) { return scale(v, s, op_mul{}); }
  friend QELCU_HD_INLINE V operator/(const V& v, const T& s) { return scale(v, s, op_div{}); }
  // The scalar is the dividend.
  friend QELCU_HD_INLINE V operator/(const T& s, const V& v) { return spread(s, v, op_div{}, Seq{}); }
  friend QELCU_HD_INLINE V operator-(const V& v) { return negate(v, Seq{}); }

 private:
  using Seq = std::make_integer_sequence<int, N>;

  QELCU_HD_INLINE V& self() { return static_cast<V&>(*this); }
  QELCU_HD_INLINE const V& self() const { return static_cast<const V&>(*this); }

  template <class Op, int... I>
  static QELCU_HD_INLINE V zip(const V& a, const V& b, Op op, std::integer_sequence<int, I...>) {
    return V(op(comp<I>(a), comp<I>(b))...);
  }
  template <class Op>
  static QELCU_HD_INLINE V zip(const V& a, const V& b, Op op) { return zip(a, b, op, Seq{}); }

  template <class Op, int... I>
  static QELCU_HD_INLINE V scale(const V& v, const T& s, Op op, std::integer_sequence<int, I...>) {
    return V(op(comp<I>(v), s)...);
  }
  template <class Op>
  static QELCU_HD_INLINE V scale(const V& v, const T& s, Op op) { return scale(v, s, op, Seq{}); }

  template <class Op, int... I>
  static QELCU_HD_INLINE V spread(const T& s, const V& v, Op op, std::integer_sequence<int, I...>) {
    return V(op(s, comp<I>(v))...);
  }

  template <int... I>
  static QELCU_HD_INLINE V negate(const V& v, std::integer_sequence<int, I...>) {
    return V(neg(comp<I>(v))...);
  }
};

// ---- functions of the floating-point vectors ------------------------------

// Summed left to right, from the first product.
template <class V, int... I>
QELCU_HD_INLINE typename V::scalar dot(const V& a, const V& b, std::integer_sequence<int, 0, I...>) {
  typename V::scalar s = mul(a.x, b.x);
  ((s = add(s, mul(comp<I>(a), comp<I>(b)))), ...);
  return s;
}
template <class V>
QELCU_HD_INLINE typename V::scalar dot(const V& a, const V& b) {
  return dot(a, b, std::make_integer_sequence<int, V::dim>{});
}

// The length carries single precision whatever the element type: the sum of
// squares is rounded to float before its square root.
template <class V>
QELCU_HD_INLINE typename V::scalar norm(const V& v) {
  using T = typename V::scalar;
  return convert<T>(detail::sqrt(convert<float>(dot(v, v))));
}

// A zero or NaN length gives the zero vector rather than a division by it.
template <class V>
QELCU_HD_INLINE V normalize(const V& v) {
  using T = typename V::scalar;
  const T n = norm(v);
  return greater(n, T(0)) ? v / n : V();
}

template <class V>
QELCU_HD_INLINE V proj(const V& a, const V& b) {
  const V u = normalize(b);
  return u * dot(a, u);
}

template <class V>
QELCU_HD_INLINE V cross3(const V& a, const V& b) {
  return V(sub(mul(a.y, b.z), mul(a.z, b.y)), sub(mul(a.z, b.x), mul(a.x, b.z)), sub(mul(a.x, b.y), mul(a.y, b.x)));
}

template <class V>
QELCU_HD_INLINE typename V::scalar cross2(const V& a, const V& b) {
  return sub(mul(a.x, b.y), mul(a.y, b.x));
}

}  // namespace detail
}  // namespace qelcuda
