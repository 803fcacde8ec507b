// The dpr32 and dpr64 linear congruential generators.
#include "qelcuda/qelcurandlcg.h"
#include "testutil.h"

#include <cmath>
#include <cstdint>

namespace lcg = qelcuda::random::lcg;
using qelcu_test::fbits;
using qelcu_test::dbits;

TEST(Lcg, Constants) {
  EXPECT_EQ(lcg::dpr32_mod, 536870912);
  EXPECT_EQ(lcg::dpr32_mult, 25137);
  EXPECT_EQ(lcg::random_dpr64_mod, 4294967295L);
  EXPECT_EQ(lcg::random_dpr64_mult, 1201633L);
}

TEST(Lcg, NextSeedValues) {
  const struct {
    int seed, next;
  } c32[] = {{1, 25138},           {-5, 536745228},        {536870911, 536845776}, {156125487, 0},
             {0, 1},               {INT32_MAX, 536845776}, {INT32_MIN, 1},         {312250974, 536870911}};
  for (const auto& c : c32) {
    int s = c.seed;
    lcg::dpr32_nextseed(&s);
    EXPECT_EQ(s, c.next) << "dpr32 seed " << c.seed;
  }
  const struct {
    long seed, next;
  } c64[] = {{0, 1}, {4294967294L, 4293765663L}, {-7, 4286555865L}, {1, 1201634}};
  for (const auto& c : c64) {
    long s = c.seed;
    lcg::dpr64_nextseed(&s);
    EXPECT_EQ(s, c.next) << "dpr64 seed " << c.seed;
  }
  lcg::dpr32_nextseed(nullptr);
  lcg::dpr64_nextseed(nullptr);
}

// Each draw steps the caller's seed (randnf twice) and scales the stepped seed.
TEST(Lcg, DrawsStepAndScale) {
  for (int seed : {1, -5, 15, 536870911, 123456789}) {
    int once = seed, twice = seed;
    lcg::dpr32_nextseed(&once);
    lcg::dpr32_nextseed(&twice);
    lcg::dpr32_nextseed(&twice);
    int s = seed;
    EXPECT_EQ(fbits(lcg::dpr32_randf(&s)), fbits(static_cast<float>(once) * 0x1p-29f));
    EXPECT_EQ(s, once);
    s = seed;
    lcg::dpr32_randnf(&s);
    EXPECT_EQ(s, twice);
  }
  for (long seed : {0L, 1L, 4294967294L, -7L}) {
    long once = seed;
    lcg::dpr64_nextseed(&once);
    long s = seed;
    EXPECT_EQ(dbits(lcg::dpr64_randd(&s)), dbits(static_cast<double>(once) / 4294967294.0));
    EXPECT_EQ(s, once);
    s = seed;
    EXPECT_EQ(fbits(lcg::dpr64_randf(&s)), fbits(static_cast<float>(once) * 0x1p-32f));
    EXPECT_EQ(s, once);
  }
}

TEST(Lcg, RangeEnds) {
  // 156125487 steps to 0: the uniform draw is 0 and the normal one infinite.
  int s = 156125487;
  EXPECT_EQ(fbits(lcg::dpr32_randf(&s)), fbits(0.0f));
  s = 156125487;
  EXPECT_TRUE(std::isinf(lcg::dpr32_randnf(&s)));
  // Only the 16 largest stepped seeds round up to 1.
  s = 506649631;  // steps to 2^29 - 16
  EXPECT_EQ(lcg::dpr32_randf(&s), 1.0f);
  s = 125904206;  // steps to 2^29 - 17
  EXPECT_LT(lcg::dpr32_randf(&s), 1.0f);
  long l = 2600589181L;  // steps to 2^32 - 2, the largest seed
  lcg::dpr64_nextseed(&l);
  ASSERT_EQ(l, 4294967294L) << "test premise";
  l = 2600589181L;
  EXPECT_EQ(lcg::dpr64_randd(&l), 1.0);
}

TEST(Lcg, NullSeedDrawsAreFixed) {
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(fbits(lcg::dpr32_randf(nullptr)), fbits(25138.0f * 0x1p-29f));
    EXPECT_EQ(dbits(lcg::dpr64_randd(nullptr)), dbits(1.0 / 4294967294.0));
    EXPECT_EQ(fbits(lcg::dpr64_randf(nullptr)), fbits(0x1p-32f));
  }
  int one = 1;
  const float n1 = lcg::dpr32_randnf(&one);
  EXPECT_EQ(fbits(lcg::dpr32_randnf(nullptr)), fbits(n1));
  EXPECT_EQ(fbits(lcg::dpr32_randnf(nullptr)), fbits(n1));
}

// Box-Muller's cosine branch with the first draw under the logarithm, against
// a double-precision evaluation of the same two uniforms.
TEST(Lcg, NormalDrawIsBoxMullerCosine) {
  for (int seed : {1, 15, 99991, 400000000}) {
    int t = seed;
    const double u1 = lcg::dpr32_randf(&t);
    const double u2 = lcg::dpr32_randf(&t);
    const double expected = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    int s = seed;
    EXPECT_NEAR(lcg::dpr32_randnf(&s), expected, 1e-5 * (1.0 + std::fabs(expected))) << "seed " << seed;
  }
}
