// Float hash noise. This file is compiled with -march=native -ffp-contract=fast
// (tests/CMakeLists.txt): the host values must not depend on the caller's flags.
#include "qelcuda/qelcufhash.h"
#include "testutil.h"

#include <cmath>
#include <limits>
#include <vector>

namespace fh = qelcuda::random::fhash;
using qelcu_test::fbits;

namespace {

// Finite inputs across the float range: signs, zero, subnormals, integers,
// fractions, values near the modulus and the largest floats.
std::vector<float> finite_sample() {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, 0.5f, 1e-45f, 1.17549435e-38f, 9999.999f, 10000.0f,
                          10000.001f, 16777216.0f, 1e10f, 3e38f, std::numeric_limits<float>::max()};
  uint32_t s = 12345u;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1664525u + 1013904223u;
    // Spread over the exponent range, skipping the non-finite exponent.
    uint32_t b = s;
    if ((b & 0x7F800000u) == 0x7F800000u) b ^= 0x40000000u;
    v.push_back(qelcu_test::bits<float>(b));
    v.push_back(static_cast<float>(i) * 0.37f - 3000.0f);
  }
  return v;
}

}  // namespace

// The flags of this file are only a test when they do contract here.
TEST(FloatHash, ThisFileIsCompiledWithContraction) {
#if defined(__FMA__) && defined(__OPTIMIZE__)
  volatile float a = 1.0f + 0x1p-12f, b = 1.0f - 0x1p-12f, c = -1.0f;
  const float r = a * b + c;
  EXPECT_EQ(fbits(r), fbits(std::fma(float(a), float(b), float(c))))
      << "a * b + c was not fused: the host values below are not tested under contraction";
#else
  GTEST_SKIP() << "no FMA instructions or no optimisation: nothing would be contracted";
#endif
}

TEST(FloatHash, HostValues) {
  EXPECT_EQ(fbits(fh::fhash1d_su(0.0f)), 0x3F24A8C1u);
  EXPECT_EQ(fbits(fh::fhash1d_su(1.0f)), 0x3F553261u);
  EXPECT_FLOAT_EQ(fh::fhash1d_su(0.0f), 0.6432f);
  EXPECT_FLOAT_EQ(fh::fhash1d_su(1.0f), 0.8328f);

  struct {
    float x;
    uint32_t bits;
  } const one[] = {{0.5f, 0x3F4EA4A9u}, {123.25f, 0x3F786C22u}, {1e10f, 0x3F24A8C1u}, {3e38f, 0x3F5C5D64u}};
  for (const auto& c : one) EXPECT_EQ(fbits(fh::fhash1d_su(c.x)), c.bits) << c.x;

  EXPECT_EQ(fbits(fh::fhash3d_su(0.0f, 0.0f, 0.0f)), 0x3D86594Bu);
  EXPECT_EQ(fbits(fh::fhash3d_su(1.0f, 2.0f, 3.0f)), 0x3F0DAB9Fu);
  EXPECT_EQ(fbits(fh::fhash3d_su(-1.5f, 2.25f, 1e6f)), 0x3D816F00u);
  EXPECT_EQ(fbits(fh::fhash4d_su(0.0f, 0.0f, 0.0f, 0.0f)), 0x3F758106u);
  EXPECT_EQ(fbits(fh::fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f)), 0x3F523A2Au);
  EXPECT_EQ(fbits(fh::fhash4d_su(-1.5f, 2.25f, 1e6f, -7.0f)), 0x3E8DB8BBu);
}

// The chain runs from the last coordinate to the first, each link adding
// (1000 h) h, rounded twice, to the next coordinate.
// The host's remainder of the product steps is libm's fmodf wherever they can
// reach: across [0, 2^28), densely around every multiple of the modulus.
TEST(FloatHash, BoundedRemainderIsFmodf) {
  auto expect_fmodf = [](float a) {
    ASSERT_EQ(fbits(fh::detail::fh_mod_bounded(a)), fbits(std::fmod(a, 10000.0f))) << std::hexfloat << a;
  };
  for (uint32_t b = 0; b < 0x4D800000u; b += 997) expect_fmodf(qelcu_test::bits<float>(b));
  for (float k = 0.0f; k * 10000.0f < 0x1p28f; k += 1.0f) {
    float up = k * 10000.0f, down = up;
    for (int i = 0; i < 4; ++i) {
      expect_fmodf(up);
      expect_fmodf(down);
      up = std::nextafter(up, qelcuda::finf);
      down = std::nextafter(down, 0.0f);
    }
  }
  for (float a : {0x1p28f, 3e38f}) expect_fmodf(a);
  EXPECT_TRUE(std::isnan(fh::detail::fh_mod_bounded(qelcuda::fnan)));
}

TEST(FloatHash, ChainsFromTheLastCoordinate) {
  auto link = [](float h, float coord) {
    volatile float kh = 1000.0f * h;  // volatile keeps this file's contraction out
    volatile float khh = kh * h;
    return fh::fhash1d_su(khh + coord);
  };
  const float xs[][4] = {{0.25f, -3.0f, 17.5f, 2e4f}, {1e-3f, 4096.0f, -0.0f, 9.0f}, {-8e5f, 0.75f, 6.0f, -1.0f}};
  for (const auto& p : xs) {
    EXPECT_EQ(fbits(fh::fhash3d_su(p[0], p[1], p[2])), fbits(link(link(fh::fhash1d_su(p[2]), p[1]), p[0])));
    EXPECT_EQ(fbits(fh::fhash4d_su(p[0], p[1], p[2], p[3])), fbits(link(fh::fhash3d_su(p[1], p[2], p[3]), p[0])));
  }
}

TEST(FloatHash, EvenAndSignedZeros) {
  EXPECT_EQ(fbits(fh::fhash1d_su(-0.0f)), fbits(fh::fhash1d_su(0.0f)));
  for (float x : finite_sample()) ASSERT_EQ(fbits(fh::fhash1d_su(-x)), fbits(fh::fhash1d_su(x))) << x;
  EXPECT_EQ(fbits(fh::fhash3d_su(-0.0f, -0.0f, -0.0f)), fbits(fh::fhash3d_su(0.0f, 0.0f, 0.0f)));
  EXPECT_EQ(fbits(fh::fhash4d_su(1.0f, -0.0f, 2.0f, -0.0f)), fbits(fh::fhash4d_su(1.0f, 0.0f, 2.0f, 0.0f)));
}

TEST(FloatHash, NonFiniteCoordinatesGiveNaN) {
  const float inf = qelcuda::finf, nan = qelcuda::fnan;
  for (float bad : {inf, -inf, nan, -nan}) {
    EXPECT_TRUE(std::isnan(fh::fhash1d_su(bad))) << bad;
    for (int at = 0; at < 4; ++at) {
      float c[4] = {1.0f, 2.0f, 3.0f, 4.0f};
      c[at] = bad;
      if (at < 3) {
        EXPECT_TRUE(std::isnan(fh::fhash3d_su(c[0], c[1], c[2]))) << bad << " at " << at;
      }
      EXPECT_TRUE(std::isnan(fh::fhash4d_su(c[0], c[1], c[2], c[3]))) << bad << " at " << at;
    }
  }
}

TEST(FloatHash, FiniteInputsStayInUnitInterval) {
  const std::vector<float> v = finite_sample();
  auto in_range = [](float h) { return h >= 0.0f && h < 1.0f; };
  for (size_t i = 0; i < v.size(); ++i) {
    const float a = v[i], b = v[(i * 7 + 1) % v.size()], c = v[(i * 13 + 5) % v.size()], d = v[(i * 31 + 2) % v.size()];
    ASSERT_TRUE(in_range(fh::fhash1d_su(a))) << a;
    ASSERT_TRUE(in_range(fh::fhash3d_su(a, b, c))) << a << " " << b << " " << c;
    ASSERT_TRUE(in_range(fh::fhash4d_su(a, b, c, d))) << a << " " << b << " " << c << " " << d;
  }
}

TEST(FloatHash, Repeatable) {
  const std::vector<float> v = finite_sample();
  for (size_t i = 0; i + 3 < v.size(); i += 97) {
    EXPECT_EQ(fbits(fh::fhash1d_su(v[i])), fbits(fh::fhash1d_su(v[i])));
    EXPECT_EQ(fbits(fh::fhash3d_su(v[i], v[i + 1], v[i + 2])), fbits(fh::fhash3d_su(v[i], v[i + 1], v[i + 2])));
    EXPECT_EQ(fbits(fh::fhash4d_su(v[i], v[i + 1], v[i + 2], v[i + 3])),
              fbits(fh::fhash4d_su(v[i], v[i + 1], v[i + 2], v[i + 3])));
  }
}
