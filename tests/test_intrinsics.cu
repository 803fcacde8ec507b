// Device intrinsics, evaluated in a kernel: the exact ones against CUDA's
// results at their edge values, the fast approximations within the bounds
// CUDA documents for a GPU.
#include "qelcuda/qelcuda.h"
#include "device_eval.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using qelcu_test::dbits;
using qelcu_test::fbits;

enum class fn {
  popc, popcll, clz, clzll, ffs, ffsll, brev, brevll, byte_perm,
  mulhi, umulhi, mul64hi, umul64hi, mul24, umul24,
  float_as_int, int_as_float, double_as_longlong, longlong_as_double, double2hiint, double2loint, hiloint2double,
  saturatef, fdividef, rsqrtf, rsqrt,
  fadd_rn, fsub_rn, fmul_rn, fdiv_rn, frcp_rn, fsqrt_rn, frsqrt_rn, fmaf_rn, fmul_then_add,
  dadd_rn, dsub_rn, dmul_rn, ddiv_rn, drcp_rn, dsqrt_rn, fma_rn, dmul_then_add,
  expf, exp10f, logf, log2f, log10f, sinf, cosf, tanf, sincosf_sin, sincosf_cos, powf,
};

// Arguments and results travel as bits: integers as themselves, floats as
// their representation.
struct icase {
  fn f;
  uint64_t a, b, c;
  uint64_t expect;
  bool any_nan;  // the result is a NaN of whatever payload
};

__device__ float as_f(uint64_t v) { return __uint_as_float(static_cast<unsigned>(v)); }
__device__ double as_d(uint64_t v) { return __longlong_as_double(static_cast<long long>(v)); }
__device__ uint64_t of_f(float v) { return __float_as_uint(v); }
__device__ uint64_t of_d(double v) { return static_cast<uint64_t>(__double_as_longlong(v)); }
__device__ int as_i(uint64_t v) { return static_cast<int>(static_cast<unsigned>(v)); }
__device__ uint64_t of_i(int v) { return static_cast<unsigned>(v); }

struct eval_intrinsic {
  __device__ uint64_t operator()(const icase& k) const {
    const uint64_t a = k.a, b = k.b, c = k.c;
    const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
    const long long la = static_cast<long long>(a), lb = static_cast<long long>(b);
    switch (k.f) {
      case fn::popc: return __popc(ua);
      case fn::popcll: return __popcll(a);
      case fn::clz: return __clz(as_i(a));
      case fn::clzll: return __clzll(la);
      case fn::ffs: return __ffs(as_i(a));
      case fn::ffsll: return __ffsll(la);
      case fn::brev: return __brev(ua);
      case fn::brevll: return __brevll(a);
      case fn::byte_perm: return __byte_perm(ua, ub, static_cast<unsigned>(c));
      case fn::mulhi: return of_i(__mulhi(as_i(a), as_i(b)));
      case fn::umulhi: return __umulhi(ua, ub);
      case fn::mul64hi: return static_cast<uint64_t>(__mul64hi(la, lb));
      case fn::umul64hi: return __umul64hi(a, b);
      case fn::mul24: return of_i(__mul24(as_i(a), as_i(b)));
      case fn::umul24: return __umul24(ua, ub);
      case fn::float_as_int: return of_i(__float_as_int(as_f(a)));
      case fn::int_as_float: return of_f(__int_as_float(as_i(a)));
      case fn::double_as_longlong: return static_cast<uint64_t>(__double_as_longlong(as_d(a)));
      case fn::longlong_as_double: return of_d(__longlong_as_double(la));
      case fn::double2hiint: return of_i(__double2hiint(as_d(a)));
      case fn::double2loint: return of_i(__double2loint(as_d(a)));
      case fn::hiloint2double: return of_d(__hiloint2double(as_i(a), as_i(b)));
      case fn::saturatef: return of_f(__saturatef(as_f(a)));
      case fn::fdividef: return of_f(__fdividef(as_f(a), as_f(b)));
      case fn::rsqrtf: return of_f(rsqrtf(as_f(a)));
      case fn::rsqrt: return of_d(rsqrt(as_d(a)));
      case fn::fadd_rn: return of_f(__fadd_rn(as_f(a), as_f(b)));
      case fn::fsub_rn: return of_f(__fsub_rn(as_f(a), as_f(b)));
      case fn::fmul_rn: return of_f(__fmul_rn(as_f(a), as_f(b)));
      case fn::fdiv_rn: return of_f(__fdiv_rn(as_f(a), as_f(b)));
      case fn::frcp_rn: return of_f(__frcp_rn(as_f(a)));
      case fn::fsqrt_rn: return of_f(__fsqrt_rn(as_f(a)));
      case fn::frsqrt_rn: return of_f(__frsqrt_rn(as_f(a)));
      case fn::fmaf_rn: return of_f(__fmaf_rn(as_f(a), as_f(b), as_f(c)));
      case fn::fmul_then_add: return of_f(__fadd_rn(__fmul_rn(as_f(a), as_f(b)), as_f(c)));
      case fn::dadd_rn: return of_d(__dadd_rn(as_d(a), as_d(b)));
      case fn::dsub_rn: return of_d(__dsub_rn(as_d(a), as_d(b)));
      case fn::dmul_rn: return of_d(__dmul_rn(as_d(a), as_d(b)));
      case fn::ddiv_rn: return of_d(__ddiv_rn(as_d(a), as_d(b)));
      case fn::drcp_rn: return of_d(__drcp_rn(as_d(a)));
      case fn::dsqrt_rn: return of_d(__dsqrt_rn(as_d(a)));
      case fn::fma_rn: return of_d(__fma_rn(as_d(a), as_d(b), as_d(c)));
      case fn::dmul_then_add: return of_d(__dadd_rn(__dmul_rn(as_d(a), as_d(b)), as_d(c)));
      case fn::expf: return of_f(__expf(as_f(a)));
      case fn::exp10f: return of_f(__exp10f(as_f(a)));
      case fn::logf: return of_f(__logf(as_f(a)));
      case fn::log2f: return of_f(__log2f(as_f(a)));
      case fn::log10f: return of_f(__log10f(as_f(a)));
      case fn::sinf: return of_f(__sinf(as_f(a)));
      case fn::cosf: return of_f(__cosf(as_f(a)));
      case fn::tanf: return of_f(__tanf(as_f(a)));
      case fn::sincosf_sin:
      case fn::sincosf_cos: {
        float s, co;
        __sincosf(as_f(a), &s, &co);
        return of_f(k.f == fn::sincosf_sin ? s : co);
      }
      case fn::powf: return of_f(__powf(as_f(a), as_f(b)));
    }
    return ~uint64_t(0);
  }
};

// A case for an integer intrinsic, and one for a float or double intrinsic.
icase I(fn f, uint64_t a, uint64_t b, uint64_t c, uint64_t expect) { return {f, a, b, c, expect, false}; }
icase F(fn f, float a, float b, float expect) { return {f, fbits(a), fbits(b), 0, fbits(expect), std::isnan(expect)}; }
icase F3(fn f, float a, float b, float c, float expect) { return {f, fbits(a), fbits(b), fbits(c), fbits(expect), false}; }
icase D(fn f, double a, double b, double expect) { return {f, dbits(a), dbits(b), 0, dbits(expect), std::isnan(expect)}; }
icase D3(fn f, double a, double b, double c, double expect) {
  return {f, dbits(a), dbits(b), dbits(c), dbits(expect), false};
}

void check_table(const std::vector<icase>& cases) {
  const auto got = qelcu_test::eval_on_device<uint64_t>(eval_intrinsic{}, cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " (fn " << static_cast<int>(cases[i].f) << ")");
    if (cases[i].any_nan) {
      const bool f64 = cases[i].f == fn::rsqrt || (cases[i].f >= fn::dadd_rn && cases[i].f <= fn::dmul_then_add);
      EXPECT_TRUE(f64 ? std::isnan(qelcu_test::bits<double>(got[i]))
                      : std::isnan(qelcu_test::bits<float>(static_cast<uint32_t>(got[i]))))
          << std::hex << "0x" << got[i] << " is not NaN";
    } else {
      EXPECT_EQ(got[i], cases[i].expect) << std::hex << "0x" << got[i] << " != 0x" << cases[i].expect;
    }
  }
}

const float finf = qelcuda::finf, fnan = qelcuda::fnan;
const double dinf = qelcuda::inf;

TEST(Intrinsics, BitCountsAndReversals) {
  QELCU_NEEDS_DEVICE();
  const uint64_t m1 = ~uint64_t(0);
  check_table({
      I(fn::popc, 0, 0, 0, 0), I(fn::popc, 0xFFFFFFFF, 0, 0, 32), I(fn::popc, 0x80000001, 0, 0, 2),
      I(fn::popcll, m1, 0, 0, 64), I(fn::popcll, 1ull << 63, 0, 0, 1),
      I(fn::clz, 0, 0, 0, 32), I(fn::clz, 1, 0, 0, 31), I(fn::clz, 0xFFFFFFFF, 0, 0, 0), I(fn::clz, 0x10000, 0, 0, 15),
      I(fn::clzll, 0, 0, 0, 64), I(fn::clzll, 1, 0, 0, 63), I(fn::clzll, m1, 0, 0, 0),
      I(fn::clzll, 1ull << 32, 0, 0, 31),
      I(fn::ffs, 0, 0, 0, 0), I(fn::ffs, 1, 0, 0, 1), I(fn::ffs, 12, 0, 0, 3), I(fn::ffs, 0x80000000, 0, 0, 32),
      I(fn::ffsll, 0, 0, 0, 0), I(fn::ffsll, 1ull << 40, 0, 0, 41), I(fn::ffsll, 1ull << 63, 0, 0, 64),
      I(fn::brev, 1, 0, 0, 0x80000000), I(fn::brev, 0x12345678, 0, 0, 0x1E6A2C48), I(fn::brev, 0, 0, 0, 0),
      I(fn::brevll, 1, 0, 0, 1ull << 63), I(fn::brevll, 0x0123456789ABCDEFull, 0, 0, 0xF7B3D591E6A2C480ull),
  });
}

TEST(Intrinsics, BytePermSelectors) {
  QELCU_NEEDS_DEVICE();
  const uint64_t x = 0x33221100, y = 0x77665544;
  check_table({
      I(fn::byte_perm, x, y, 0x3210, x),
      I(fn::byte_perm, x, y, 0x7654, y),
      I(fn::byte_perm, x, y, 0x0123, 0x00112233),  // a byte swap
      I(fn::byte_perm, x, y, 0x7531, 0x77553311),
      I(fn::byte_perm, x, y, 0x4444, 0x44444444),
      I(fn::byte_perm, x, y, 0xFFFF3210, x),        // the upper 16 bits are not used
      I(fn::byte_perm, x, y, 0xBA98, 0x33221100),  // nor the fourth bit of each selector
  });
}

TEST(Intrinsics, HighAndTwentyFourBitProducts) {
  QELCU_NEEDS_DEVICE();
  const uint64_t m1 = ~uint64_t(0), m32 = 0xFFFFFFFF;
  check_table({
      I(fn::mulhi, 0x80000000, 0x80000000, 0, 0x40000000),  // INT_MIN squared
      I(fn::mulhi, m32, 1, 0, m32),                          // -1 * 1: the sign fills the high word
      I(fn::mulhi, 0x40000000, 4, 0, 1),
      I(fn::umulhi, m32, m32, 0, 0xFFFFFFFE),
      I(fn::mul64hi, 1ull << 63, 1ull << 63, 0, 1ull << 62),
      I(fn::mul64hi, m1, 1, 0, m1),
      I(fn::umul64hi, m1, m1, 0, m1 - 1),
      I(fn::umul64hi, 1ull << 63, 4, 0, 2),
      I(fn::mul24, 0x00FFFFFF, 1, 0, m32),       // the low 24 bits are signed: -1
      I(fn::mul24, 0x7F000002, 3, 0, 6),         // the high 8 bits are not used
      I(fn::mul24, 0x7FFFFF, 0x7FFFFF, 0, 0xFF000001),  // the low 32 bits of a 46-bit product
      I(fn::mul24, 0x800000, 0x800000, 0, 0),    // (-2^23)^2 = 2^46
      I(fn::umul24, m32, m32, 0, 0xFE000001),
      I(fn::umul24, 0x01000003, 2, 0, 6),
  });
}

TEST(Intrinsics, ReinterpretationsKeepEveryBit) {
  QELCU_NEEDS_DEVICE();
  check_table({
      I(fn::float_as_int, fbits(-0.0f), 0, 0, 0x80000000),
      I(fn::float_as_int, 0x7F800001, 0, 0, 0x7F800001),  // a signalling NaN goes through untouched
      I(fn::int_as_float, 0x7FC00123, 0, 0, 0x7FC00123),
      I(fn::double_as_longlong, dbits(-0.0), 0, 0, 0x8000000000000000ull),
      I(fn::longlong_as_double, 0x7FF0000000000001ull, 0, 0, 0x7FF0000000000001ull),
      I(fn::double2hiint, dbits(1.0), 0, 0, 0x3FF00000),
      I(fn::double2loint, 0x0123456789ABCDEFull, 0, 0, 0x89ABCDEF),
      I(fn::hiloint2double, 0xBFF00000, 0x00000001, 0, 0xBFF0000000000001ull),
  });
}

TEST(Intrinsics, SaturateDivideAndReciprocalRoots) {
  QELCU_NEEDS_DEVICE();
  check_table({
      F(fn::saturatef, fnan, 0, 0.0f),
      F(fn::saturatef, -0.0f, 0, 0.0f),
      F(fn::saturatef, -1.0f, 0, 0.0f),
      F(fn::saturatef, 0.25f, 0, 0.25f),
      F(fn::saturatef, 2.0f, 0, 1.0f),
      F(fn::saturatef, finf, 0, 1.0f),
      F(fn::saturatef, -finf, 0, 0.0f),
      F(fn::fdividef, 6.0f, 3.0f, 2.0f),
      F(fn::fdividef, 1.0f, 0x1p127f, 0.0f),    // beyond 2^126 the divisor's reciprocal is zero
      F(fn::fdividef, -1.0f, 0x1p127f, -0.0f),
      F(fn::fdividef, 1.0f, -0x1.fffffep127f, -0.0f),
      F(fn::fdividef, finf, 0x1p127f, fnan),
      F(fn::fdividef, 1.0f, 0x1p126f, 0x1p-126f),  // 2^126 itself is in range
      F(fn::rsqrtf, 4.0f, 0, 0.5f),
      F(fn::rsqrtf, 0.0f, 0, finf),
      F(fn::rsqrtf, -0.0f, 0, -finf),
      F(fn::rsqrtf, finf, 0, 0.0f),
      F(fn::rsqrtf, -1.0f, 0, fnan),
      D(fn::rsqrt, 0.25, 0, 2.0),
      D(fn::rsqrt, -0.0, 0, -dinf),
  });
}

TEST(Intrinsics, RoundedArithmeticIsCorrectlyRoundedAndNeverFused) {
  QELCU_NEEDS_DEVICE();
  const float a = 1.0f + 0x1p-12f, a2 = 1.0f + 0x1p-11f;  // a * a = a2 + 2^-24 exactly
  const double b = 1.0 + 0x1p-27, b2 = 1.0 + 0x1p-26;    // b * b = b2 + 2^-54 exactly
  check_table({
      F(fn::fadd_rn, 1.0f, 0x1p-24f, 1.0f),  // a tie: to even
      F(fn::fadd_rn, 1.0f, 0x1.000002p-24f, 1.0f + 0x1p-23f),
      F(fn::fsub_rn, 1.0f, 0x1p-25f, 1.0f),
      F(fn::fmul_rn, a, a, a2),
      F(fn::fdiv_rn, 1.0f, 3.0f, 0x1.555556p-2f),
      F(fn::frcp_rn, 3.0f, 0, 0x1.555556p-2f),
      F(fn::fsqrt_rn, 2.0f, 0, 0x1.6a09e6p+0f),
      F(fn::frsqrt_rn, 2.0f, 0, 0x1.6a09e6p-1f),
      F(fn::frsqrt_rn, 4.0f, 0, 0.5f),
      F(fn::frsqrt_rn, 0x1p-149f, 0, 0x1.6a09e6p+74f),  // a subnormal argument
      F(fn::frsqrt_rn, -0.0f, 0, -finf),
      F(fn::frsqrt_rn, -1.0f, 0, fnan),
      F3(fn::fmaf_rn, a, a, -a2, 0x1p-24f),      // one rounding: the product's tail survives
      F3(fn::fmul_then_add, a, a, -a2, 0.0f),    // two: it does not, whatever the flags
      D(fn::dadd_rn, 1.0, 0x1p-53, 1.0),
      D(fn::dsub_rn, 1.0, 0x1p-54, 1.0),
      D(fn::dmul_rn, b, b, b2),
      D(fn::ddiv_rn, 1.0, 3.0, 0x1.5555555555555p-2),
      D(fn::drcp_rn, 3.0, 0, 0x1.5555555555555p-2),
      D(fn::dsqrt_rn, 2.0, 0, 0x1.6a09e667f3bcdp+0),
      D3(fn::fma_rn, b, b, -b2, 0x1p-54),
      D3(fn::dmul_then_add, b, b, -b2, 0.0),
  });
}

TEST(Intrinsics, FastApproximationsSpecialValues) {
  QELCU_NEEDS_DEVICE();
  check_table({
      F(fn::expf, -finf, 0, 0.0f),
      F(fn::expf, finf, 0, finf),
      F(fn::logf, 0.0f, 0, -finf),
      F(fn::logf, finf, 0, finf),
      F(fn::logf, -1.0f, 0, fnan),
      F(fn::log2f, 1.0f, 0, 0.0f),
      F(fn::sinf, finf, 0, fnan),
      F(fn::sinf, 0.0f, 0, 0.0f),
      F(fn::powf, -2.0f, 2.0f, fnan),  // computed through log2(x), as on a GPU
      F(fn::powf, 2.0f, -finf, 0.0f),
  });
}

// Within the bound CUDA documents for a GPU: ulps of the correctly rounded
// result, or an absolute error inside the stated range.
struct fast_case {
  fn f;
  float x, y;
  double exact;
  double ulps, absolute;  // one of the two is the bound; the other is 0
};

TEST(Intrinsics, FastApproximationsWithinTheGpuBounds) {
  QELCU_NEEDS_DEVICE();
  const std::vector<fast_case> cases = {
      {fn::expf, 1.0f, 0, std::exp(1.0), 3, 0},
      {fn::expf, -10.0f, 0, std::exp(-10.0), 13, 0},
      {fn::expf, 20.0f, 0, std::exp(20.0), 25, 0},
      {fn::exp10f, 2.0f, 0, 100.0, 7, 0},
      {fn::logf, 1.5f, 0, std::log(1.5), 0, std::exp2(-21.41)},
      {fn::logf, 1000.0f, 0, std::log(1000.0), 3, 0},
      {fn::log2f, 1.7f, 0, std::log2(double(1.7f)), 0, std::exp2(-22.0)},
      {fn::log2f, 1e6f, 0, std::log2(1e6), 2, 0},
      {fn::log10f, 0.7f, 0, std::log10(double(0.7f)), 0, std::exp2(-24.0)},
      {fn::log10f, 12345.0f, 0, std::log10(12345.0), 3, 0},
      {fn::sinf, 1.0f, 0, std::sin(1.0), 0, std::exp2(-21.41)},
      {fn::sinf, -3.0f, 0, std::sin(-3.0), 0, std::exp2(-21.41)},
      {fn::cosf, 2.0f, 0, std::cos(2.0), 0, std::exp2(-21.19)},
      {fn::sincosf_sin, 0.5f, 0, std::sin(0.5), 0, std::exp2(-21.41)},
      {fn::sincosf_cos, 0.5f, 0, std::cos(0.5), 0, std::exp2(-21.19)},
      {fn::tanf, 0.5f, 0, std::tan(0.5), 0, std::exp2(-20.0)},
      {fn::powf, 2.0f, 10.0f, 1024.0, 16, 0},
      {fn::powf, 3.0f, 0.5f, std::sqrt(3.0), 4, 0},
  };
  std::vector<icase> in;
  for (const auto& c : cases) in.push_back(F(c.f, c.x, c.y, 0));
  const auto got = qelcu_test::eval_on_device<uint64_t>(eval_intrinsic{}, in);
  for (size_t i = 0; i < cases.size(); ++i) {
    const fast_case& c = cases[i];
    const double r = qelcu_test::bits<float>(static_cast<uint32_t>(got[i]));
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << r << " against " << c.exact);
    if (c.ulps > 0) {
      int e;
      std::frexp(c.exact, &e);
      const double ulp = std::ldexp(1.0, e - 24);
      EXPECT_LE(std::fabs(r - c.exact) / ulp, c.ulps);
    } else {
      EXPECT_LE(std::fabs(r - c.exact), c.absolute);
    }
  }
}

struct scalars {
  int i;
  double d;
  unsigned char c;
  unsigned long long u;
};

__global__ void ldg_kf(const scalars* in, scalars* out) {
  out->i = __ldg(&in->i);
  out->d = __ldg(&in->d);
  out->c = __ldg(&in->c);
  out->u = __ldg(&in->u);
}

TEST(Intrinsics, LdgReadsEachScalarType) {
  QELCU_NEEDS_DEVICE();
  const scalars in{-7, 0.1, 0xAB, 1ull << 50};
  scalars *d_in = nullptr, *d_out = nullptr, out{};
  ASSERT_EQ(cudaMalloc(&d_in, sizeof in), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, sizeof out), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, &in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(ldg_kf, 1, 1, static_cast<const scalars*>(d_in), d_out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&out, d_out, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d_in);
  cudaFree(d_out);
  EXPECT_EQ(out.i, in.i);
  EXPECT_EQ(out.d, in.d);
  EXPECT_EQ(out.c, in.c);
  EXPECT_EQ(out.u, in.u);
}

}  // namespace
