/// @file
/// Device intrinsics of the CPU runtime, with CUDA's names and results: bit
/// operations, high and 24-bit products, reinterpretations, __ldg, the
/// correctly rounded arithmetic and the fast approximations.
///
/// Integer intrinsics, reinterpretations and the _rn arithmetic give a GPU's
/// bits exactly. The fast approximations are the host's libm functions, usually
/// within an ulp of the exact value; a GPU's may lie further off, by up to the
/// bound CUDA documents for each (below), and it flushes subnormal arguments
/// and results to zero, which the host does not:
///   __fdividef(x, y)  2 ulp for 2^-126 <= |y| <= 2^126; 0 for finite x (NaN for
///                     infinite x) when 2^126 < |y| < 2^128, here too
///   __expf(x)         2 + floor(|1.173 x|) ulp
///   __exp10f(x)       2 + floor(|2.97 x|) ulp
///   __logf(x)         absolute 2^-21.41 for x in [0.5, 2], else 3 ulp
///   __log2f(x)        absolute 2^-22 for x in [0.5, 2], else 2 ulp
///   __log10f(x)       absolute 2^-24 for x in [0.5, 2], else 3 ulp
///   __sinf, __cosf    absolute 2^-21.41 (sin), 2^-21.19 (cos) for x in [-pi, pi],
///                     larger outside; __sincosf the same, __tanf as sin / cos
///   __powf(x, y)      computed as exp2(y * log2(x)), as on a GPU, so with its
///                     special results: NaN for x < 0, and for pow(0, 0)
///   rsqrtf(x)         2 ulp;  rsqrt(x) (double) 1 ulp
#pragma once

#include <cmath>
#include <cstring>

namespace qelcuda {
namespace hostrt {
namespace detail {

template <class To, class From>
inline To reinterpret(From v) {
  static_assert(sizeof(To) == sizeof(From), "a reinterpretation keeps the size");
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// Kept quiet under -pedantic, for which these are extensions.
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

// ---- bits --------------------------------------------------------------------
/// The number of set bits.
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
/// The number of set bits of a 64-bit value.
inline int __popcll(unsigned long long int x) { return __builtin_popcountll(x); }
// The builtins leave a zero argument undefined; a GPU counts all the bits.
/// The number of leading zero bits; 32 for 0, as on a GPU (the builtin leaves 0 undefined).
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
/// The number of leading zero bits of a 64-bit value; 64 for 0.
inline int __clzll(long long int x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
/// The position (from 1) of the least significant set bit; 0 for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
/// __ffs of a 64-bit value.
inline int __ffsll(long long int x) { return __builtin_ffsll(x); }

/// The bits in reverse order.
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x);
}
/// The 64 bits in reverse order.
inline unsigned long long int __brevll(unsigned long long int x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
         __brev(static_cast<unsigned int>(x >> 32));
}

/// Byte n of the result is byte s<4n+2:4n> of the eight bytes {y, x} (x's are
/// 0-3); the fourth bit of each selector nibble and the upper 16 bits of s are
/// ignored, as CUDA documents.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int r = 0;
  for (int n = 0; n < 4; ++n) {
    const unsigned int pick = (s >> (4 * n)) & 7u;
    r |= static_cast<unsigned int>((bytes >> (8 * pick)) & 0xFFu) << (8 * n);
  }
  return r;
}

// ---- products ------------------------------------------------------------------
/// The high 32 bits of the 64-bit product.
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<long long>(x) * y) >> 32); }
/// The high 32 bits of the unsigned 64-bit product.
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(x) * y) >> 32);
}
/// The high 64 bits of the 128-bit product.
inline long long int __mul64hi(long long int x, long long int y) {
  return static_cast<long long>((static_cast<qelcuda::hostrt::detail::int128>(x) * y) >> 64);
}
/// The high 64 bits of the unsigned 128-bit product.
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
  return static_cast<unsigned long long>((static_cast<qelcuda::hostrt::detail::uint128>(x) * y) >> 64);
}
/// The low 32 bits of the product of the arguments' low 24 bits, signed for __mul24.
inline int __mul24(int x, int y) {
  const int sx = static_cast<int>(static_cast<unsigned int>(x) << 8) >> 8;
  const int sy = static_cast<int>(static_cast<unsigned int>(y) << 8) >> 8;
  return static_cast<int>(static_cast<unsigned int>(static_cast<long long>(sx) * sy));
}
/// The low 32 bits of the product of the arguments' low 24 bits.
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xFFFFFFu) * (y & 0xFFFFFFu); }

// ---- reinterpretations ---------------------------------------------------------
/// The float's bits as an int.
inline int __float_as_int(float x) { return qelcuda::hostrt::detail::reinterpret<int>(x); }
/// The int's bits as a float.
inline float __int_as_float(int x) { return qelcuda::hostrt::detail::reinterpret<float>(x); }
/// The float's bits as an unsigned int.
inline unsigned int __float_as_uint(float x) { return qelcuda::hostrt::detail::reinterpret<unsigned int>(x); }
/// The unsigned int's bits as a float.
inline float __uint_as_float(unsigned int x) { return qelcuda::hostrt::detail::reinterpret<float>(x); }
/// The double's bits as a long long.
inline long long int __double_as_longlong(double x) { return qelcuda::hostrt::detail::reinterpret<long long>(x); }
/// The long long's bits as a double.
inline double __longlong_as_double(long long int x) { return qelcuda::hostrt::detail::reinterpret<double>(x); }
/// The high 32 bits of the double.
inline int __double2hiint(double x) { return static_cast<int>(__double_as_longlong(x) >> 32); }
/// The low 32 bits of the double.
inline int __double2loint(double x) { return static_cast<int>(__double_as_longlong(x)); }
/// The double whose high and low 32 bits are hi and lo.
inline double __hiloint2double(int hi, int lo) {
  return __longlong_as_double(static_cast<long long>(
      (static_cast<unsigned long long>(static_cast<unsigned int>(hi)) << 32) | static_cast<unsigned int>(lo)));
}

// ---- read-only loads: every load is one here -------------------------------------
/// Defines __ldg for the type T (undefined after use).
#define QELCU_HOSTRT_LDG(T) \
  /** *address: a read-only load, which every load is here. */ \
  inline T __ldg(const T* address) { return *address; }
QELCU_HOSTRT_LDG(char)
QELCU_HOSTRT_LDG(signed char)
QELCU_HOSTRT_LDG(unsigned char)
QELCU_HOSTRT_LDG(short)
QELCU_HOSTRT_LDG(unsigned short)
QELCU_HOSTRT_LDG(int)
QELCU_HOSTRT_LDG(unsigned int)
QELCU_HOSTRT_LDG(long)
QELCU_HOSTRT_LDG(unsigned long)
QELCU_HOSTRT_LDG(long long)
QELCU_HOSTRT_LDG(unsigned long long)
QELCU_HOSTRT_LDG(float)
QELCU_HOSTRT_LDG(double)
#undef QELCU_HOSTRT_LDG

// ---- correctly rounded arithmetic (round to nearest even) ------------------------
// Out of line: they are the library's own rounded operations (detail/arith.h),
// which need the common header whole, while this header is part of it. A call
// is also a point no caller's flags can fuse across.
/// The rounded operations depend on their arguments alone (undefined after use).
#define QELCU_HOSTRT_RN __attribute__((const))
/// x + y, rounded to nearest even; like every _rn operation here, never fused
/// whatever the flags, subnormals kept.
QELCU_HOSTRT_RN float __fadd_rn(float x, float y);
/// x - y, rounded to nearest even.
QELCU_HOSTRT_RN float __fsub_rn(float x, float y);
/// x * y, rounded to nearest even.
QELCU_HOSTRT_RN float __fmul_rn(float x, float y);
/// x / y, rounded to nearest even.
QELCU_HOSTRT_RN float __fdiv_rn(float x, float y);
/// 1 / x, rounded to nearest even.
QELCU_HOSTRT_RN float __frcp_rn(float x);
/// The square root, correctly rounded.
QELCU_HOSTRT_RN float __fsqrt_rn(float x);
/// 1 / sqrt(x), rounded to nearest even.
QELCU_HOSTRT_RN float __frsqrt_rn(float x);
/// x * y + z with one rounding.
QELCU_HOSTRT_RN float __fmaf_rn(float x, float y, float z);
/// x + y in double, rounded to nearest even.
QELCU_HOSTRT_RN double __dadd_rn(double x, double y);
/// x - y in double, rounded to nearest even.
QELCU_HOSTRT_RN double __dsub_rn(double x, double y);
/// x * y in double, rounded to nearest even.
QELCU_HOSTRT_RN double __dmul_rn(double x, double y);
/// x / y in double, rounded to nearest even.
QELCU_HOSTRT_RN double __ddiv_rn(double x, double y);
/// 1 / x in double, rounded to nearest even.
QELCU_HOSTRT_RN double __drcp_rn(double x);
/// The double square root, correctly rounded.
QELCU_HOSTRT_RN double __dsqrt_rn(double x);
/// x * y + z in double with one rounding.
QELCU_HOSTRT_RN double __fma_rn(double x, double y, double z);
#undef QELCU_HOSTRT_RN

// ---- fast approximations (bounds above) ------------------------------------------
/// NaN goes to 0, and -0 to +0, as the clamp to [+0, 1] does on a GPU.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

/// x / y; 0 (NaN for infinite x) when 2^126 < |y| < 2^128, as on a GPU.
inline float __fdividef(float x, float y) {
  // A GPU multiplies by an approximate reciprocal, which is 0 (flushed) there.
  const float ay = std::fabs(y);
  if (ay > 0x1p126f && ay < __builtin_huge_valf()) return x * std::copysign(0.0f, y);
  return x / y;
}

// glibc's <math.h> declares these names for functions of its own, with C
// linkage and noexcept; the definitions here inherit that linkage, so they
// match the declarations. (libm does not export them: nothing is replaced.)
/// e^x: the host's expf (a GPU's approximation: 2 + floor(|1.173 x|) ulp).
inline float __expf(float x) noexcept { return std::exp(x); }
/// 10^x: the host's powf(10, x).
inline float __exp10f(float x) noexcept { return std::pow(10.0f, x); }
/// The natural logarithm: the host's logf.
inline float __logf(float x) noexcept { return std::log(x); }
/// The base-2 logarithm: the host's log2f.
inline float __log2f(float x) noexcept { return std::log2(x); }
/// The base-10 logarithm: the host's log10f.
inline float __log10f(float x) noexcept { return std::log10(x); }
/// The sine: the host's sinf (a GPU's approximation grows beyond [-pi, pi]).
inline float __sinf(float x) noexcept { return std::sin(x); }
/// The cosine: the host's cosf.
inline float __cosf(float x) noexcept { return std::cos(x); }
/// The tangent: the host's tanf.
inline float __tanf(float x) noexcept { return std::tan(x); }
/// The sine into *sptr and the cosine into *cptr.
inline void __sincosf(float x, float* sptr, float* cptr) noexcept {
  *sptr = std::sin(x);
  *cptr = std::cos(x);
}
/// exp2(y * log2(x)), as on a GPU: NaN for x < 0 and for (0, 0).
inline float __powf(float x, float y) noexcept { return std::exp2(y * std::log2(x)); }

/// 1 / sqrt(x).
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
/// 1 / sqrt(x) in double.
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
