// The four operations, the square root, the comparisons and the float/double
// conversions of the value types (vectors, matrices, complex numbers, scalar
// helpers): each one IEEE operation on host and device alike, whatever flags
// the calling code is compiled with.
//
// What the flags would otherwise change:
//  - device compilers fuse a product and a sum into one multiply-add, and so
//    do host compilers under -ffp-contract=fast (GCC's default outside ISO
//    mode) once -march offers FMA; a fused result skips a rounding, so an
//    exact zero on one side (a singular determinant, the cross product of
//    parallel vectors) is not zero on the other;
//  - nvcc's -ftz=true (part of --use_fast_math) flushes single-precision
//    subnormals in every float operation, comparison and conversion, the
//    correctly rounded intrinsics (__fmul_rn, ...) included;
//  - host -ffast-math reassociates sums, turns x / c into x * (1/c), drops
//    x + 0, and assumes no operand is NaN or infinite.
// Here:
//  - device code issues the .rn instructions itself, as inline PTX without
//    .ftz for float; nothing fuses or flushes them. Double arithmetic has no
//    flushing mode and takes the correctly rounded intrinsics;
//  - host code hides each rounded product from the optimiser behind an empty
//    asm statement, so no later add can fold into it. Local pragmas do not do
//    this: clang ignores `fp contract(off)` under -ffp-contract=fast, and GCC
//    contracts in the caller after inlining whatever the callee said. The
//    barrier emits no instruction; it only keeps loops of these operations
//    from being vectorised across items. Under -ffast-math the operands and
//    results of every operation pass it too, and NaN and infinity tests look
//    at the bits, which no flag lets the compiler assume away.
// A sum, difference or quotient cannot be contracted on the host, so without
// -ffast-math only the product needs the barrier there, and only where the
// target can fuse.
//
// Integer operands take the plain operators, except that a quotient by zero
// is 0 and the most negative value over -1 wraps (no input ends the process,
// and the device, which never traps, gives the same).
#pragma once

#include "qelcuda/qelcuda.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <type_traits>

namespace qelcuda {
namespace detail {

// GNU-style host code: empty asm barriers and vector types are available.
// Both the barrier and the lane pairs of smallmat.h's pack2 follow this.
#if !defined(__CUDA_ARCH__) && (defined(__GNUC__) || defined(__clang__))
#  define QELCU_ARITH_GNU_HOST 1
#else
#  define QELCU_ARITH_GNU_HOST 0
#endif

// Host flags under which the compiler may change a rounding or a NaN test
// without any multiply-add (-ffast-math, -Ofast and their parts).
#if !defined(__CUDA_ARCH__) &&                                                                             \
    (defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) ||                 \
     defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__))
#  define QELCU_ARITH_HOST_FAST_MATH 1
#else
#  define QELCU_ARITH_HOST_FAST_MATH 0
#endif

// On x86 a compiler can fuse only where the target has FMA instructions
// (__FMA__, __FMA4__: -march=haswell, -march=native, ...). Code built for the
// plain x86-64 target cannot contract, so it keeps its loops vectorisable and
// goes without the barrier. (A function given FMA by a target attribute alone
// is not seen here; build such code with the flag instead.)
#if !defined(__CUDA_ARCH__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__FMA__) && \
    !defined(__FMA4__) && !QELCU_ARITH_HOST_FAST_MATH
#  define QELCU_ARITH_CAN_CONTRACT 0
#else
#  define QELCU_ARITH_CAN_CONTRACT 1
#endif

#if QELCU_ARITH_GNU_HOST
// The value as it is, opaque to the optimiser. The constraint names the
// register file that holds floating-point values and 16-byte vectors.
template <class T>
inline T opaque(T v) {
#  if defined(__x86_64__) || defined(__SSE2_MATH__)
  __asm__("" : "+x"(v));
#  elif defined(__aarch64__)
  __asm__("" : "+w"(v));
#  else
  __asm__("" : "+m"(v));
#  endif
  return v;
}
#endif

// v, made opaque where On holds (GNU host code only).
template <bool On, class T>
QELCU_HD_INLINE T fence(T v) {
#if QELCU_ARITH_GNU_HOST
  if constexpr (On) return opaque(v);
#endif
  return v;
}
// A rounded product, where the compiler could fuse it into a later add.
template <class T>
QELCU_HD_INLINE T rounded(T v) { return fence<QELCU_ARITH_CAN_CONTRACT>(v); }
// Operands and results of every host operation under -ffast-math.
template <class T>
QELCU_HD_INLINE T fast_math_fence(T v) { return fence<QELCU_ARITH_HOST_FAST_MATH>(v); }

// Floating-point lanes: float, double and, on the host, the vector types
// smallmat.h pairs them in (anything with floating-point elements).
template <class T, class = void>
struct is_fp_lane : std::is_floating_point<T> {};
#if QELCU_ARITH_GNU_HOST
template <class T>
struct is_fp_lane<T, std::enable_if_t<!std::is_arithmetic<T>::value && std::is_floating_point<std::remove_cv_t<
                                          std::remove_reference_t<decltype(std::declval<T>()[0])>>>::value>>
    : std::true_type {};
#endif

// ---- integers ----------------------------------------------------------------
template <class T>
using int_enable = std::enable_if_t<std::is_integral<T>::value && std::is_signed<T>::value, T>;

// Truncating quotient; 0 for b == 0, the wrapped -a for b == -1 (the only
// overflowing case).
template <class T>
QELCU_HD_INLINE int_enable<T> int_quot(const T& a, const T& b) {
  using U = std::make_unsigned_t<T>;
  if (b == 0) return 0;
  if (b == -1) return static_cast<T>(U(0) - static_cast<U>(a));
  return a / b;
}
// Truncating remainder (sign of a); a for b == 0, so that a == b * q + r holds
// with q = int_quot(a, b) also there, and 0 for b == -1.
template <class T>
QELCU_HD_INLINE int_enable<T> int_rem(const T& a, const T& b) {
  if (b == 0) return a;
  if (b == -1) return 0;
  return a % b;
}

// ---- device instructions ----------------------------------------------------
#if defined(__CUDA_ARCH__)
#  define QELCU_ARITH_F32_BINARY(name, op)                                         \
    __device__ __forceinline__ float name(float a, float b) {                       \
      float r;                                                                      \
      asm(op ".f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));                        \
      return r;                                                                     \
    }
QELCU_ARITH_F32_BINARY(f32_add, "add.rn")
QELCU_ARITH_F32_BINARY(f32_sub, "sub.rn")
QELCU_ARITH_F32_BINARY(f32_mul, "mul.rn")
QELCU_ARITH_F32_BINARY(f32_div, "div.rn")
#  undef QELCU_ARITH_F32_BINARY
#  define QELCU_ARITH_UNARY(R, rc, name, A, ac, op)                                 \
    __device__ __forceinline__ R name(A a) {                                          \
      R r;                                                                            \
      asm(op " %0, %1;" : "=" rc(r) : ac(a));                                         \
      return r;                                                                       \
    }
QELCU_ARITH_UNARY(float, "f", f32_neg, float, "f", "neg.f32")
QELCU_ARITH_UNARY(float, "f", f32_sqrt, float, "f", "sqrt.rn.f32")
QELCU_ARITH_UNARY(float, "f", f32_from_f64, double, "d", "cvt.rn.f32.f64")
QELCU_ARITH_UNARY(double, "d", f64_from_f32, float, "f", "cvt.f64.f32")
#  undef QELCU_ARITH_UNARY
// Ordered comparisons of the values themselves, subnormals included.
#  define QELCU_ARITH_F32_COMPARE(name, cmp)                                             \
    __device__ __forceinline__ bool name(float a, float b) {                              \
      unsigned r;                                                                         \
      asm("{\n\t.reg .pred p;\n\tsetp." cmp ".f32 p, %1, %2;\n\tselp.u32 %0, 1, 0, p;\n\t}" \
          : "=r"(r)                                                                       \
          : "f"(a), "f"(b));                                                              \
      return r != 0;                                                                      \
    }
QELCU_ARITH_F32_COMPARE(f32_lt, "lt")
QELCU_ARITH_F32_COMPARE(f32_eq, "eq")
#  undef QELCU_ARITH_F32_COMPARE
#endif

template <class T>
constexpr bool is_float = std::is_same<T, float>::value;
template <class T>
constexpr bool is_double = std::is_same<T, double>::value;

// ---- the operations ----------------------------------------------------------

// clang keeps its fast-math permissions per instruction, and would still
// share a reciprocal between quotients by one divisor (the barriers above do
// not keep it from merging them) or estimate a square root: its operations
// here are made precise, which survives inlining into a -ffast-math caller.
#if QELCU_ARITH_GNU_HOST && QELCU_ARITH_HOST_FAST_MATH && defined(__clang__)
#  pragma float_control(precise, on, push)
#  define QELCU_ARITH_PRECISE_PUSHED 1
#endif

template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T add(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_double<T>) return __dadd_rn(a, b);
  else if constexpr (is_float<T>) return f32_add(a, b);
  else
#endif
  if constexpr (is_fp_lane<T>::value) return fast_math_fence(fast_math_fence(a) + fast_math_fence(b));
  else if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) + static_cast<std::make_unsigned_t<T>>(b));
  else return a + b;
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T sub(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_double<T>) return __dsub_rn(a, b);
  else if constexpr (is_float<T>) return f32_sub(a, b);
  else
#endif
  if constexpr (is_fp_lane<T>::value) return fast_math_fence(fast_math_fence(a) - fast_math_fence(b));
  else if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) - static_cast<std::make_unsigned_t<T>>(b));
  else return a - b;
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T mul(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_double<T>) return __dmul_rn(a, b);
  else if constexpr (is_float<T>) return f32_mul(a, b);
  else
#endif
  if constexpr (is_fp_lane<T>::value) return fast_math_fence(rounded(fast_math_fence(a) * fast_math_fence(b)));
  else if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) * static_cast<std::make_unsigned_t<T>>(b));
  else return a * b;
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T div(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_double<T>) return __ddiv_rn(a, b);
  else if constexpr (is_float<T>) return f32_div(a, b);
  else
#endif
  if constexpr (is_fp_lane<T>::value) return fast_math_fence(fast_math_fence(a) / fast_math_fence(b));
  else if constexpr (std::is_integral<T>::value) return int_quot(a, b);
  else return a / b;
}

// The sign flipped, a subnormal's too; integers wrap.
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T neg(const T& a) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_float<T>) return f32_neg(a);
  else
#endif
  if constexpr (std::is_integral<T>::value) return static_cast<T>(std::make_unsigned_t<T>(0) - static_cast<std::make_unsigned_t<T>>(a));
  else return -a;
}

// Correctly rounded on both sides, for double and float.
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T sqrt(const T& a) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_double<T>) return __dsqrt_rn(a);
  else return f32_sqrt(a);
#elif QELCU_ARITH_GNU_HOST && QELCU_ARITH_HOST_FAST_MATH && (defined(__x86_64__) || defined(__aarch64__))
  // The instruction itself: under -ffast-math clang replaces any square root
  // it sees by a reciprocal estimate and a Newton step, whatever pragma.
  T r;
#  if defined(__x86_64__)
  if constexpr (is_float<T>) __asm__("sqrtss %1, %0" : "=x"(r) : "x"(a));
  else __asm__("sqrtsd %1, %0" : "=x"(r) : "x"(a));
#  else
  if constexpr (is_float<T>) __asm__("fsqrt %s0, %s1" : "=w"(r) : "w"(a));
  else __asm__("fsqrt %d0, %d1" : "=w"(r) : "w"(a));
#  endif
  return r;
#else
  return std::sqrt(a);
#endif
}

#if defined(QELCU_ARITH_PRECISE_PUSHED)
#  pragma float_control(pop)
#  undef QELCU_ARITH_PRECISE_PUSHED
#endif

// float <-> double, subnormals kept on the device under -ftz=true too.
template <class To, class From>
QELCU_HD_INLINE To convert(const From& v) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_float<To> && is_double<From>) return f32_from_f64(v);
  else if constexpr (is_double<To> && is_float<From>) return f64_from_f32(v);
  else
#endif
  return static_cast<To>(v);
}

// ---- tests on the value --------------------------------------------------------

template <class T>
using bits_t = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

template <class T>
QELCU_HD_INLINE bits_t<T> bits_of(const T& x) {
  bits_t<T> u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
// The bits of the largest finite magnitude's successor: +infinity.
template <class T>
QELCU_HD_INLINE constexpr bits_t<T> infinity_bits() {
  return sizeof(T) == 8 ? bits_t<T>(0x7FF0000000000000ull) : bits_t<T>(0x7F800000u);
}
template <class T>
QELCU_HD_INLINE bits_t<T> magnitude_bits(const T& x) {
  return bits_of(x) & (infinity_bits<T>() | (infinity_bits<T>() - 1));
}
// On the bits where a comparison could mislead: in device code (a flushed
// subnormal) and under -ffast-math (assumed away). Elsewhere the comparisons
// are exact and cheaper, and keep loops of min, max and fabs vectorising as
// far as the plain forms do.
#if defined(__CUDA_ARCH__) || QELCU_ARITH_HOST_FAST_MATH
#  define QELCU_ARITH_TESTS_ON_BITS 1
#else
#  define QELCU_ARITH_TESTS_ON_BITS 0
#endif
template <class T>
QELCU_HD_INLINE bool is_nan(const T& x) {
#if QELCU_ARITH_TESTS_ON_BITS
  return magnitude_bits(x) > infinity_bits<T>();
#else
  return !(x == x);
#endif
}
template <class T>
QELCU_HD_INLINE bool is_inf(const T& x) {
#if QELCU_ARITH_TESTS_ON_BITS
  return magnitude_bits(x) == infinity_bits<T>();
#else
  return std::isinf(x);
#endif
}
// x < 0: the sign bit of a non-zero number.
template <class T>
QELCU_HD_INLINE bool is_negative(const T& x) {
#if QELCU_ARITH_TESTS_ON_BITS
  const bits_t<T> m = magnitude_bits(x);
  return bits_of(x) != m && m != 0 && m <= infinity_bits<T>();
#else
  return x < 0;
#endif
}

// IEEE comparisons: false with a NaN operand, subnormals compared as they are.
template <class T>
QELCU_HD_INLINE bool less(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_float<T>) return f32_lt(a, b);
  else return a < b;
#elif QELCU_ARITH_HOST_FAST_MATH
  return !is_nan(a) && !is_nan(b) && a < b;
#else
  return a < b;
#endif
}
template <class T>
QELCU_HD_INLINE bool greater(const T& a, const T& b) {
  return less(b, a);
}
template <class T>
QELCU_HD_INLINE bool equal(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  if constexpr (is_float<T>) return f32_eq(a, b);
  else return a == b;
#elif QELCU_ARITH_HOST_FAST_MATH
  return !is_nan(a) && !is_nan(b) && a == b;
#else
  return a == b;
#endif
}

// Element-wise operations as function objects, so that one mapping template
// serves them all.
struct op_add {
  template <class T>
  QELCU_HD_INLINE T operator()(const T& a, const T& b) const { return add(a, b); }
};
struct op_sub {
  template <class T>
  QELCU_HD_INLINE T operator()(const T& a, const T& b) const { return sub(a, b); }
};
struct op_mul {
  template <class T>
  QELCU_HD_INLINE T operator()(const T& a, const T& b) const { return mul(a, b); }
};
struct op_div {
  template <class T>
  QELCU_HD_INLINE T operator()(const T& a, const T& b) const { return div(a, b); }
};

}  // namespace detail
}  // namespace qelcuda
