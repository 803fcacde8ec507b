// Splitmix, xoroshiro and the convenience layer.
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelcurandom_tests1.h"
#include "qelcuda/qelxoroshiro.h"
#include "testutil.h"

#include <cmath>
#include <vector>

namespace xr = qelcuda::random::xoroshiro;
namespace qr = qelcuda::random;
using qelcu_test::captured_stdout;

TEST(Splitmix, PublishedSequences) {
  uint32_t t32 = 0;
  EXPECT_EQ(xr::splitmix32_next(&t32), 0x64625032u);
  EXPECT_EQ(xr::splitmix32_next(&t32), 0xD9C0799Cu);
  EXPECT_EQ(xr::splitmix32_next(&t32), 0xAF362E10u);
  EXPECT_EQ(t32, 3u * 0x9E3779B9u);

  uint64_t t64 = 0;
  EXPECT_EQ(xr::splitmix64_nextint(&t64), 0xE220A8397B1DCDAFull);

  // A bare step is a nextint whose output is dropped.
  for (uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEFull}) {
    uint64_t a = seed, b = seed;
    xr::splitmix64_next(&a);
    const uint64_t va = xr::splitmix64_nextint(&a);
    xr::splitmix64_nextint(&b);
    EXPECT_EQ(va, xr::splitmix64_nextint(&b));
    EXPECT_EQ(a, b);
  }
}

TEST(Xoroshiro64, SeededStatesAndOutputs) {
  const xr::xs64ss_state s0(0u);
  EXPECT_EQ(s0.s[0], 0xD9C0799Cu);
  EXPECT_EQ(s0.s[1], 0xAF362E10u);
  const xr::xs64ss_state s1(1u);
  EXPECT_EQ(s1.s[0], 0x14E498F0u);
  EXPECT_EQ(s1.s[1], 0xD20EA1FDu);

  xr::xs64ss_state st(0u);
  for (uint32_t expected : {0xFEBA98C6u, 0x37DCE4CFu, 0x80225FD8u, 0x7EB80433u})
    EXPECT_EQ(xr::xs64ss_next(&st), expected);

  const xr::xs64ss_state words(7u, 9u);
  EXPECT_EQ(words.s[0], 7u);
  EXPECT_EQ(words.s[1], 9u);
}

TEST(Xoroshiro128, SeededStatesOutputsAndJump) {
  xr::xs128pp_state st(0ull);
  EXPECT_EQ(st.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(st.s[1], 0x06C45D188009454Full);
  for (uint64_t expected : {0x753CFB8321C2AB43ull, 0xF77373150CFDC669ull, 0x7BFB97AEDEC6F296ull})
    EXPECT_EQ(xr::xs128pp_next(&st), expected);

  xr::xs128pp_state j(0ull);
  xr::xs128pp_jump(&j);
  EXPECT_EQ(j.s[0], 0x5BBBA9B06BE9ADD1ull);
  EXPECT_EQ(j.s[1], 0xE3993CDC54F84288ull);

  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, 0), 0x8000000000000001ull);
  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, 24), 0x0000000001800000ull);
  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, 37), 0x0000003000000000ull);
  // Counts modulo 64: the width is no rotation, a negative count rotates right.
  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, 64), 0x8000000000000001ull);
  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, 64 + 24), 0x0000000001800000ull);
  EXPECT_EQ(xr::xs128pp_rotl(0x8000000000000001ull, -1), 0xC000000000000000ull);
}

TEST(Xoroshiro, ZeroStateIsAFixedPoint) {
  xr::xs64ss_state a;
  xr::xs128pp_state b;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(xr::xs64ss_next(&a), 0u);
    EXPECT_EQ(xr::xs128pp_next(&b), 0u);
  }
  xr::xs128pp_jump(&b);
  EXPECT_EQ(a.s[0] | a.s[1], 0u);
  EXPECT_EQ(b.s[0] | b.s[1], 0u);
}

TEST(Xoroshiro, CopiesContinueIndependently) {
  xr::xs64ss_state a(42u);
  xr::xs64ss_next(&a);
  xr::xs64ss_state b = a;
  const uint32_t first = xr::xs64ss_next(&a);
  EXPECT_EQ(xr::xs64ss_next(&b), first);
  EXPECT_NE(xr::xs64ss_next(&a), first);
}

TEST(Xoroshiro, GlobalStatesStartZeroAndAreSetBySeeding) {
  EXPECT_EQ(xr::xs64ss_globalstate.s[0] | xr::xs64ss_globalstate.s[1], 0u);
  EXPECT_EQ(xr::xs128pp_globalstate.s[0] | xr::xs128pp_globalstate.s[1], 0u);
  xr::xs64ss_seed(0u);
  xr::xs128pp_seed(0ull);
  EXPECT_EQ(xr::xs64ss_globalstate.s[0], 0xD9C0799Cu);
  EXPECT_EQ(xr::xs64ss_globalstate.s[1], 0xAF362E10u);
  EXPECT_EQ(xr::xs128pp_globalstate.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(xr::xs128pp_globalstate.s[1], 0x06C45D188009454Full);
  // The convenience layer's global is a different state.
  EXPECT_EQ(qr::global_rand_cpustate.s[0] | qr::global_rand_cpustate.s[1], 0u);
  xr::xs64ss_globalstate = xr::xs64ss_state();
  xr::xs128pp_globalstate = xr::xs128pp_state();
}

// Tests below use the convenience layer's global state; each starts from zero.
class Convenience : public testing::Test {
 protected:
  void SetUp() override { qr::global_rand_cpustate = xr::xs64ss_state(); }
  void TearDown() override { qr::global_rand_cpustate = xr::xs64ss_state(); }
};

TEST_F(Convenience, UnseededGlobalGivesZeros) {
  EXPECT_EQ(qr::randui32(nullptr), 0u);
  EXPECT_EQ(qr::randint(-4, 9, nullptr), -4);
  EXPECT_EQ(qelcu_test::fbits(qr::randf(nullptr)), 0u);
  EXPECT_EQ(qelcu_test::dbits(qr::rand(nullptr)), 0u);
  const float nf = qr::randnf(nullptr);
  const double nd = qr::randn(nullptr);
  EXPECT_TRUE(std::isinf(nf) && nf > 0);
  EXPECT_TRUE(std::isinf(nd) && nd > 0);
}

TEST_F(Convenience, SeededGlobalValues) {
  qr::rand_seed(0u);
  EXPECT_EQ(qr::global_rand_cpustate.s[0], 0xD9C0799Cu);
  EXPECT_EQ(qr::global_rand_cpustate.s[1], 0xAF362E10u);
  EXPECT_EQ(qr::randui32(nullptr), 0xFEBA98C6u);

  // randint draws from the seeded state, one output per call.
  struct case_t { int low, high, expected; };
  for (const case_t c : {case_t{0, 10, 5}, case_t{-3, 3, -2}, case_t{5, 2, 6}, case_t{7, 7, 7}}) {
    SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
    xr::xs64ss_state st(0u);
    EXPECT_EQ(qr::randint(c.low, c.high, &st), c.expected);
  }
}

TEST_F(Convenience, DrawsFollowTheirFormulas) {
  xr::xs64ss_state ref(123u), st(123u);
  for (int i = 0; i < 200; ++i) {
    const uint32_t u = xr::xs64ss_next(&ref);
    EXPECT_EQ(qelcu_test::fbits(qr::randf(&st)), qelcu_test::fbits(static_cast<float>(u) * 0x1p-32f));
    const uint32_t u2 = xr::xs64ss_next(&ref);
    EXPECT_EQ(qelcu_test::dbits(qr::rand(&st)), qelcu_test::dbits(static_cast<double>(u2) * 0x1p-32));
    const uint32_t a = xr::xs64ss_next(&ref), b = xr::xs64ss_next(&ref);
    const float ua = static_cast<float>(a) * 0x1p-32f, ub = static_cast<float>(b) * 0x1p-32f;
    EXPECT_EQ(qelcu_test::fbits(qr::randnf(&st)),
              qelcu_test::fbits(std::sqrt(-2.0f * std::log(ua)) * std::cos(0x1.921fb6p+2f * ub)));
    const uint32_t c = xr::xs64ss_next(&ref), d = xr::xs64ss_next(&ref);
    const double uc = c * 0x1p-32, ud = d * 0x1p-32;
    EXPECT_EQ(qelcu_test::dbits(qr::randn(&st)),
              qelcu_test::dbits(std::sqrt(-2.0 * std::log(uc)) * std::cos(0x1.921fb54442d19p+2 * ud)));
  }
  // randf reaches 1.0 where the output rounds up to 2^32.
  xr::xs64ss_state top(0xFFFFFFFFu, 0u);
  xr::xs64ss_state probe = top;
  const uint32_t u = xr::xs64ss_next(&probe);
  EXPECT_EQ(qr::randf(&top), static_cast<float>(u) * 0x1p-32f);
}

TEST_F(Convenience, RandintRangesAndSpans) {
  xr::xs64ss_state st(99u);
  for (int i = 0; i < 2000; ++i) {
    const int a = qr::randint(-5, 5, &st);
    EXPECT_GE(a, -5);
    EXPECT_LE(a, 4);
    const int wide = qr::randint(0, 1 << 30, &st);  // only 16 bits reach the result
    EXPECT_LT(wide, 65536);
    const int rev = qr::randint(10, 4, &st);  // high < low: [low, low + (low - high) - 1]
    EXPECT_GE(rev, 10);
    EXPECT_LE(rev, 15);
  }
  // Extreme spans wrap in unsigned arithmetic instead of overflowing.
  xr::xs64ss_state e(5u);
  const int r = qr::randint(2147483647, -2147483647 - 1, &e);
  EXPECT_GE(r, 2147483647 - 65535 - 65535);
}

TEST_F(Convenience, StepFunctionsAdvanceLikeADraw) {
  xr::xs64ss_state a(7u), b(7u), c(7u);
  qr::rand_next(&a);
  qr::randui32(&b);
  qr::rand_state_increment(0, &c);
  EXPECT_EQ(a.s[0], b.s[0]);
  EXPECT_EQ(a.s[1], b.s[1]);
  EXPECT_EQ(a.s[0], c.s[0]);
  EXPECT_EQ(a.s[1], c.s[1]);

  // The increment wraps the first word before the step.
  xr::xs64ss_state inc(0xFFFFFFFFu, 3u), manual(0x00000001u, 3u);
  qr::rand_state_increment(2, &inc);
  xr::xs64ss_next(&manual);
  EXPECT_EQ(inc.s[0], manual.s[0]);
  EXPECT_EQ(inc.s[1], manual.s[1]);
  xr::xs64ss_state neg(5u, 3u), manual2(2u, 3u);
  qr::rand_state_increment(-3, &neg);
  xr::xs64ss_next(&manual2);
  EXPECT_EQ(neg.s[0], manual2.s[0]);

  // Every draw consumes its documented number of outputs.
  struct use { int outputs; void (*draw)(xr::xs64ss_state*); };
  const use uses[] = {
      {1, [](xr::xs64ss_state* s) { qr::randint(0, 3, s); }},
      {1, [](xr::xs64ss_state* s) { qr::randf(s); }},
      {1, [](xr::xs64ss_state* s) { qr::rand(s); }},
      {2, [](xr::xs64ss_state* s) { qr::randnf(s); }},
      {2, [](xr::xs64ss_state* s) { qr::randn(s); }},
  };
  for (const use& u : uses) {
    xr::xs64ss_state x(31u), y(31u);
    u.draw(&x);
    for (int i = 0; i < u.outputs; ++i) xr::xs64ss_next(&y);
    EXPECT_EQ(x.s[0], y.s[0]);
    EXPECT_EQ(x.s[1], y.s[1]);
  }
}

TEST_F(Convenience, NullStateDrawsFromTheGlobal) {
  qr::rand_seed(11u);
  xr::xs64ss_state local(11u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(qr::randui32(nullptr), qr::randui32(&local));
  qr::rand_next(nullptr);
  qr::rand_next(&local);
  EXPECT_EQ(qr::global_rand_cpustate.s[0], local.s[0]);
  EXPECT_EQ(qr::global_rand_cpustate.s[1], local.s[1]);
}

TEST_F(Convenience, BasicTestPrintsItsLineAndSeedsZero) {
  qr::global_rand_cpustate = xr::xs64ss_state(5u, 5u);
  const std::string out = captured_stdout([] { qr::qelcurand_tests1(); });
  EXPECT_EQ(out, "Random number generator basic function test:\n");
  EXPECT_EQ(qr::global_rand_cpustate.s[0], 0xD9C0799Cu);
  EXPECT_EQ(qr::global_rand_cpustate.s[1], 0xAF362E10u);
}

// A first draw of exactly 0 makes the normal variates infinite.
TEST(ConvenienceEdge, ZeroFirstDrawGivesInfiniteNormal) {
  // xs64ss_next returns 0 exactly when s[0] == 0.
  xr::xs64ss_state a(0u, 12345u), b(0u, 12345u);
  EXPECT_TRUE(std::isinf(qr::randnf(&a)));
  EXPECT_TRUE(std::isinf(qr::randn(&b)));
}

// Generators in device code produce the host's outputs.
__global__ void generators_kf(uint64_t* out, int n) {
  xr::xs64ss_state a(0u);
  xr::xs128pp_state b(0ull);
  for (int i = 0; i < n; ++i) {
    out[2 * i] = xr::xs64ss_next(&a);
    out[2 * i + 1] = xr::xs128pp_next(&b);
  }
}

TEST(Generators, DeviceMatchesHost) {
  QELCU_NEEDS_DEVICE();
  const int n = 64;
  uint64_t* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * n * sizeof(uint64_t)), cudaSuccess);
  qelcuda::launch(generators_kf, 1, 1, d, n);
  std::vector<uint64_t> h(2 * n);
  ASSERT_EQ(cudaMemcpy(h.data(), d, h.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  xr::xs64ss_state a(0u);
  xr::xs128pp_state b(0ull);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(h[2 * i], xr::xs64ss_next(&a));
    EXPECT_EQ(h[2 * i + 1], xr::xs128pp_next(&b));
  }
}
