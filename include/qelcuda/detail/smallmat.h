// The arithmetic shared by every small square matrix type (cumat2 ... cumat4f),
// written once over element type and dimension, with the determinant and
// inverse of each size.
//
// A matrix holds its N*N elements in one public array m, column-major:
// element (i, j) is m[i + N*j]. The named types derive from
// mat_ops<M, V, T, N> with themselves as M and their vector type as V.
#pragma once

#include "qelcuda/detail/smallvec.h"


namespace qelcuda {
namespace detail {

template <class T, int N>
struct mat_array {
  T m[N * N];
  QELCU_HD_INLINE mat_array() : m{} {}
  // p is read column-major, element for element.
  QELCU_HD_INLINE explicit mat_array(const T* p) {
    for (int k = 0; k < N * N; ++k) m[k] = p[k];
  }
};

// The element-list constructors read row by row and store transposed.
template <class T, int N>
struct mat_storage;

template <class T>
struct mat_storage<T, 2> : mat_array<T, 2> {
  using mat_array<T, 2>::mat_array;
  mat_storage() = default;
  QELCU_HD_INLINE mat_storage(const T& a00, const T& a01, const T& a10, const T& a11) {
    T* a = this->m;
    a[0] = a00, a[2] = a01;
    a[1] = a10, a[3] = a11;
  }
};

template <class T>
struct mat_storage<T, 3> : mat_array<T, 3> {
  using mat_array<T, 3>::mat_array;
  mat_storage() = default;
  QELCU_HD_INLINE mat_storage(const T& a00, const T& a01, const T& a02, const T& a10, const T& a11, const T& a12,
                              const T& a20, const T& a21, const T& a22) {
    T* a = this->m;
    a[0] = a00, a[3] = a01, a[6] = a02;
    a[1] = a10, a[4] = a11, a[7] = a12;
    a[2] = a20, a[5] = a21, a[8] = a22;
  }
};

template <class T>
struct mat_storage<T, 4> : mat_array<T, 4> {
  using mat_array<T, 4>::mat_array;
  mat_storage() = default;
  QELCU_HD_INLINE mat_storage(const T& a00, const T& a01, const T& a02, const T& a03, const T& a10, const T& a11,
                              const T& a12, const T& a13, const T& a20, const T& a21, const T& a22, const T& a23,
                              const T& a30, const T& a31, const T& a32, const T& a33) {
    T* a = this->m;
    a[0] = a00, a[4] = a01, a[8] = a02, a[12] = a03;
    a[1] = a10, a[5] = a11, a[9] = a12, a[13] = a13;
    a[2] = a20, a[6] = a21, a[10] = a22, a[14] = a23;
    a[3] = a30, a[7] = a31, a[11] = a32, a[15] = a33;
  }
};

template <class T>
QELCU_HD_INLINE T positive_infinity() {
  return static_cast<T>(qelcuda::inf);
}

// ---- determinants and inverses, by size -----------------------------------
// a is the column-major element array; r receives the inverse.

template <class T>
QELCU_HD_INLINE T det_of(const T (&a)[4]) {
  return sub(add(mul(a[0], a[3]), T(0)), mul(a[2], a[1]));
}

// Only an exact zero is singular; each element is divided by the determinant.
template <class T>
QELCU_HD_INLINE void inverse_of(const T (&a)[4], T (&r)[4]) {
  const T d = det_of(a);
  if (equal(d, T(0))) {
    for (int k = 0; k < 4; ++k) r[k] = positive_infinity<T>();
    return;
  }
  r[0] = div(a[3], d);
  r[2] = div(neg(a[2]), d);
  r[1] = div(neg(a[1]), d);
  r[3] = div(a[0], d);
}

// Sarrus in a fixed order, each product left to right. Accumulating from zero
// gives this sum with a -0 turned into +0, which is what a final + 0 does; the
// inverse only tests the sum against zero, so it skips that add.
template <class T>
QELCU_HD_INLINE T sarrus(const T (&a)[9]) {
  T d = mul(mul(a[0], a[4]), a[8]);
  d = add(d, mul(mul(a[3], a[7]), a[2]));
  d = add(d, mul(mul(a[6], a[1]), a[5]));
  d = sub(d, mul(mul(a[4], a[2]), a[6]));
  d = sub(d, mul(mul(a[7], a[5]), a[0]));
  d = sub(d, mul(mul(a[8], a[1]), a[3]));
  return d;
}

template <class T>
QELCU_HD_INLINE T det_of(const T (&a)[9]) {
  return add(sarrus(a), T(0));
}

// Only an exact zero is singular; the adjugate is scaled by the reciprocal
// (the negated minors by the negated reciprocal, the same value).
template <class T>
QELCU_HD_INLINE void inverse_of(const T (&a)[9], T (&r)[9]) {
  const T d = sarrus(a);
  if (equal(d, T(0))) {
    for (int k = 0; k < 9; ++k) r[k] = positive_infinity<T>();
    return;
  }
  const T s = div(T(1), d), ns = neg(s);
  // The minor of the two elements of columns p, q in rows i and j, times f.
  const auto m = [&a](int i, int j, int p, int q, const T& f) {
    return mul(sub(mul(a[i + 3 * p], a[j + 3 * q]), mul(a[i + 3 * q], a[j + 3 * p])), f);
  };
  r[0] = m(1, 2, 1, 2, s);
  r[1] = m(1, 2, 0, 2, ns);
  r[2] = m(1, 2, 0, 1, s);
  r[3] = m(0, 2, 1, 2, ns);
  r[4] = m(0, 2, 0, 2, s);
  r[5] = m(0, 2, 0, 1, ns);
  r[6] = m(0, 1, 1, 2, s);
  r[7] = m(0, 1, 0, 2, ns);
  r[8] = m(0, 1, 0, 1, s);
}

// Two values under one operation: the 4x4 algebra below runs in pairs of
// lanes. Where the host compiler has vector types, a pair is one SIMD register;
// each lane still does exactly the operations of the scalar form, so the bits
// are those of the plain struct used elsewhere (device code included).
template <class T>
struct pack2 {
  T lo, hi;
  QELCU_HD_INLINE pack2() : lo(0), hi(0) {}
  QELCU_HD_INLINE pack2(const T& l, const T& h) : lo(l), hi(h) {}
  QELCU_HD_INLINE T first() const { return lo; }
  QELCU_HD_INLINE T second() const { return hi; }
  friend QELCU_HD_INLINE pack2 operator+(const pack2& x, const pack2& y) { return pack2(add(x.lo, y.lo), add(x.hi, y.hi)); }
  friend QELCU_HD_INLINE pack2 operator-(const pack2& x, const pack2& y) { return pack2(sub(x.lo, y.lo), sub(x.hi, y.hi)); }
  friend QELCU_HD_INLINE pack2 operator*(const pack2& x, const pack2& y) { return pack2(mul(x.lo, y.lo), mul(x.hi, y.hi)); }
};

#if QELCU_ARITH_GNU_HOST
// The operations are arith.h's, on both lanes at once.
template <>
struct pack2<double> {
  typedef double raw __attribute__((vector_size(16)));
  raw v;
  inline pack2() : v{0, 0} {}
  inline pack2(const double& l, const double& h) : v{l, h} {}
  inline explicit pack2(const raw& r) : v(r) {}
  inline double first() const { return v[0]; }
  inline double second() const { return v[1]; }
  friend inline pack2 operator+(const pack2& x, const pack2& y) { return pack2(add(x.v, y.v)); }
  friend inline pack2 operator-(const pack2& x, const pack2& y) { return pack2(sub(x.v, y.v)); }
  friend inline pack2 operator*(const pack2& x, const pack2& y) { return pack2(mul(x.v, y.v)); }
};
#endif

template <class T>
QELCU_HD_INLINE void store2(T* p, const pack2<T>& v) {
  p[0] = v.first();
  p[1] = v.second();
}

// The six signed terms of a 3x3 determinant on columns k0 < k1 < k2, summed in
// a fixed order (pairwise, to keep the dependency chain short); term(p, q, r)
// is the product for the column order (p q r).
template <class L, class Term>
QELCU_HD_INLINE L signed_sum6(const Term& term, int k0, int k1, int k2) {
  const L s0 = term(k0, k1, k2) - term(k0, k2, k1);
  const L s1 = term(k1, k2, k0) - term(k1, k0, k2);
  const L s2 = term(k2, k0, k1) - term(k2, k1, k0);
  return (s0 + s1) + s2;
}

// The 4x4 determinant and cofactors are sums of products of elements from
// distinct rows and columns, built on the products of two elements of rows 0, 1
// and of rows 2, 3, each formed once and held in lane pairs:
//   P[c][d] = (a(0,c) a(1,d), a(2,c) a(3,d)) and Q[c][d], the same swapped.
template <class T>
struct products4 {
  using L = pack2<T>;
  L P[4][4];
  QELCU_HD_INLINE explicit products4(const T (&a)[16]) {
    for (int c = 0; c < 4; ++c) {
      for (int d = 0; d < 4; ++d) {
        if (c == d) continue;
        P[c][d] = L(a[4 * c], a[2 + 4 * c]) * L(a[1 + 4 * d], a[3 + 4 * d]);
      }
    }
  }
  // Q[c][d]: P[c][d] with its lanes exchanged.
  QELCU_HD_INLINE L swapped(int c, int d) const { return L(P[c][d].second(), P[c][d].first()); }
};

// Four of the determinant's terms: column c with column 0 in rows 0 and 1,
// columns u < v in rows 2 and 3, in both orders each.
template <class T>
QELCU_HD_INLINE pack2<T> det4_group(const products4<T>& q, int c, int u, int v) {
  const pack2<T> quv = q.swapped(u, v), qvu = q.swapped(v, u);
  return (q.P[0][c] * quv - q.P[0][c] * qvu) - (q.P[c][0] * quv - q.P[c][0] * qvu);
}

// The 24 signed four-element products a(0,p0) a(1,p1) a(2,p2) a(3,p3). Lane 0
// of P[p0][p1] * Q[p2][p3] is the term of (p0 p1 p2 p3), lane 1 that of
// (p2 p3 p0 p1), of the same sign; with p0 or p1 = 0 every permutation comes once.
template <class T>
QELCU_HD_INLINE T det4(const products4<T>& q) {
  const pack2<T> d = (det4_group(q, 1, 2, 3) - det4_group(q, 2, 1, 3)) + det4_group(q, 3, 1, 2);
  return add(d.first(), d.second());
}

// Six triple products P[y][z] * X[x] over the columns of one minor, for two
// minors at once: with X[x] = (a(3,x), a(0,x)) lane 0 is a term of the minor
// without row 2 (rows 0, 1, 3 on columns y, z, x) and lane 1 of the minor
// without row 1 (rows 0, 2, 3 on columns x, y, z); (x y z) and (y z x) have the
// same sign. X[x] = (a(2,x), a(1,x)) pairs the minors without rows 3 and 0.
template <class T>
struct pair_by_element {
  const products4<T>* q;
  const pack2<T>* X;
  QELCU_HD_INLINE pack2<T> operator()(int x, int y, int z) const { return q->P[y][z] * X[x]; }
};

template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T det_of(const T (&a)[16]) {
  return det4(products4<T>(a));
}

// The 4x4 inverse writes each element of r at a constant index (here and in
// inverse_rows), so that host compilers keep the result in registers and store
// it straight to its destination. A loop over r leaves the result on the
// stack, zeroed by a memset first and copied again, which cost about as much
// as the arithmetic.
template <class T, int... K>
QELCU_HD_INLINE void fill_each(T (&r)[sizeof...(K)], const T& v, std::integer_sequence<int, K...>) {
  ((r[K] = v), ...);
}

// Rows I and I+1 of the inverse: r(i, j) = (-1)^(i+j) minor(j, i) * s, the
// minor without row j and column i; the sign goes on the reciprocal (s, -s in
// plus_minus, -s, s in minus_plus).
template <int I, class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE void inverse_rows(const products4<T>& q, const pack2<T> (&x21)[4],
                                                           const pack2<T> (&x30)[4], const pack2<T>& plus_minus,
                                                           const pack2<T>& minus_plus, T (&r)[16]) {
  using L = pack2<T>;
  L m21[2], m30[2];
  for (int h = 0; h < 2; ++h) {
    const int c = I + h, k0 = c == 0 ? 1 : 0, k1 = c <= 1 ? 2 : 1, k2 = c <= 2 ? 3 : 2;
    m21[h] = signed_sum6<L>(pair_by_element<T>{&q, x21}, k0, k1, k2) * (h ? minus_plus : plus_minus);
    m30[h] = signed_sum6<L>(pair_by_element<T>{&q, x30}, k0, k1, k2) * (h ? plus_minus : minus_plus);
  }
  store2(r + I, L(m30[0].second(), m30[1].second()));
  store2(r + I + 4, L(m21[0].second(), m21[1].second()));
  store2(r + I + 8, L(m21[0].first(), m21[1].first()));
  store2(r + I + 12, L(m30[0].first(), m30[1].first()));
}

// The adjugate times the reciprocal of the determinant. The singular test is
// absolute and made in double: |det| <= 1e-7, or NaN, gives sixteen +inf.
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE void inverse_of(const T (&a)[16], T (&r)[16]) {
  using L = pack2<T>;
  const products4<T> q(a);
  const T d = det4(q);
  const double dd = convert<double>(d);
  if (!(greater(dd, 1e-7) || less(dd, -1e-7))) {
    fill_each(r, positive_infinity<T>(), std::make_integer_sequence<int, 16>{});
    return;
  }
  const T s = div(T(1), d);
  L x21[4], x30[4];
  for (int c = 0; c < 4; ++c) {
    x21[c] = L(a[3 + 4 * c], a[4 * c]);
    x30[c] = L(a[2 + 4 * c], a[1 + 4 * c]);
  }
  const L plus_minus(s, neg(s)), minus_plus(neg(s), s);
  inverse_rows<0>(q, x21, x30, plus_minus, minus_plus, r);
  inverse_rows<2>(q, x21, x30, plus_minus, minus_plus, r);
}

// ---- the shared operator set ----------------------------------------------

template <class M, class V, class T, int N>
struct mat_ops : mat_storage<T, N> {
  using mat_storage<T, N>::mat_storage;
  using scalar = T;
  static constexpr int dim = N;

  // Any index outside the array selects element (0, 0).
  QELCU_HD_INLINE T& operator[](const int& k) { return this->m[k >= 0 && k < N * N ? k : 0]; }
  QELCU_HD_INLINE const T& operator[](const int& k) const { return this->m[k >= 0 && k < N * N ? k : 0]; }
  // Only the combined index i + N*j is range-tested (in 64 bits, so that no
  // pair of ints overflows on the way).
  QELCU_HD_INLINE T& operator()(const int& i, const int& j) { return this->m[flat(i, j)]; }
  QELCU_HD_INLINE const T& operator()(const int& i, const int& j) const { return this->m[flat(i, j)]; }
  QELCU_HD_INLINE T& at(const int& i, const int& j) { return this->m[flat(i, j)]; }
  QELCU_HD_INLINE const T& at(const int& i, const int& j) const { return this->m[flat(i, j)]; }
  QELCU_HD_INLINE T* data() { return this->m; }
  QELCU_HD_INLINE const T* data() const { return this->m; }

  QELCU_HD_INLINE M operator+(const M& b) const { return zip(self(), b, op_add{}); }
  QELCU_HD_INLINE M operator-(const M& b) const { return zip(self(), b, op_sub{}); }
  QELCU_HD_INLINE M operator*(const M& b) const { return product(self(), b); }

  QELCU_HD_INLINE M& operator+=(const M& b) { return self() = zip(self(), b, op_add{}); }
  QELCU_HD_INLINE M& operator-=(const M& b) { return self() = zip(self(), b, op_sub{}); }
  QELCU_HD_INLINE M& operator*=(const T& s) { return self() = scale(self(), s, op_mul{}); }
  QELCU_HD_INLINE M& operator/=(const T& s) { return self() = scale(self(), s, op_div{}); }
  // From the entry values of both factors, so that A *= A is A * A.
  QELCU_HD_INLINE M& operator*=(const M& b) { return self() = product(self(), b); }

  QELCU_HD_INLINE M transpose() const {
    M r;
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) r.m[i + N * j] = this->m[j + N * i];
    return r;
  }

  // Non-constant although they change nothing.
  QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T det() { return det_of(this->m); }
  QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE M inverse() {
    M r;
    inverse_of(this->m, r.m);
    return r;
  }

  friend QELCU_HD_INLINE M operator*(const M& a, const T& s) { return scale(a, s, op_mul{}); }
  friend QELCU_HD_INLINE M operator*(const T& s, const M& a) { return scale(a, s, op_mul{}); }
  friend QELCU_HD_INLINE M operator/(const M& a, const T& s) { return scale(a, s, op_div{}); }
  friend QELCU_HD_INLINE M operator-(const M& a) {
    M r;
    for (int k = 0; k < N * N; ++k) r.m[k] = neg(a.m[k]);
    return r;
  }
  // Column vector: component i is the sum over j of M(i, j) v_j.
  friend QELCU_HD_INLINE V operator*(const M& a, const V& v) { return times_vec(a, v, Seq{}); }
  // Row vector: component j is the sum over i of v_i M(i, j).
  friend QELCU_HD_INLINE V operator*(const V& v, const M& a) { return vec_times(v, a, Seq{}); }

 private:
  using Seq = std::make_integer_sequence<int, N>;

  QELCU_HD_INLINE M& self() { return static_cast<M&>(*this); }
  QELCU_HD_INLINE const M& self() const { return static_cast<const M&>(*this); }

  static QELCU_HD_INLINE int flat(const int& i, const int& j) {
    const long k = static_cast<long>(i) + static_cast<long>(N) * j;
    return k >= 0 && k < N * N ? static_cast<int>(k) : 0;
  }

  template <class Op>
  static QELCU_HD_INLINE M zip(const M& a, const M& b, Op op) {
    M r;
    for (int k = 0; k < N * N; ++k) r.m[k] = op(a.m[k], b.m[k]);
    return r;
  }
  template <class Op>
  static QELCU_HD_INLINE M scale(const M& a, const T& s, Op op) {
    M r;
    for (int k = 0; k < N * N; ++k) r.m[k] = op(a.m[k], s);
    return r;
  }

  // Sums over k = 0 ... N-1 in order, from the first product.
  static QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE M product(const M& a, const M& b) {
    M r;
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i < N; ++i) {
        T s = mul(a.m[i], b.m[N * j]);
        for (int k = 1; k < N; ++k) s = add(s, mul(a.m[i + N * k], b.m[k + N * j]));
        r.m[i + N * j] = s;
      }
    }
    return r;
  }

  template <int I, int... J>
  static QELCU_HD_INLINE T row_dot(const M& a, const V& v, std::integer_sequence<int, 0, J...>) {
    T s = mul(a.m[I], v.x);
    ((s = add(s, mul(a.m[I + N * J], comp<J>(v)))), ...);
    return s;
  }
  template <int... I>
  static QELCU_HD_INLINE V times_vec(const M& a, const V& v, std::integer_sequence<int, I...>) {
    return V(row_dot<I>(a, v, Seq{})...);
  }

  template <int J, int... I>
  static QELCU_HD_INLINE T col_dot(const V& v, const M& a, std::integer_sequence<int, 0, I...>) {
    T s = mul(v.x, a.m[N * J]);
    ((s = add(s, mul(comp<I>(v), a.m[I + N * J]))), ...);
    return s;
  }
  template <int... J>
  static QELCU_HD_INLINE V vec_times(const V& v, const M& a, std::integer_sequence<int, J...>) {
    return V(col_dot<J>(v, a, Seq{})...);
  }
};

// ---- three-dimensional specials -------------------------------------------

// Rows (0, z, -y), (-z, 0, x), (y, -x, 0): H * w is cross(w, v).
template <class M, class V>
QELCU_HD_INLINE M hodge_of_vec(const V& v) {
  using T = typename V::scalar;
  return M(T(0), v.z, neg(v.y), neg(v.z), T(0), v.x, v.y, neg(v.x), T(0));
}

// The vector of the antisymmetric part; the inverse of hodge_of_vec.
template <class V, class M>
QELCU_HD_INLINE V hodge_of_mat(const M& m) {
  using T = typename V::scalar;
  return V(mul(sub(m(1, 2), m(2, 1)), T(0.5)), mul(sub(m(2, 0), m(0, 2)), T(0.5)), mul(sub(m(0, 1), m(1, 0)), T(0.5)));
}

template <class M>
QELCU_HD_INLINE M identity() {
  M r;
  for (int k = 0; k < M::dim; ++k) r.m[k * (M::dim + 1)] = typename M::scalar(1);
  return r;
}

// R = I + s H + (1 - c) H^2 with H the dual of the unit axis, evaluated as
// ((0 + H s) - H^2 c) + (H^2 + I); sine and cosine in single precision.
// R * v turns v by -angle about the axis.
template <class M, class V>
QELCU_HD_INLINE M rotation_axis_angle(const V& axis, const typename V::scalar& angle) {
  using T = typename V::scalar;
  // The sine and cosine first: little is live across their call on the host.
  const float a = convert<float>(angle);
  const T s = convert<T>(sin_f(a));
  const T c = convert<T>(cos_f(a));
  const M h = hodge_of_vec<M>(normalize(axis));
  M r;
  r += h * s;
  const M h2 = h * h;
  r -= h2 * c;
  r += h2 + identity<M>();
  return r;
}

// Rows (c, -s), (s, c): R * v turns v by +angle; single-precision sine and cosine.
template <class M>
QELCU_HD_INLINE M rotation_2d(const typename M::scalar& angle) {
  using T = typename M::scalar;
  const float a = convert<float>(angle);
  const T c = convert<T>(cos_f(a));
  const T s = convert<T>(sin_f(a));
  return M(c, neg(s), s, c);
}

}  // namespace detail
}  // namespace qelcuda
