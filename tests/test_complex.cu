// cucomp128 and cucomp64: arithmetic, ordering, predicates, elementary
// functions and the self-tests. Results the formulas fix are compared bit for
// bit; values that go through the platform's exp/log/sin/cos get a tolerance.
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "testutil.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

using qelcuda::cmp::cucomp128;
using qelcuda::cmp::cucomp64;
namespace c = qelcuda::cmp;
using qelcu_test::captured_stdout;
using qelcu_test::dbits;
using qelcu_test::fbits;
using qelcu_test::same_bits;

namespace {

// Same parts bit for bit (signs of zero included); any NaN matches any NaN.
template <class C, class T>
testing::AssertionResult parts(const C& z, T re, T im) {
  if (same_bits(z.re, re) && same_bits(z.im, im)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "(" << z.re << ", " << z.im << ") expected (" << re << ", " << im << ")";
}

template <class C, class T>
testing::AssertionResult near(const C& z, T re, T im, T tol) {
  if (std::fabs(z.re - re) <= tol && std::fabs(z.im - im) <= tol) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "(" << z.re << ", " << z.im << ") expected about (" << re << ", " << im
                                     << ")";
}
}  // namespace

// Behaviour both precisions share, with the same expected values.
template <class C>
class Complex : public testing::Test {
 protected:
  using T = decltype(C().re);
  static constexpr T nan = std::numeric_limits<T>::quiet_NaN();
  static constexpr T inf = std::numeric_limits<T>::infinity();
  static constexpr T tol = sizeof(T) == 8 ? 1e-14 : 2e-6;
};
using ComplexTypes = testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(Complex, ComplexTypes);

TYPED_TEST(Complex, IsTwoPartsAndCopiesThemExactly) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  static_assert(sizeof(C) == 2 * sizeof(T), "re and im only");
  static_assert(std::is_trivially_copyable<C>::value, "a plain value");
  const T raw[2] = {1, 2};
  C z;
  EXPECT_TRUE(parts(z, T(0), T(0)));  // positive zeros
  std::memcpy(&z, raw, sizeof z);
  EXPECT_TRUE(parts(z, T(1), T(2)));  // re first

  const C odd(-T(0), -TestFixture::nan);
  const C copy(odd);
  C assigned;
  assigned = odd;
  EXPECT_EQ(std::memcmp(&copy, &odd, sizeof odd), 0);
  EXPECT_EQ(std::memcmp(&assigned, &odd, sizeof odd), 0);

  EXPECT_TRUE(parts(C(3), T(3), T(0)));
  C w(5, 6);
  w = T(3);
  EXPECT_TRUE(parts(w, T(3), T(0)));
}

TYPED_TEST(Complex, IndexZeroIsRealEveryOtherIndexImaginary) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  C z(1, 2);
  const C& cz = z;
  EXPECT_EQ(cz[0], T(1));
  for (int i : {1, 2, -1, 1000}) {
    EXPECT_EQ(&cz[i], &z.im);
    EXPECT_EQ(&z[i], &z.im);
  }
  int zero = 0, minus = -1;
  z[zero] = 7;
  z[minus] = 8;
  EXPECT_TRUE(parts(z, T(7), T(8)));
  EXPECT_EQ(c::real(z), T(7));
  EXPECT_EQ(c::imag(z), T(8));
}

TYPED_TEST(Complex, ArithmeticFollowsTheTextbookFormulas) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const T nan = TestFixture::nan;
  const C a(1, 1), b(1, -1);
  EXPECT_TRUE(parts(a + b, T(2), T(0)));
  EXPECT_TRUE(parts(a - b, T(0), T(2)));
  EXPECT_TRUE(parts(a * b, T(2), T(0)));
  EXPECT_TRUE(parts(a / b, T(0), T(1)));
  EXPECT_TRUE(parts(T(5) - C(1, 2), T(4), T(-2)));
  EXPECT_TRUE(parts(T(2) / C(0, 1), T(0), T(-2)));
  EXPECT_TRUE(parts(T(3) / C(1, 2), T(3) / T(5), T(-6) / T(5)));
  EXPECT_TRUE(parts(C(1, 2) + T(1), T(2), T(2)));
  EXPECT_TRUE(parts(T(1) + C(1, 2), T(2), T(2)));
  EXPECT_TRUE(parts(C(1, 2) - T(1), T(0), T(2)));
  EXPECT_TRUE(parts(C(1, 2) * T(3), T(3), T(6)));
  EXPECT_TRUE(parts(T(3) * C(1, 2), T(3), T(6)));
  EXPECT_TRUE(parts(C(1, 2) / T(4), T(0.25), T(0.5)));
  EXPECT_TRUE(parts(C(1, -0.0) + T(1), T(2), -T(0)));  // the real operand leaves im alone
  // No scaling, no special cases: IEEE decides.
  EXPECT_TRUE(parts(C(1, 1) / C(0, 0), nan, nan));
  EXPECT_TRUE(parts(T(1) / C(0, 0), nan, nan));
  EXPECT_TRUE(parts(C(1, 1) / T(0), TestFixture::inf, TestFixture::inf));
  // Sign flips only.
  EXPECT_TRUE(parts(-C(0, 0), -T(0), -T(0)));
  EXPECT_TRUE(parts(C(1, 0).conj(), T(1), -T(0)));
  EXPECT_TRUE(parts(c::conj(C(1, 2)), T(1), T(-2)));
  // No multiply-add: the products are rounded before the sum.
  const T x = T(0.1), y = T(0.7), u = T(0.3), v = T(-1.9);
  const T pr = x * u, pi = y * v;
  EXPECT_TRUE(parts(C(x, y) * C(u, v), pr - pi, y * u + x * v));
}

TYPED_TEST(Complex, CompoundAssignmentsReadTheirOperandsFirst) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  C z(1, 2);
  EXPECT_EQ(&(z *= z), &z);
  EXPECT_TRUE(parts(z, T(-3), T(4)));
  z = C(1, 2);
  EXPECT_EQ(&(z /= z), &z);
  EXPECT_TRUE(parts(z, T(1), T(0)));
  z = C(2, 4);
  z /= z.re;  // the divisor is one of the object's own parts
  EXPECT_TRUE(parts(z, T(1), T(2)));
  z = C(2, 3);
  z *= z.im;
  EXPECT_TRUE(parts(z, T(6), T(9)));
  z = C(1, 2);
  z += z;
  EXPECT_TRUE(parts(z, T(2), T(4)));
  z -= C(1, 1);
  EXPECT_TRUE(parts(z, T(1), T(3)));
  z += T(1);
  z -= T(3);
  EXPECT_TRUE(parts(z, T(-1), T(3)));
  z *= C(0, 1);
  EXPECT_TRUE(parts(z, T(-3), T(-1)));
  z /= C(0, 1);
  EXPECT_TRUE(parts(z, T(-1), T(3)));
  EXPECT_EQ(&(z += T(1)), &z);
}

TYPED_TEST(Complex, OrderingIsLexicographicAndExact) {
  using C = TypeParam;
  const auto nan = TestFixture::nan;
  struct row {
    C a, b;
    bool eq, ne, gt, lt, ge, le;
  };
  const row rows[] = {
      {C(1, 5), C(1, 2), false, true, true, false, true, false},
      {C(2, 0), C(1, 9), false, true, true, false, true, false},
      {C(1, 9), C(2, 0), false, true, false, true, false, true},
      {C(0, 0), C(0, 0), true, false, false, false, true, true},
      {C(0, 0), C(-0.0, -0.0), true, false, false, false, true, true},
      {C(1, nan), C(1, nan), false, true, false, false, false, false},
      {C(nan, 0), C(0, 0), false, true, false, false, false, false},
      {C(1, nan), C(0, 0), false, true, true, false, true, false},  // the real parts decide
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.a == r.b, r.eq);
    EXPECT_EQ(r.a != r.b, r.ne);
    EXPECT_EQ(r.a > r.b, r.gt);
    EXPECT_EQ(r.a < r.b, r.lt);
    EXPECT_EQ(r.a >= r.b, r.ge);
    EXPECT_EQ(r.a <= r.b, r.le);
  }
}

TYPED_TEST(Complex, Predicates) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const T nan = TestFixture::nan, inf = TestFixture::inf, big = std::numeric_limits<T>::max();
  const C both(inf, nan), zero(0, 0), tiny(0, T(1e-30)), largest(big, -big);
  EXPECT_TRUE(both.isinf());
  EXPECT_TRUE(both.isnan());
  EXPECT_TRUE(C(1, -inf).isinf());
  EXPECT_FALSE(largest.isinf());
  EXPECT_FALSE(largest.isnan());
  EXPECT_TRUE(zero.isreal() && zero.isimag() && zero.iszero());
  EXPECT_TRUE(C(-0.0, -0.0).iszero());
  EXPECT_FALSE(tiny.isreal());
  EXPECT_FALSE(tiny.iszero());
  EXPECT_TRUE(tiny.isimag());
  EXPECT_TRUE(C(5, 0).isreal());
  EXPECT_FALSE(C(5, 0).isimag());
}

TYPED_TEST(Complex, MagnitudeAndAngle) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  EXPECT_EQ(c::abs(C(3, 4)), T(5));
  EXPECT_EQ(C(3, 4).mag(), T(5));
  EXPECT_EQ(C(3, 4).abs(), T(5));
  // Unscaled: the squares overflow or vanish although the true value is finite.
  const T huge = std::sqrt(std::numeric_limits<T>::max()) * 2;
  const T small = std::sqrt(std::numeric_limits<T>::denorm_min()) / 4;
  EXPECT_EQ(C(huge, huge).mag(), TestFixture::inf);
  EXPECT_EQ(C(small, small).mag(), T(0));

  const T quarter = static_cast<T>(std::atan2(1.0, 1.0));
  EXPECT_EQ(C(1, 0).arg(), T(0));
  EXPECT_EQ(C(0, 0).arg(), T(0));
  EXPECT_EQ(C(TestFixture::nan, 1).arg(), T(0));
  EXPECT_NEAR(C(0, 1).arg(), 2 * quarter, TestFixture::tol);
  EXPECT_NEAR(C(-1, 0).arg(), 4 * quarter, TestFixture::tol);
  EXPECT_NEAR(C(0, -1).arg(), 6 * quarter, TestFixture::tol);
  EXPECT_NEAR(c::arg(C(1, 1)), quarter, TestFixture::tol);
  static_assert(std::is_same<decltype(C().arg()), T>::value, "arg in the type's precision");
}

TYPED_TEST(Complex, ElementaryValues) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const T tol = TestFixture::tol, inf = TestFixture::inf, nan = TestFixture::nan;
  EXPECT_TRUE(parts(c::exp(C(0, 0)), T(1), T(0)));
  EXPECT_TRUE(parts(c::log(C(1, 0)), T(0), T(0)));
  EXPECT_TRUE(near(c::sin(C(0, 0)), T(0), T(0), T(0)));
  EXPECT_TRUE(near(c::cos(C(0, 0)), T(1), T(0), T(0)));
  EXPECT_TRUE(near(c::tan(C(0, 0)), T(0), T(0), T(0)));
  EXPECT_TRUE(near(c::sin(C(1, 1)), T(1.2984575814159773), T(0.6349639147847361), tol));
  EXPECT_TRUE(near(c::cos(C(1, 1)), T(0.833730025131149), T(-0.9888977057628651), tol));
  EXPECT_TRUE(near(c::tan(C(1, 1)), T(0.2717525853195117), T(1.0839233273386946), tol));
  EXPECT_TRUE(near(c::sinh(C(1, 1)), T(0.6349639147847361), T(1.2984575814159773), tol));
  EXPECT_TRUE(near(c::cosh(C(1, 1)), T(0.833730025131149), T(0.9888977057628651), tol));
  EXPECT_TRUE(near(c::tanh(C(1, 1)), T(1.0839233273386946), T(0.2717525853195117), tol));
  EXPECT_TRUE(near(c::exp(C(1, 2)), T(-1.1312043837568135), T(2.4717266720048188), 4 * tol));

  EXPECT_TRUE(parts(c::exp(C(inf, 0)), inf, nan));
  EXPECT_TRUE(parts(c::exp(C(-inf, 1)), T(0), T(0)));
  EXPECT_TRUE(parts(c::log(C(0, 0)), -inf, T(0)));
  const T quarter = static_cast<T>(std::atan2(1.0, 1.0));
  EXPECT_TRUE(near(c::log(C(-1, 0)), T(0), 4 * quarter, tol));
  EXPECT_TRUE(near(c::log(C(0, 1)), T(0), 2 * quarter, tol));
  EXPECT_TRUE(near(c::log(C(0, -1)), T(0), 6 * quarter, tol));

  EXPECT_TRUE(parts(c::pow(C(0, 0), C(0, 0)), T(0), T(0)));
  EXPECT_TRUE(parts(c::pow(C(0, 0), C(-1, 0)), T(0), T(0)));
  EXPECT_TRUE(parts(c::pow(C(nan, 0), C(1, 0)), T(0), T(0)));
  EXPECT_TRUE(near(c::pow(C(2, 0), C(2, 0)), T(4), T(0), 4 * tol));
  EXPECT_TRUE(near(c::pow(C(4, 0), C(0.5, 0)), T(2), T(0), 2 * tol));
  EXPECT_TRUE(near(c::pow(C(-1, 0), C(0.5, 0)), T(0), T(1), tol));

  EXPECT_TRUE(near(c::csgn(C(3, 4)), T(0.6), T(0.8), tol / 4));
  EXPECT_TRUE(parts(c::csgn(C(0, 0)), T(0), T(0)));
  EXPECT_TRUE(parts(c::csgn(C(nan, 1)), T(0), T(0)));
}

// Double-only cases: the ranges are the double ones.
TEST(Complex128, OverflowAndBranchCut) {
  const double nan = qelcuda::nan, inf = qelcuda::inf;
  EXPECT_TRUE(parts(cucomp128(1e200, 0) / cucomp128(1e200, 0), nan, 0.0));
  EXPECT_EQ(c::abs(cucomp128(3e200, 4e200)), inf);
  EXPECT_EQ(c::abs(cucomp128(1e-170, 1e-170)), 0.0);
  EXPECT_TRUE(parts(c::sin(cucomp128(0, 800)), nan, nan));
  EXPECT_TRUE(parts(c::cosh(cucomp128(709.5, 0)), inf, 0.0));
  EXPECT_EQ(dbits(c::log(cucomp128(1, -1e-300)).im), 0x401921FB54442D19ull);  // 2 * pi exactly
  EXPECT_EQ(cucomp128(1, -1e-300).arg(), 2 * qelcuda::pi);
  EXPECT_TRUE(near(c::pow(cucomp128(1, -1e-9), cucomp128(0.5, 0)), -1.0, 5e-10, 1e-15));
  // A double part must not pass through the float absolute value.
  EXPECT_FALSE(cucomp128(1e300, -1e300).isinf());
  EXPECT_FALSE(cucomp128(DBL_MAX, 0).isinf());
}

TEST(Complex64, SinglePrecisionDifferences) {
  const float nan = qelcuda::fnan, inf = qelcuda::finf;
  static_assert(std::is_same<decltype(cucomp64().mag()), float>::value, "float magnitude");
  static_assert(std::is_same<decltype(c::real(cucomp64())), float>::value, "float parts");
  EXPECT_FALSE(cucomp64(3.4028234663852886e38f, 0).isinf());
  EXPECT_TRUE(cucomp64(-inf, 0).isinf());
  EXPECT_EQ(c::abs(cucomp64(3e19f, 4e19f)), inf);
  EXPECT_EQ(c::abs(cucomp64(3, 4)), 5.0f);
  EXPECT_TRUE(parts(cucomp64(1e20f, 0) / cucomp64(1e20f, 0), nan, 0.0f));
  // argf adds the double 2pi; the sum is rounded to float afterwards.
  EXPECT_EQ(static_cast<double>(cucomp64(1, -1e-8f).arg()), 6.2831854820251465);
  EXPECT_EQ(static_cast<double>(cucomp64(1, -1e-7f).arg()), 6.283185005187988);
  EXPECT_EQ(static_cast<double>(c::arg(cucomp64(1, -1e-8f))), 6.2831854820251465);
  // The logarithm's angle comes from the double arg of the widened parts.
  const cucomp64 w(0.3f, -0.7f);
  EXPECT_EQ(c::log(w).im, static_cast<float>(qelcuda::arg(double(-0.7f), double(0.3f))));
  EXPECT_TRUE(parts(c::cosh(cucomp64(88.5f, 0)), inf, 0.0f));
  EXPECT_TRUE(parts(c::sin(cucomp64(0, 100)), nan, nan));
  // A double operand converts to the float one.
  EXPECT_TRUE(parts(cucomp64(1, 2) * 2.0, 2.0f, 4.0f));
}

// A real argument converts to the complex type through the free functions'
// C const& parameters, and gives what the explicit conversion gives.
TYPED_TEST(Complex, FreeFunctionsTakeARealForTheirComplexOperand) {
  using C = TypeParam;
  using T = typename TestFixture::T;
#define QELCU_ROW(f) {#f, [](T x) { return C(c::f(x)); }, [](T x) { return C(c::f(C(x))); }}
  const struct {
    const char* name;
    C (*real_form)(T);
    C (*explicit_form)(T);
  } rows[] = {QELCU_ROW(real), QELCU_ROW(imag), QELCU_ROW(abs),  QELCU_ROW(arg),  QELCU_ROW(conj),
              QELCU_ROW(exp),  QELCU_ROW(log),  QELCU_ROW(sin),  QELCU_ROW(cos),  QELCU_ROW(tan),
              QELCU_ROW(sinh), QELCU_ROW(cosh), QELCU_ROW(tanh), QELCU_ROW(csgn)};
#undef QELCU_ROW
  for (const auto& r : rows) {
    for (T x : {T(2), T(1), T(-0.5), T(0)}) {
      const C got = r.real_form(x), want = r.explicit_form(x);
      EXPECT_TRUE(parts(got, want.re, want.im)) << r.name << "(" << x << ")";
    }
  }
  const C z(T(1.5), T(-0.25));
  EXPECT_TRUE(parts(c::pow(z, T(2)), c::pow(z, C(T(2))).re, c::pow(z, C(T(2))).im));
  EXPECT_TRUE(parts(c::pow(T(2), z), c::pow(C(T(2)), z).re, c::pow(C(T(2)), z).im));
  EXPECT_TRUE(parts(c::pow(T(-2), T(0.5)), c::pow(C(T(-2)), C(T(0.5))).re, c::pow(C(T(-2)), C(T(0.5))).im));
  EXPECT_TRUE(parts(c::pow(z, 2), c::pow(z, C(T(2))).re, c::pow(z, C(T(2))).im));
}

// With both family headers included a real converts to either type equally
// well; the overload set settles it by the real's own type.
TEST(ComplexOverloads, ADoublePicksCucomp128AndAFloatCucomp64) {
  const cucomp128 z(1, 2);
  const cucomp64 w(1, 2);
  static_assert(std::is_same<decltype(c::exp(2.0)), cucomp128>::value, "double");
  static_assert(std::is_same<decltype(c::exp(2.0f)), cucomp64>::value, "float");
  static_assert(std::is_same<decltype(c::abs(2.0)), double>::value, "double");
  static_assert(std::is_same<decltype(c::abs(2.0f)), float>::value, "float");
  static_assert(std::is_same<decltype(c::csgn(1.0)), cucomp128>::value, "double");
  static_assert(std::is_same<decltype(c::pow(z, 2.0)), cucomp128>::value, "complex first");
  static_assert(std::is_same<decltype(c::pow(w, 2.0f)), cucomp64>::value, "complex first");
  static_assert(std::is_same<decltype(c::pow(w, 2.0)), cucomp64>::value, "the complex operand decides");
  static_assert(std::is_same<decltype(c::pow(2.0, 3.0)), cucomp128>::value, "two doubles");
  static_assert(std::is_same<decltype(c::pow(2.0f, 3.0f)), cucomp64>::value, "two floats");
  static_assert(std::is_same<decltype(c::pow(2.0f, 3.0)), cucomp128>::value, "the wider real");
  EXPECT_TRUE(parts(c::exp(2.0), c::exp(cucomp128(2.0)).re, 0.0));
  EXPECT_EQ(c::abs(-2.0), 2.0);
  EXPECT_TRUE(parts(c::csgn(-3.0), -1.0, 0.0));
  EXPECT_TRUE(parts(c::pow(w, 2.0f), c::pow(w, cucomp64(2.0f)).re, c::pow(w, cucomp64(2.0f)).im));
  EXPECT_TRUE(parts(c::pow(z, 2.0), c::pow(z, cucomp128(2.0)).re, c::pow(z, cucomp128(2.0)).im));
}

// Under a using-directive a double still reaches the standard function: the
// real-argument overloads are templates and lose the tie.
TEST(ComplexOverloads, UsingDirectiveLeavesDoubleMathAlone) {
  using namespace qelcuda::cmp;
  static_assert(std::is_same<decltype(exp(2.0)), double>::value, "exp");
  static_assert(std::is_same<decltype(pow(2.0, 0.5)), double>::value, "pow");
  static_assert(std::is_same<decltype(exp(2)), double>::value, "an int converts to double");
  EXPECT_EQ(exp(0.0), 1.0);
  EXPECT_EQ(sin(0.0), 0.0);
}

TEST(ComplexSelfTest, PrintsItsLines) {
  const std::string arithmetic =
      "a=1.0000 + 1.0000i\n"
      "b=1.0000 + -1.0000i\n"
      "c=a+b: c=2.0000 + 0.0000i\n"
      "c=a-b: c=0.0000 + 2.0000i\n"
      "c=a*b: c=2.0000 + 0.0000i\n"
      "c=a/b: c=0.0000 + 1.0000i\n"
      "abs(a)=1.4142\n"
      "arg(a)=0.2500 pi\n";
  EXPECT_EQ(captured_stdout(c::test_cucomp128_1),
            "sizeof float=32\nsizeof double=64\nsizeof complex=128\nsizeof cucomp128=128\n" + arithmetic);
  EXPECT_EQ(captured_stdout(c::test_cucomp64_1), "sizeof float=32\nsizeof double=64\nsizeof complex64=64\n" + arithmetic);
}
