// Device/host parity: each family evaluates a table of inputs in a kernel and on
// the host. Integer and generator results agree bit for bit; results that go
// through the platform's math functions agree within a stated tolerance.
// Skips where no device exists.
#include "device_eval.h"
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelxoroshiro.h"
#include "testutil.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace xr = qelcuda::random::xoroshiro;
namespace qr = qelcuda::random;

namespace {

class Parity : public testing::Test {
 protected:
  void SetUp() override {
    if (!qelcu_test::have_device()) GTEST_SKIP() << "no device";
  }
};

std::vector<uint32_t> seeds32() {
  std::vector<uint32_t> s;
  for (uint32_t i = 0; i < 200; ++i) s.push_back(i * 2654435761u);
  s.push_back(0xFFFFFFFFu);
  return s;
}

struct bits_draws {
  uint64_t v[6];
};

struct generator_draws {
  QELCU_HD bits_draws operator()(const uint32_t& seed) const {
    bits_draws r{};
    uint32_t t = seed;
    r.v[0] = xr::splitmix32_next(&t);
    uint64_t t64 = seed;
    r.v[1] = xr::splitmix64_nextint(&t64);
    xr::xs64ss_state a(seed);
    r.v[2] = xr::xs64ss_next(&a);
    xr::xs128pp_state b(static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
    xr::xs128pp_jump(&b);
    r.v[3] = xr::xs128pp_next(&b);
    r.v[4] = static_cast<uint32_t>(qr::randint(-1000, 1000, &a));
    r.v[5] = qelcu_test::fbits(qr::randf(&a)) ^ (qelcu_test::dbits(qr::rand(&a)) << 32);
    return r;
  }
};

struct normal_draws {
  QELCU_HD double operator()(const uint32_t& seed) const {
    xr::xs64ss_state a(seed);
    return qr::randnf(&a) + 1e3 * qr::randn(&a);
  }
};

}  // namespace

TEST_F(Parity, GeneratorsAgreeBitForBit) {
  const auto in = seeds32();
  const auto dev = qelcu_test::eval_on_device<bits_draws>(generator_draws{}, in);
  const auto host = qelcu_test::eval_on_host<bits_draws>(generator_draws{}, in);
  for (size_t i = 0; i < in.size(); ++i)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(dev[i].v[k], host[i].v[k]) << "seed " << in[i] << " draw " << k;
}

TEST_F(Parity, NormalDrawsAgreeWithinMathAccuracy) {
  const auto in = seeds32();
  const auto dev = qelcu_test::eval_on_device<double>(normal_draws{}, in);
  const auto host = qelcu_test::eval_on_host<double>(normal_draws{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::isinf(host[i])) {
      EXPECT_EQ(dev[i], host[i]);
      continue;
    }
    EXPECT_NEAR(dev[i], host[i], 1e-4 * (1 + std::fabs(host[i]))) << "seed " << in[i];
  }
}
