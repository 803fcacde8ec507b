// The complex value type shared by cucomp128 (qelcu_comp128.h) and cucomp64
// (qelcu_comp64.h): textbook formulas term for term, no rescaling and no
// special handling of infinities or NaN, so every special value follows from
// IEEE arithmetic. Include one of those two headers rather than this one.
//
// The free functions here (exp, log, sin, ..., abs, arg) hide the real ones
// inside qelcuda::cmp; library code calls the real functions qualified. They
// are the one implementation of both precisions; users call them through the
// per-type overloads of QELCU_CMP_FREE_FUNCTIONS at the end of this file.
#pragma once

#include "qelcuda/detail/arith.h"
#include "qelcuda/qelcumath.h"

#include <cmath>
#include <type_traits>

namespace qelcuda {
namespace cmp {

namespace detail {
// Every + - * / of the parts is one rounding on host and device alike.
using qelcuda::detail::add;
using qelcuda::detail::div;
using qelcuda::detail::mul;
using qelcuda::detail::sub;
using qelcuda::detail::equal;
using qelcuda::detail::greater;
using qelcuda::detail::less;
using qelcuda::detail::neg;

// What the two precisions do differently: the angle functions.
template <class T>
struct comp_traits;

// One combined sine-and-cosine evaluation where the platform offers it.
#if defined(__CUDACC__) || (defined(__GLIBC__) && defined(__USE_GNU))
QELCU_HD_INLINE void sincos(const double& x, double* s, double* c) { ::sincos(x, s, c); }
QELCU_HD_INLINE void sincos(const float& x, float* s, float* c) { ::sincosf(x, s, c); }
#else
template <class T>
QELCU_HD_INLINE void sincos(const T& x, T* s, T* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
#endif

template <class T>
struct identity {
  using type = T;
};
// Keeps a real operand out of template deduction so that it may convert.
template <class T>
using real_arg = typename identity<T>::type;
}  // namespace detail

template <class T>
class basic_cucomp {
  using traits = detail::comp_traits<T>;

 public:
  T re;
  T im;

  QELCU_HD_INLINE basic_cucomp() : re(0), im(0) {}
  basic_cucomp(const basic_cucomp&) = default;
  QELCU_HD_INLINE basic_cucomp(const T& x) : re(x), im(0) {}  // NOLINT: implicit by design
  QELCU_HD_INLINE basic_cucomp(const T& x, const T& y) : re(x), im(y) {}
  ~basic_cucomp() = default;

  basic_cucomp& operator=(const basic_cucomp&) = default;
  QELCU_HD_INLINE basic_cucomp& operator=(const T& x) {
    re = x;
    im = 0;
    return *this;
  }

  // Index 0 is the real part, every other index the imaginary part. A literal
  // index reaches the const form.
  QELCU_HD_INLINE T& operator[](int& i) { return i == 0 ? re : im; }
  QELCU_HD_INLINE const T& operator[](const int& i) const { return i == 0 ? re : im; }

  QELCU_HD_INLINE basic_cucomp operator+(const basic_cucomp& b) const {
    return basic_cucomp(detail::add(re, b.re), detail::add(im, b.im));
  }
  QELCU_HD_INLINE basic_cucomp operator-(const basic_cucomp& b) const {
    return basic_cucomp(detail::sub(re, b.re), detail::sub(im, b.im));
  }
  QELCU_HD_INLINE basic_cucomp operator*(const basic_cucomp& b) const {
    return basic_cucomp(detail::sub(detail::mul(re, b.re), detail::mul(im, b.im)),
                        detail::add(detail::mul(im, b.re), detail::mul(re, b.im)));
  }
  // No scaling and no zero test: d overflows or vanishes as IEEE says.
  QELCU_HD_INLINE basic_cucomp operator/(const basic_cucomp& b) const {
    const T d = detail::add(detail::mul(b.re, b.re), detail::mul(b.im, b.im));
    return basic_cucomp(detail::div(detail::add(detail::mul(re, b.re), detail::mul(im, b.im)), d),
                        detail::div(detail::sub(detail::mul(im, b.re), detail::mul(re, b.im)), d));
  }

  QELCU_HD_INLINE basic_cucomp& operator+=(const basic_cucomp& b) {
    re = detail::add(re, b.re);
    im = detail::add(im, b.im);
    return *this;
  }
  QELCU_HD_INLINE basic_cucomp& operator-=(const basic_cucomp& b) {
    re = detail::sub(re, b.re);
    im = detail::sub(im, b.im);
    return *this;
  }
  // Reads every operand before storing, so z *= z and z /= z are sound.
  QELCU_HD_INLINE basic_cucomp& operator*=(const basic_cucomp& b) {
    const basic_cucomp p = *this * b;
    *this = p;
    return *this;
  }
  QELCU_HD_INLINE basic_cucomp& operator/=(const basic_cucomp& b) {
    const basic_cucomp q = *this / b;
    *this = q;
    return *this;
  }
  QELCU_HD_INLINE basic_cucomp& operator+=(const T& q) {
    re = detail::add(re, q);
    return *this;
  }
  QELCU_HD_INLINE basic_cucomp& operator-=(const T& q) {
    re = detail::sub(re, q);
    return *this;
  }
  // q is copied first: it may be one of this object's own parts (z /= z.re).
  QELCU_HD_INLINE basic_cucomp& operator*=(const T& q) {
    const T s = q;
    re = detail::mul(re, s);
    im = detail::mul(im, s);
    return *this;
  }
  QELCU_HD_INLINE basic_cucomp& operator/=(const T& q) {
    const T s = q;
    re = detail::div(re, s);
    im = detail::div(im, s);
    return *this;
  }

  // Exact and lexicographic: real parts decide, imaginary parts break ties.
  QELCU_HD_INLINE bool operator==(const basic_cucomp& b) const { return detail::equal(re, b.re) && detail::equal(im, b.im); }
  QELCU_HD_INLINE bool operator!=(const basic_cucomp& b) const { return !(*this == b); }
  QELCU_HD_INLINE bool operator>(const basic_cucomp& b) const {
    return detail::greater(re, b.re) || (detail::equal(re, b.re) && detail::greater(im, b.im));
  }
  QELCU_HD_INLINE bool operator<(const basic_cucomp& b) const {
    return detail::less(re, b.re) || (detail::equal(re, b.re) && detail::less(im, b.im));
  }
  QELCU_HD_INLINE bool operator>=(const basic_cucomp& b) const { return *this == b || *this > b; }
  QELCU_HD_INLINE bool operator<=(const basic_cucomp& b) const { return *this == b || *this < b; }

  // On the bits, so that -ffast-math cannot assume them away.
  QELCU_HD_INLINE bool isnan() const { return qelcuda::detail::is_nan(re) || qelcuda::detail::is_nan(im); }
  QELCU_HD_INLINE bool isinf() const { return qelcuda::detail::is_inf(re) || qelcuda::detail::is_inf(im); }
  QELCU_HD_INLINE bool isreal() const { return detail::equal(im, T(0)); }
  QELCU_HD_INLINE bool isimag() const { return detail::equal(re, T(0)); }
  QELCU_HD_INLINE bool iszero() const { return detail::equal(re, T(0)) && detail::equal(im, T(0)); }

  // Unscaled: overflows for parts beyond sqrt(max finite), vanishes for tiny ones.
  QELCU_HD_INLINE T mag() const {
    return qelcuda::detail::sqrt(detail::add(detail::mul(re, re), detail::mul(im, im)));
  }
  QELCU_HD_INLINE T abs() const { return mag(); }
  // atan2(im, re) in [0, 2pi); 0 for a zero or NaN magnitude.
  QELCU_HD_INLINE T arg() const { return traits::angle(im, re); }
  QELCU_HD_INLINE basic_cucomp conj() const { return basic_cucomp(re, detail::neg(im)); }
};

template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator+(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::add(a.re, q), a.im);
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::sub(a.re, q), a.im);
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator*(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::mul(a.re, q), detail::mul(a.im, q));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator/(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::div(a.re, q), detail::div(a.im, q));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator+(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::add(q, a.re), a.im);
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::sub(q, a.re), detail::neg(a.im));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator*(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::mul(q, a.re), detail::mul(q, a.im));
}
// q times the conjugate of a, over |a|^2.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator/(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  const T d = detail::add(detail::mul(a.re, a.re), detail::mul(a.im, a.im));
  return basic_cucomp<T>(detail::div(detail::mul(a.re, q), d), detail::div(detail::mul(detail::neg(q), a.im), d));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::neg(a.re), detail::neg(a.im));
}

template <class T>
QELCU_HD_INLINE T real(const basic_cucomp<T>& z) { return z.re; }
template <class T>
QELCU_HD_INLINE T imag(const basic_cucomp<T>& z) { return z.im; }
template <class T>
QELCU_HD_INLINE T abs(const basic_cucomp<T>& z) { return z.mag(); }
template <class T>
QELCU_HD_INLINE T arg(const basic_cucomp<T>& z) { return z.arg(); }
template <class T>
QELCU_HD_INLINE basic_cucomp<T> conj(const basic_cucomp<T>& z) { return z.conj(); }

// e^x (cos y, sin y), with one combined sine-and-cosine of y.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> exp(const basic_cucomp<T>& z) {
  const T e = std::exp(z.re);
  T s, c;
  detail::sincos(z.im, &s, &c);
  return basic_cucomp<T>(detail::mul(e, c), detail::mul(e, s));
}

// (ln |z|, angle in [0, 2pi)): continuous across the negative real axis, cut
// along the positive one.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> log(const basic_cucomp<T>& z) {
  return basic_cucomp<T>(std::log(z.mag()), detail::comp_traits<T>::log_angle(z.im, z.re));
}

// The trigonometric and hyperbolic functions go through the general product
// and quotient with their constants, zero terms included, so infinite
// intermediates turn into NaN where inf * 0 arises.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> sin(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(basic_cucomp<T>(-T(0), -T(1)) * z);
  const basic_cucomp<T> e2 = exp(basic_cucomp<T>(T(0), T(1)) * z);
  return (e2 - e1) / basic_cucomp<T>(T(0), T(2));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> cos(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(basic_cucomp<T>(-T(0), -T(1)) * z);
  const basic_cucomp<T> e2 = exp(basic_cucomp<T>(T(0), T(1)) * z);
  return (e2 + e1) / basic_cucomp<T>(T(2), T(0));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> tan(const basic_cucomp<T>& z) {
  return sin(z) / cos(z);
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> sinh(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(-z);
  const basic_cucomp<T> e2 = exp(z);
  return (e2 - e1) / basic_cucomp<T>(T(2), T(0));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> cosh(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(-z);
  const basic_cucomp<T> e2 = exp(z);
  return (e2 + e1) / basic_cucomp<T>(T(2), T(0));
}
template <class T>
QELCU_HD_INLINE basic_cucomp<T> tanh(const basic_cucomp<T>& z) {
  return sinh(z) / cosh(z);
}

// exp(log(a) * b); (0, 0) for a zero or NaN magnitude of a, whatever b is.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> pow(const basic_cucomp<T>& a, const basic_cucomp<T>& b) {
  if (detail::greater(a.mag(), T(0))) return exp(log(a) * b);
  return basic_cucomp<T>();
}

// z / |z|; (0, 0) for a zero or NaN magnitude.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> csgn(const basic_cucomp<T>& z) {
  const T m = z.mag();
  if (detail::greater(m, T(0))) return z / m;
  return basic_cucomp<T>();
}

namespace detail {
// Exactly the real type T: a double for cucomp128, a float for cucomp64.
template <class X, class T>
using if_real_of = std::enable_if_t<std::is_same<X, T>::value, int>;
// Two floating-point reals whose common type is T.
template <class A, class B, class T>
using if_reals_of = std::enable_if_t<std::is_floating_point<A>::value && std::is_floating_point<B>::value &&
                                         std::is_same<std::common_type_t<A, B>, T>::value,
                                     int>;
}  // namespace detail

// The free functions as users call them, for the complex type C over the real
// type T, instantiated once by each family header. The non-templates take
// C const&, so a real argument converts through C's implicit constructor (the
// templates above cannot deduce T from a double). With both family headers
// included a double converts to either type equally well, and so does a
// float; the real-argument templates break that tie: a double gives
// cucomp128, a float cucomp64. Being templates they lose a tie against a
// non-template of the same name, so where a using-directive makes these names
// visible, a double still reaches the standard function (a float, which the
// standard double function only takes by promotion, reaches cucomp64's).
// Integer arguments have no tie-breaker: cmp::exp(2) is ambiguous when both
// headers are included.
#define QELCU_CMP_UNARY_(C, T, R, F)                                          \
  QELCU_HD_INLINE R F(const C& z) { return cmp::F<T>(z); }                    \
  template <class X, detail::if_real_of<X, T> = 0>                            \
  QELCU_HD_INLINE R F(const X& x) { return cmp::F<T>(C(x)); }

#define QELCU_CMP_FREE_FUNCTIONS(C, T)                                        \
  QELCU_CMP_UNARY_(C, T, T, real)                                             \
  QELCU_CMP_UNARY_(C, T, T, imag)                                             \
  QELCU_CMP_UNARY_(C, T, T, abs)                                              \
  QELCU_CMP_UNARY_(C, T, T, arg)                                              \
  QELCU_CMP_UNARY_(C, T, C, conj)                                             \
  QELCU_CMP_UNARY_(C, T, C, exp)                                              \
  QELCU_CMP_UNARY_(C, T, C, log)                                              \
  QELCU_CMP_UNARY_(C, T, C, sin)                                              \
  QELCU_CMP_UNARY_(C, T, C, cos)                                              \
  QELCU_CMP_UNARY_(C, T, C, tan)                                              \
  QELCU_CMP_UNARY_(C, T, C, sinh)                                             \
  QELCU_CMP_UNARY_(C, T, C, cosh)                                             \
  QELCU_CMP_UNARY_(C, T, C, tanh)                                             \
  QELCU_CMP_UNARY_(C, T, C, csgn)                                             \
  QELCU_HD_INLINE C pow(const C& a, const C& b) { return cmp::pow<T>(a, b); } \
  template <class A, class B, detail::if_reals_of<A, B, T> = 0>               \
  QELCU_HD_INLINE C pow(const A& a, const B& b) { return cmp::pow<T>(C(a), C(b)); }

}  // namespace cmp
}  // namespace qelcuda
