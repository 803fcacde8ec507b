// Device/host parity: each family evaluates a table of inputs in a kernel and on
// the host. Integer and generator results agree bit for bit; results that go
// through the platform's math functions agree within a stated tolerance.
// Skips where no device exists.
#include "device_eval.h"
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcumath.h"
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

namespace {

// Relative closeness for results that pass through the platform's math
// functions or contracted multiply-adds; infinities and NaNs must match exactly.
template <class T>
bool close(T dev, T host, double rel) {
  if (std::isnan(host) || std::isnan(dev)) return std::isnan(host) && std::isnan(dev);
  if (std::isinf(host) || std::isinf(dev)) return dev == host;
  return std::fabs(static_cast<double>(dev) - host) <= rel * (1e-30 + std::fabs(static_cast<double>(host)));
}

struct int_pair {
  long a, b;
};

struct int_helpers {
  QELCU_HD int_pair operator()(const int_pair& p) const {
    const int a = static_cast<int>(p.a), b = static_cast<int>(p.b);
    int_pair r{};
    r.a = (b != 0 ? qelcuda::mod(a, b) : 0) * 1000003L + qelcuda::truediv(a, b);
    r.b = (p.b != 0 ? qelcuda::mod(p.a, p.b) : 0) ^ qelcuda::truediv(p.a, p.b);
    return r;
  }
};

struct real_pair {
  double a, b;
};

struct real_helpers {
  QELCU_HD real_pair operator()(const real_pair& p) const {
    real_pair r{};
    r.a = qelcuda::arg(p.a, p.b) + 10.0 * qelcuda::argf(static_cast<float>(p.a), static_cast<float>(p.b));
    r.b = qelcuda::mod(p.a, p.b) + qelcuda::min(p.a, p.b) - qelcuda::max(p.a, p.b);
    return r;
  }
};

std::vector<real_pair> real_table() {
  std::vector<real_pair> t;
  const double v[] = {0.0, -0.0, 1.0, -1.0, 3.5, -2.25, 1e-300, -1e-300, 1e10, qelcuda::nan, qelcuda::inf};
  for (double a : v)
    for (double b : v) t.push_back({a, b});
  return t;
}

template <class C>
struct complex_ops {
  using T = decltype(C().re);
  struct out {
    C v[8];
  };
  QELCU_HD out operator()(const C& z) const {
    namespace cmp = qelcuda::cmp;
    const C w(static_cast<T>(0.75), static_cast<T>(-1.5));
    out o{};
    o.v[0] = z * w;
    o.v[1] = z / w;
    o.v[2] = cmp::exp(z);
    o.v[3] = cmp::log(z);
    o.v[4] = cmp::sin(z) + cmp::cos(z);
    o.v[5] = cmp::tanh(z) + cmp::sinh(z) - cmp::cosh(z);
    o.v[6] = cmp::pow(z, w);
    o.v[7] = C(cmp::abs(z), cmp::arg(z));
    return o;
  }
};

template <class C>
void expect_complex_parity(double rel) {
  using T = decltype(C().re);
  std::vector<C> in;
  const T v[] = {0, 1, -1, static_cast<T>(0.5), static_cast<T>(-2.5), 3, static_cast<T>(1e-3)};
  for (T a : v)
    for (T b : v) in.push_back(C(a, b));
  const auto dev = qelcu_test::eval_on_device<typename complex_ops<C>::out>(complex_ops<C>{}, in);
  const auto host = qelcu_test::eval_on_host<typename complex_ops<C>::out>(complex_ops<C>{}, in);
  for (size_t i = 0; i < in.size(); ++i)
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(close(dev[i].v[k].re, host[i].v[k].re, rel) && close(dev[i].v[k].im, host[i].v[k].im, rel))
          << "z = (" << in[i].re << ", " << in[i].im << ") operation " << k << ": device (" << dev[i].v[k].re
          << ", " << dev[i].v[k].im << ") host (" << host[i].v[k].re << ", " << host[i].v[k].im << ")";
    }
}

}  // namespace

TEST_F(Parity, IntegerHelpersAgreeBitForBit) {
  std::vector<int_pair> in;
  const long v[] = {0, 1, -1, 7, -7, 2, -2, 3, -3, 1L << 40, -(1L << 40), 2147483647L, -2147483647L};
  for (long a : v)
    for (long b : v) in.push_back({a, b});
  const auto dev = qelcu_test::eval_on_device<int_pair>(int_helpers{}, in);
  const auto host = qelcu_test::eval_on_host<int_pair>(int_helpers{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(dev[i].a, host[i].a) << in[i].a << ", " << in[i].b;
    EXPECT_EQ(dev[i].b, host[i].b) << in[i].a << ", " << in[i].b;
  }
}

TEST_F(Parity, RealHelpersAgreeWithinMathAccuracy) {
  const auto in = real_table();
  const auto dev = qelcu_test::eval_on_device<real_pair>(real_helpers{}, in);
  const auto host = qelcu_test::eval_on_host<real_pair>(real_helpers{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_TRUE(close(dev[i].a, host[i].a, 1e-6)) << in[i].a << ", " << in[i].b;
    // fmod, min and max are exact everywhere.
    EXPECT_TRUE(close(dev[i].b, host[i].b, 0.0)) << in[i].a << ", " << in[i].b;
  }
}

TEST_F(Parity, ComplexArithmeticAndFunctionsAgree) {
  expect_complex_parity<qelcuda::cmp::cucomp128>(1e-12);
  expect_complex_parity<qelcuda::cmp::cucomp64>(1e-4);
}
