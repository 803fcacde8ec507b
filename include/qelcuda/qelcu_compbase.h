/// @file
/// The complex value type shared by cucomp128 (qelcu_comp128.h) and cucomp64
/// (qelcu_comp64.h): textbook formulas term for term, no rescaling and no
/// special handling of infinities or NaN, so every special value follows from
/// IEEE arithmetic. Include one of those two headers rather than this one.
///
/// The free functions here (exp, log, sin, ..., abs, arg) hide the real ones
/// inside qelcuda::cmp; library code calls the real functions qualified. They
/// are the one implementation of both precisions; users call them through the
/// per-type overloads of QELCU_CMP_FREE_FUNCTIONS at the end of this file.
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

/// A complex number over the real type T, parts re and im and nothing else;
/// use it as cucomp128 (double) or cucomp64 (float). Every + - * / of the
/// parts is one IEEE rounding on host and device, with no rescaling and no
/// special handling of infinities or NaN.
template <class T>
class basic_cucomp {
  using traits = detail::comp_traits<T>;

 public:
  T re;  ///< Real part.
  T im;  ///< Imaginary part.

  /// Zero.
  QELCU_HD_INLINE basic_cucomp() : re(0), im(0) {}
  /// A copy.
  basic_cucomp(const basic_cucomp&) = default;
  /// The real x: implicit, so that a real converts where a complex is taken.
  QELCU_HD_INLINE basic_cucomp(const T& x) : re(x), im(0) {}  // NOLINT: implicit by design
  /// x + iy.
  QELCU_HD_INLINE basic_cucomp(const T& x, const T& y) : re(x), im(y) {}
  ~basic_cucomp() = default;

  /// Copy assignment.
  basic_cucomp& operator=(const basic_cucomp&) = default;
  /// The real x, imaginary part 0.
  QELCU_HD_INLINE basic_cucomp& operator=(const T& x) {
    re = x;
    im = 0;
    return *this;
  }

  /// Index 0 is the real part, every other index the imaginary part. This form
  /// takes a modifiable int: a literal index reaches the const form.
  QELCU_HD_INLINE T& operator[](int& i) { return i == 0 ? re : im; }
  /// The part at index i, read only: 0 the real part, any other the imaginary.
  QELCU_HD_INLINE const T& operator[](const int& i) const { return i == 0 ? re : im; }

  /// Sum.
  QELCU_HD_INLINE basic_cucomp operator+(const basic_cucomp& b) const {
    return basic_cucomp(detail::add(re, b.re), detail::add(im, b.im));
  }
  /// Difference.
  QELCU_HD_INLINE basic_cucomp operator-(const basic_cucomp& b) const {
    return basic_cucomp(detail::sub(re, b.re), detail::sub(im, b.im));
  }
  /// Product, by the textbook formula.
  QELCU_HD_INLINE basic_cucomp operator*(const basic_cucomp& b) const {
    return basic_cucomp(detail::sub(detail::mul(re, b.re), detail::mul(im, b.im)),
                        detail::add(detail::mul(im, b.re), detail::mul(re, b.im)));
  }
  /// Quotient by the textbook formula over |b|^2, with no scaling and no zero
  /// test: |b|^2 overflows or vanishes as IEEE says (a zero b gives inf or NaN parts).
  QELCU_HD_INLINE basic_cucomp operator/(const basic_cucomp& b) const {
    const T d = detail::add(detail::mul(b.re, b.re), detail::mul(b.im, b.im));
    return basic_cucomp(detail::div(detail::add(detail::mul(re, b.re), detail::mul(im, b.im)), d),
                        detail::div(detail::sub(detail::mul(im, b.re), detail::mul(re, b.im)), d));
  }

  /// Adds b.
  QELCU_HD_INLINE basic_cucomp& operator+=(const basic_cucomp& b) {
    re = detail::add(re, b.re);
    im = detail::add(im, b.im);
    return *this;
  }
  /// Subtracts b.
  QELCU_HD_INLINE basic_cucomp& operator-=(const basic_cucomp& b) {
    re = detail::sub(re, b.re);
    im = detail::sub(im, b.im);
    return *this;
  }
  /// Multiplies by b; reads every operand before storing, so z *= z and z /= z are sound.
  QELCU_HD_INLINE basic_cucomp& operator*=(const basic_cucomp& b) {
    const basic_cucomp p = *this * b;
    *this = p;
    return *this;
  }
  /// Divides by b, as operator/.
  QELCU_HD_INLINE basic_cucomp& operator/=(const basic_cucomp& b) {
    const basic_cucomp q = *this / b;
    *this = q;
    return *this;
  }
  /// Adds the real q to the real part.
  QELCU_HD_INLINE basic_cucomp& operator+=(const T& q) {
    re = detail::add(re, q);
    return *this;
  }
  /// Subtracts the real q from the real part.
  QELCU_HD_INLINE basic_cucomp& operator-=(const T& q) {
    re = detail::sub(re, q);
    return *this;
  }
  /// Scales both parts by q; q is copied first, since it may be one of this
  /// object's own parts (z /= z.re).
  QELCU_HD_INLINE basic_cucomp& operator*=(const T& q) {
    const T s = q;
    re = detail::mul(re, s);
    im = detail::mul(im, s);
    return *this;
  }
  /// Divides both parts by q (copied first, as for *=).
  QELCU_HD_INLINE basic_cucomp& operator/=(const T& q) {
    const T s = q;
    re = detail::div(re, s);
    im = detail::div(im, s);
    return *this;
  }

  /// Exact comparison of both parts (a NaN part is unequal to everything).
  /// The orderings below are lexicographic: real parts decide, imaginary parts break ties.
  QELCU_HD_INLINE bool operator==(const basic_cucomp& b) const { return detail::equal(re, b.re) && detail::equal(im, b.im); }
  /// Not ==.
  QELCU_HD_INLINE bool operator!=(const basic_cucomp& b) const { return !(*this == b); }
  /// Lexicographic greater-than.
  QELCU_HD_INLINE bool operator>(const basic_cucomp& b) const {
    return detail::greater(re, b.re) || (detail::equal(re, b.re) && detail::greater(im, b.im));
  }
  /// Lexicographic less-than.
  QELCU_HD_INLINE bool operator<(const basic_cucomp& b) const {
    return detail::less(re, b.re) || (detail::equal(re, b.re) && detail::less(im, b.im));
  }
  /// == or >.
  QELCU_HD_INLINE bool operator>=(const basic_cucomp& b) const { return *this == b || *this > b; }
  /// == or <.
  QELCU_HD_INLINE bool operator<=(const basic_cucomp& b) const { return *this == b || *this < b; }

  /// Whether either part is NaN, decided on the bits, so that -ffast-math
  /// cannot assume it away (as for isinf).
  QELCU_HD_INLINE bool isnan() const { return qelcuda::detail::is_nan(re) || qelcuda::detail::is_nan(im); }
  /// Whether either part is infinite.
  QELCU_HD_INLINE bool isinf() const { return qelcuda::detail::is_inf(re) || qelcuda::detail::is_inf(im); }
  /// Whether the imaginary part is zero.
  QELCU_HD_INLINE bool isreal() const { return detail::equal(im, T(0)); }
  /// Whether the real part is zero.
  QELCU_HD_INLINE bool isimag() const { return detail::equal(re, T(0)); }
  /// Whether both parts are zero.
  QELCU_HD_INLINE bool iszero() const { return detail::equal(re, T(0)) && detail::equal(im, T(0)); }

  /// |z| = sqrt(re^2 + im^2), unscaled: it overflows for parts beyond
  /// sqrt(max finite) and vanishes for tiny ones.
  QELCU_HD_INLINE T mag() const {
    return qelcuda::detail::sqrt(detail::add(detail::mul(re, re), detail::mul(im, im)));
  }
  /// |z|, as mag().
  QELCU_HD_INLINE T abs() const { return mag(); }
  /// atan2(im, re) in [0, 2pi); 0 for a zero or NaN magnitude.
  QELCU_HD_INLINE T arg() const { return traits::angle(im, re); }
  /// The conjugate re - i im.
  QELCU_HD_INLINE basic_cucomp conj() const { return basic_cucomp(re, detail::neg(im)); }
};

/// a plus the real q.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator+(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::add(a.re, q), a.im);
}
/// a minus the real q.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::sub(a.re, q), a.im);
}
/// a times the real q, part by part.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator*(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::mul(a.re, q), detail::mul(a.im, q));
}
/// a over the real q, part by part.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator/(const basic_cucomp<T>& a, const detail::real_arg<T>& q) {
  return basic_cucomp<T>(detail::div(a.re, q), detail::div(a.im, q));
}
/// The real q plus a.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator+(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::add(q, a.re), a.im);
}
/// The real q minus a.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::sub(q, a.re), detail::neg(a.im));
}
/// The real q times a.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator*(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::mul(q, a.re), detail::mul(q, a.im));
}
/// The real q over a: q times the conjugate of a, over |a|^2.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator/(const detail::real_arg<T>& q, const basic_cucomp<T>& a) {
  const T d = detail::add(detail::mul(a.re, a.re), detail::mul(a.im, a.im));
  return basic_cucomp<T>(detail::div(detail::mul(a.re, q), d), detail::div(detail::mul(detail::neg(q), a.im), d));
}
/// Negation of both parts.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> operator-(const basic_cucomp<T>& a) {
  return basic_cucomp<T>(detail::neg(a.re), detail::neg(a.im));
}

/// The real part.
template <class T>
QELCU_HD_INLINE T real(const basic_cucomp<T>& z) { return z.re; }
/// The imaginary part.
template <class T>
QELCU_HD_INLINE T imag(const basic_cucomp<T>& z) { return z.im; }
/// |z| (basic_cucomp::mag: unscaled).
template <class T>
QELCU_HD_INLINE T abs(const basic_cucomp<T>& z) { return z.mag(); }
/// The angle in [0, 2pi); 0 for a zero or NaN magnitude.
template <class T>
QELCU_HD_INLINE T arg(const basic_cucomp<T>& z) { return z.arg(); }
/// The conjugate.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> conj(const basic_cucomp<T>& z) { return z.conj(); }

/// e^x (cos y, sin y), with one combined sine-and-cosine of y.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> exp(const basic_cucomp<T>& z) {
  const T e = std::exp(z.re);
  T s, c;
  detail::sincos(z.im, &s, &c);
  return basic_cucomp<T>(detail::mul(e, c), detail::mul(e, s));
}

/// (ln |z|, angle in [0, 2pi)): continuous across the negative real axis, cut
/// along the positive one.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> log(const basic_cucomp<T>& z) {
  return basic_cucomp<T>(std::log(z.mag()), detail::comp_traits<T>::log_angle(z.im, z.re));
}

/// The sine, (e^(iz) - e^(-iz)) / 2i. This and the trigonometric and hyperbolic
/// functions below go through the general product and quotient with their
/// constants, zero terms included, so infinite intermediates turn into NaN
/// where inf * 0 arises.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> sin(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(basic_cucomp<T>(-T(0), -T(1)) * z);
  const basic_cucomp<T> e2 = exp(basic_cucomp<T>(T(0), T(1)) * z);
  return (e2 - e1) / basic_cucomp<T>(T(0), T(2));
}
/// The cosine, (e^(iz) + e^(-iz)) / 2.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> cos(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(basic_cucomp<T>(-T(0), -T(1)) * z);
  const basic_cucomp<T> e2 = exp(basic_cucomp<T>(T(0), T(1)) * z);
  return (e2 + e1) / basic_cucomp<T>(T(2), T(0));
}
/// sin(z) / cos(z).
template <class T>
QELCU_HD_INLINE basic_cucomp<T> tan(const basic_cucomp<T>& z) {
  return sin(z) / cos(z);
}
/// The hyperbolic sine, (e^z - e^(-z)) / 2.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> sinh(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(-z);
  const basic_cucomp<T> e2 = exp(z);
  return (e2 - e1) / basic_cucomp<T>(T(2), T(0));
}
/// The hyperbolic cosine, (e^z + e^(-z)) / 2.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> cosh(const basic_cucomp<T>& z) {
  const basic_cucomp<T> e1 = exp(-z);
  const basic_cucomp<T> e2 = exp(z);
  return (e2 + e1) / basic_cucomp<T>(T(2), T(0));
}
/// sinh(z) / cosh(z).
template <class T>
QELCU_HD_INLINE basic_cucomp<T> tanh(const basic_cucomp<T>& z) {
  return sinh(z) / cosh(z);
}

/// exp(log(a) * b); (0, 0) for a zero or NaN magnitude of a, whatever b is.
template <class T>
QELCU_HD_INLINE basic_cucomp<T> pow(const basic_cucomp<T>& a, const basic_cucomp<T>& b) {
  if (detail::greater(a.mag(), T(0))) return exp(log(a) * b);
  return basic_cucomp<T>();
}

/// z / |z|; (0, 0) for a zero or NaN magnitude.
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

/// The free functions as users call them, for the complex type C over the real
/// type T, instantiated once by each family header. The non-templates take
/// C const&, so a real argument converts through C's implicit constructor (the
/// templates above cannot deduce T from a double). With both family headers
/// included a double converts to either type equally well, and so does a
/// float; the real-argument templates break that tie: a double gives
/// cucomp128, a float cucomp64. Being templates they lose a tie against a
/// non-template of the same name, so where a using-directive makes these names
/// visible, a double still reaches the standard function (a float, which the
/// standard double function only takes by promotion, reaches cucomp64's).
/// Integer arguments have no tie-breaker: cmp::exp(2) is ambiguous when both
/// headers are included.
#define QELCU_CMP_UNARY_(C, T, R, F)                                          \
  /** F of z: cmp::F<T>(z), whose entry says what it gives. */                \
  QELCU_HD_INLINE R F(const C& z) { return cmp::F<T>(z); }                    \
  /** F of the real x, of exactly the type T, as C(x): with both complex      \
      types included this is what picks C for a T argument. */               \
  template <class X, detail::if_real_of<X, T> = 0>                            \
  QELCU_HD_INLINE R F(const X& x) { return cmp::F<T>(C(x)); }

/// The free functions of the complex type C over the real type T, made once
/// by each family header (see above).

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
  /** a to the power b: cmp::pow<T>(a, b). */                                 \
  QELCU_HD_INLINE C pow(const C& a, const C& b) { return cmp::pow<T>(a, b); } \
  /** pow of two reals whose common type is T, as complex numbers. */         \
  template <class A, class B, detail::if_reals_of<A, B, T> = 0>               \
  QELCU_HD_INLINE C pow(const A& a, const B& b) { return cmp::pow<T>(C(a), C(b)); }

}  // namespace cmp
}  // namespace qelcuda
