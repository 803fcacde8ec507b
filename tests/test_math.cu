// The scalar helpers of qelcumath.
#include "qelcuda/qelcumath.h"
#include "testutil.h"

#include <climits>
#include <cmath>
#include <type_traits>

namespace q = qelcuda;
using qelcu_test::captured_stdout;
using qelcu_test::dbits;
using qelcu_test::fbits;
using qelcu_test::same_bits;

TEST(Abs, FlipsNegativesOnly) {
  EXPECT_EQ(q::dabs(-2.5), 2.5);
  EXPECT_EQ(q::fabs(-2.5f), 2.5f);
  EXPECT_EQ(dbits(q::dabs(-0.0)), dbits(-0.0));  // -0 < 0 is false
  EXPECT_EQ(fbits(q::fabs(-0.0f)), fbits(-0.0f));
  EXPECT_TRUE(std::isnan(q::dabs(q::nan)));
  EXPECT_EQ(q::dabs(-1e300), 1e300);
  // Beside the standard double overload, a double argument picks that one.
  using namespace qelcuda;
  EXPECT_EQ(fabs(-1e300), 1e300);
}

TEST(Mod, FloatingTypes) {
  struct row {
    double a, n, r;
  };
  const row rows[] = {
      {-1, 3, 2},       {5, 3, 2},          {-3, 3, -0.0},      {-0.5, 2, 1.5}, {1, -3, 1},
      {-1, -3, -4},     {-1e-20, 1, 1},     {7.5, 0, q::nan},   {q::inf, 3, q::nan},
      {q::nan, 3, q::nan}, {3, q::nan, q::nan}, {-0.0, 3, -0.0},
  };
  for (const row& c : rows) {
    EXPECT_TRUE(same_bits(q::mod(c.a, c.n), c.r)) << c.a << " mod " << c.n << " = " << q::mod(c.a, c.n);
    const float fa = static_cast<float>(c.a), fn = static_cast<float>(c.n);
    EXPECT_TRUE(same_bits(q::mod(fa, fn), static_cast<float>(c.r))) << fa << " mod " << fn;
  }
  static_assert(std::is_same<decltype(q::mod(1.0f, 2.0f)), float>::value, "float mod stays float");
}

TEST(Mod, IntegerTypes) {
  struct row {
    long a, n, r;
  };
  // A zero divisor gives the dividend, and -1 gives 0 for every dividend,
  // the most negative included: no input ends the process.
  const row rows[] = {{-1, 3, 2}, {5, 3, 2},  {-3, 3, 0},           {1, -3, 1},         {-1, -3, -4},
                      {0, 7, 0},  {-7, 7, 0}, {7, 0, 7},            {-7, 0, -7},        {0, 0, 0},
                      {5, -1, 0}, {-5, -1, 0}, {INT_MIN, -1, 0},    {INT_MIN, 0, INT_MIN}};
  for (const row& c : rows) {
    EXPECT_EQ(q::mod(static_cast<int>(c.a), static_cast<int>(c.n)), c.r) << c.a << " mod " << c.n;
    EXPECT_EQ(q::mod(c.a, c.n), c.r) << c.a << " mod " << c.n;
  }
  const long p40 = 1L << 40;
  EXPECT_EQ(q::mod(p40 + 5, 2 * p40), p40 + 5);
  EXPECT_EQ(q::mod(-1L, p40), p40 - 1);
  EXPECT_EQ(q::mod(-3L * p40 - 1, p40), p40 - 1);
  EXPECT_EQ(q::mod(-1, INT_MIN), INT_MAX);  // wraps in the operands' width
  EXPECT_EQ(q::mod(LONG_MIN, -1L), 0L);
  EXPECT_EQ(q::mod(LONG_MIN, 0L), LONG_MIN);
}

TEST(Truediv, RoundsTowardNegativeInfinity) {
  struct row {
    long a, b, r;
  };
  const row rows[] = {
      {7, 2, 3},   {-7, -2, 3}, {-7, 2, -4}, {7, -2, -4}, {5, 0, 0},  {-5, 0, 0}, {0, 0, 0},
      {-4, 2, -2}, {4, -2, -2}, {0, -5, 0},  {0, 5, 0},   {-1, 3, -1}, {1, -3, -1}, {6, 3, 2},
  };
  for (const row& c : rows) {
    EXPECT_EQ(q::truediv(static_cast<int>(c.a), static_cast<int>(c.b)), c.r) << c.a << " / " << c.b;
    EXPECT_EQ(q::truediv(c.a, c.b), c.r) << c.a << " / " << c.b;
  }
  // The extremes of the domain: no magnitude of the most negative value is formed.
  EXPECT_EQ(q::truediv(INT_MIN, 3), -715827883);
  EXPECT_EQ(q::truediv(INT_MIN, 2), INT_MIN / 2);
  EXPECT_EQ(q::truediv(INT_MAX, -1), -INT_MAX);
  // The one overflowing quotient wraps, as the device's division does.
  EXPECT_EQ(q::truediv(INT_MIN, -1), INT_MIN);
  EXPECT_EQ(q::truediv(LONG_MIN, -1L), LONG_MIN);
  EXPECT_EQ(q::truediv(LONG_MIN, 3L), LONG_MIN / 3 - 1);
  const long p40 = 1L << 40;
  EXPECT_EQ(q::truediv(p40, 2L), 1L << 39);
  EXPECT_EQ(q::truediv(-p40 - 1, 2L), -(1L << 39) - 1);
  EXPECT_EQ(q::truediv(3 * p40, -p40), -3L);
}

template <class T>
class MinMax : public testing::Test {};
using FloatingTypes = testing::Types<double, float>;
TYPED_TEST_SUITE(MinMax, FloatingTypes);

TYPED_TEST(MinMax, TolerateOneNaNAndOrderSignedZeros) {
  using T = TypeParam;
  const T n = std::numeric_limits<T>::quiet_NaN(), three = 3, one = 1;
  EXPECT_EQ(q::min(n, three), three);
  EXPECT_EQ(q::min(three, n), three);
  EXPECT_EQ(q::max(n, three), three);
  EXPECT_EQ(q::max(three, n), three);
  EXPECT_TRUE(std::isnan(q::min(n, n)));
  EXPECT_TRUE(std::isnan(q::max(n, n)));
  EXPECT_EQ(q::min(one, three), one);
  EXPECT_EQ(q::min(three, one), one);
  EXPECT_EQ(q::max(one, three), three);
  EXPECT_EQ(q::max(three, one), three);
  // Equal operands: min returns a, max returns b.
  const T pz = 0, nz = -pz;
  EXPECT_TRUE(same_bits(q::min(pz, nz), pz));
  EXPECT_TRUE(same_bits(q::min(nz, pz), nz));
  EXPECT_TRUE(same_bits(q::max(pz, nz), nz));
  EXPECT_TRUE(same_bits(q::max(nz, pz), pz));
}

TEST(Arg, QuadrantsAndTheFullCircle) {
  const double two_pi = 2 * q::pi;
  EXPECT_EQ(dbits(two_pi), 0x401921FB54442D19ull);
  struct row {
    double a, b, r;
  };
  const row rows[] = {
      {0, 0, 0},
      {1, 0, std::atan2(1.0, 0.0)},
      {0, 1, 0},
      {0, -1, std::atan2(0.0, -1.0)},
      {-1, 0, std::atan2(-1.0, 0.0) + two_pi},
      {1, 1, std::atan2(1.0, 1.0)},
      {-1e-300, 1, two_pi},  // the tiny negative angle rounds up to 2pi
      {q::nan, 1, 0},
      {1, q::nan, 0},
      {1e-200, 0, 0},  // the squares underflow, so r is not positive
      {-0.0, -1, std::atan2(-0.0, -1.0) + two_pi},
  };
  for (const row& c : rows) EXPECT_TRUE(same_bits(q::arg(c.a, c.b), c.r)) << "arg(" << c.a << ", " << c.b << ")";
  EXPECT_NEAR(q::arg(-1, 0), 1.5 * q::pi, 1e-15);
}

TEST(Arg, SinglePrecisionWithTheDoubleFullCircle) {
  static_assert(std::is_same<decltype(q::argf(1.0f, 1.0f)), double>::value, "argf returns a double");
  const double two_pi = 2 * q::pi;
  EXPECT_EQ(q::argf(-1.0f, 0.0f), static_cast<double>(std::atan2(-1.0f, 0.0f)) + two_pi);
  EXPECT_NE(q::argf(-1.0f, 0.0f), static_cast<double>(static_cast<float>(q::argf(-1.0f, 0.0f))));
  EXPECT_EQ(q::argf(1.0f, 0.0f), static_cast<double>(std::atan2(1.0f, 0.0f)));
  EXPECT_EQ(q::argf(0.0f, 0.0f), 0.0);
  EXPECT_EQ(q::argf(q::fnan, 1.0f), 0.0);
  EXPECT_EQ(q::argf(1e-30f, 0.0f), 0.0);  // underflows in float, not in double
}

TEST(Azel, AxesAndNullOutputs) {
  struct row {
    double x, y, z, az, el;
  };
  const double half = q::pi / 2;
  const row rows[] = {
      {1, 0, 0, std::atan2(1.0, 0.0), 0},
      {0, 1, 0, 0, 0},
      {0, -1, 1, std::atan2(0.0, -1.0), std::atan(1.0)},
      {-2, 0, 0, std::atan2(-2.0, 0.0) + 2 * q::pi, 0},
      {0, 0, -2, 0, -half},
      {0, 0, 3, 0, half},
      {0, 0, 0, 0, 0},
      {q::nan, 0, 0, 0, 0},
      {1, 2, q::nan, 0, 0},
  };
  EXPECT_EQ(dbits(-half), 0xBFF921FB54442D19ull);
  for (const row& c : rows) {
    double az = 7, el = 7, raz = 7, rel = 7;
    q::get_azel(c.x, c.y, c.z, &az, &el);
    q::get_azel(c.x, c.y, c.z, raz, rel);
    EXPECT_TRUE(same_bits(az, c.az) && same_bits(raz, c.az)) << c.x << "," << c.y << "," << c.z << ": az " << az;
    EXPECT_TRUE(same_bits(el, c.el) && same_bits(rel, c.el)) << c.x << "," << c.y << "," << c.z << ": el " << el;
  }
  double az = 7, el = 7;
  q::get_azel(1.0, 0.0, 0.0, &az, nullptr);
  EXPECT_EQ(az, std::atan2(1.0, 0.0));
  q::get_azel(0.0, 0.0, -2.0, nullptr, &el);
  EXPECT_EQ(el, -half);
  q::get_azel(0.0, 0.0, 0.0, nullptr, nullptr);
  // One variable for both outputs: the elevation is written last.
  double both = 7;
  q::get_azel(1.0, 0.0, 1.0, &both, &both);
  EXPECT_EQ(both, std::atan(1.0));
}

TEST(Azel, SinglePrecision) {
  float az = 7, el = 7;
  q::get_azelf(0.0f, 0.0f, -2.0f, az, el);
  EXPECT_EQ(fbits(az), fbits(0.0f));
  EXPECT_EQ(fbits(el), 0xBFC90FDBu);
  q::get_azelf(0.0f, 0.0f, 2.0f, az, el);
  EXPECT_EQ(fbits(el), 0x3FC90FDBu);
  q::get_azelf(-1.0f, 0.0f, 1.0f, az, el);
  EXPECT_EQ(az, static_cast<float>(q::argf(-1.0f, 0.0f)));
  EXPECT_EQ(el, std::atan(1.0f));
  q::get_azelf(0.0f, 0.0f, 0.0f, az, el);
  EXPECT_EQ(az, 0.0f);
  EXPECT_EQ(el, 0.0f);
}

TEST(MathSelfTest, PrintsPi) { EXPECT_EQ(captured_stdout(q::test_qelcumath1), "pi = 3.1415926535897936\n"); }

// The helpers as device code sees them: evaluated inside a kernel.
__global__ void integer_helpers_kf(long* out, const long* in, int n) {
  for (int i = 0; i < n; ++i) {
    const long a = in[2 * i], b = in[2 * i + 1];
    out[4 * i] = b == 0 ? 0 : q::mod(static_cast<int>(a), static_cast<int>(b));  // mod needs b != 0
    out[4 * i + 1] = b == 0 ? 0 : q::mod(a, b);
    out[4 * i + 2] = q::truediv(static_cast<int>(a), static_cast<int>(b));
    out[4 * i + 3] = q::truediv(a, b);
  }
}

TEST(MathKernel, IntegerHelpersMatchTheHost) {
  QELCU_NEEDS_DEVICE();
  const long in[] = {-7, 2, 7, -2, -4, 2, 0, -5, 5, 0, -1, 3, 1L << 40, 3, -(1L << 40) - 1, 1L << 20};
  const int n = sizeof in / sizeof in[0] / 2;
  long *din = nullptr, *dout = nullptr;
  ASSERT_EQ(cudaMalloc(&din, sizeof in), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, 4 * n * sizeof(long)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(din, in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(integer_helpers_kf, 1, 1, dout, din, n);
  long out[4 * n];
  ASSERT_EQ(cudaMemcpy(out, dout, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(din);
  cudaFree(dout);
  for (int i = 0; i < n; ++i) {
    const long a = in[2 * i], b = in[2 * i + 1];
    if (b != 0) {
      EXPECT_EQ(out[4 * i], q::mod(static_cast<int>(a), static_cast<int>(b)));
      EXPECT_EQ(out[4 * i + 1], q::mod(a, b));
    }
    EXPECT_EQ(out[4 * i + 2], q::truediv(static_cast<int>(a), static_cast<int>(b)));
    EXPECT_EQ(out[4 * i + 3], q::truediv(a, b));
  }
}
