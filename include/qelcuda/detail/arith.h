// The four operations and the square root of the value types (vectors,
// matrices, complex numbers, scalar helpers), each one IEEE rounding on host
// and device alike, whatever flags the calling code is compiled with.
//
// Left to themselves, device compilers fuse a product and a sum into one
// multiply-add, and so do host compilers under -ffp-contract=fast (GCC's
// default outside ISO mode) once -march offers FMA. A fused result skips a
// rounding, so an exact zero on one side (a singular determinant, the cross
// product of parallel vectors) is not zero on the other. Here:
//  - device code uses the correctly rounded intrinsics; the compiler never
//    fuses them, and they stay IEEE under --use_fast_math, -prec-div=false and
//    -prec-sqrt=false (single-precision subnormals still flush under -ftz);
//  - host code hides each rounded product from the optimiser behind an empty
//    asm statement, so no later add can fold into it. Local pragmas do not do
//    this: clang ignores `fp contract(off)` under -ffp-contract=fast, and GCC
//    contracts in the caller after inlining whatever the callee said. The
//    barrier emits no instruction; it only keeps loops of these operations
//    from being vectorised across items.
// A sum, difference or quotient cannot be contracted on the host, so only the
// product needs the barrier there, and only where the target can fuse.
//
// Integer operands (the int vectors) take the plain operators: exact anyway.
#pragma once

#include "qelcuda/qelcuda.h"

#include <cmath>

#include <type_traits>

namespace qelcuda {
namespace detail {

// On x86 a compiler can fuse only where the target has FMA instructions
// (__FMA__, __FMA4__: -march=haswell, -march=native, ...). Code built for the
// plain x86-64 target cannot contract, so it keeps its loops vectorisable and
// goes without the barrier. (A function given FMA by a target attribute alone
// is not seen here; build such code with the flag instead.)
#if !defined(__CUDA_ARCH__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__FMA__) && !defined(__FMA4__)
#  define QELCU_ARITH_CAN_CONTRACT 0
#else
#  define QELCU_ARITH_CAN_CONTRACT 1
#endif

#if !defined(__CUDA_ARCH__) && (defined(__GNUC__) || defined(__clang__)) && QELCU_ARITH_CAN_CONTRACT
// The value as rounded, opaque to the optimiser. The constraint names the
// register file that holds floating-point values and 16-byte vectors.
template <class T>
inline T rounded(T v) {
#  if defined(__x86_64__) || defined(__SSE2_MATH__)
  __asm__("" : "+x"(v));
#  elif defined(__aarch64__)
  __asm__("" : "+w"(v));
#  else
  __asm__("" : "+m"(v));
#  endif
  return v;
}
#else
template <class T>
QELCU_HD_INLINE T rounded(T v) {
  return v;
}
#endif

// Device intrinsics by precision; integers take the plain operators.
#if defined(__CUDA_ARCH__)
#  define QELCU_ARITH_DEVICE(T, dop, fop, plain)                  \
    if constexpr (std::is_same<T, double>::value) return dop;     \
    else if constexpr (std::is_same<T, float>::value) return fop; \
    else return plain;
#endif

template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T add(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  QELCU_ARITH_DEVICE(T, __dadd_rn(a, b), __fadd_rn(a, b), a + b)
#else
  return a + b;
#endif
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T sub(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  QELCU_ARITH_DEVICE(T, __dsub_rn(a, b), __fsub_rn(a, b), a - b)
#else
  return a - b;
#endif
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T mul(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  QELCU_ARITH_DEVICE(T, __dmul_rn(a, b), __fmul_rn(a, b), a * b)
#else
  if constexpr (std::is_same<T, double>::value || std::is_same<T, float>::value) return rounded(a * b);
  else return a * b;
#endif
}
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T div(const T& a, const T& b) {
#if defined(__CUDA_ARCH__)
  QELCU_ARITH_DEVICE(T, __ddiv_rn(a, b), __fdiv_rn(a, b), a / b)
#else
  return a / b;
#endif
}

// Correctly rounded on both sides, for double and float.
template <class T>
QELCU_HOST_ALWAYS_INLINE QELCU_HD_INLINE T sqrt(const T& a) {
#if defined(__CUDA_ARCH__)
  QELCU_ARITH_DEVICE(T, __dsqrt_rn(a), __fsqrt_rn(a), std::sqrt(a))
#else
  return std::sqrt(a);
#endif
}

#if defined(__CUDA_ARCH__)
#  undef QELCU_ARITH_DEVICE
#endif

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
