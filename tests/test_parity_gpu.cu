// Device/host parity: each family evaluates a table of inputs in a kernel and on
// the host. Arithmetic is one IEEE rounding per operation on both sides, so
// every result made of it agrees bit for bit, exact decisions included;
// results that pass through a device math function agree within that
// function's documented ulps, carried through the arithmetic after it.
// Skips where no device exists.
#include "device_eval.h"
#include "device_math.h"
#include "dops_reference.h"
#include "qelcuda/cuvec2.h"
#include "qelcuda/cuvec2f.h"
#include "qelcuda/cuvec2i.h"
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec3f.h"
#include "qelcuda/cuvec3i.h"
#include "qelcuda/cuvec4.h"
#include "qelcuda/cuvec4f.h"
#include "qelcuda/cuvec4i.h"
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcumath.h"
#include "qelcuda/qelcurandlcg.h"
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelxoroshiro.h"
#include "testutil.h"

#include <climits>
#include <limits>
#include <type_traits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace xr = qelcuda::random::xoroshiro;
namespace qr = qelcuda::random;

namespace {

class Parity : public testing::Test {
 protected:
  void SetUp() override {
    QELCU_NEEDS_DEVICE();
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
    const uint32_t f = qelcu_test::fbits(qr::randf(&a));
    r.v[5] = f ^ (qelcu_test::dbits(qr::rand(&a)) << 32);
    return r;
  }
};

struct normal_pair {
  float f;
  double d;
};

// Two states, so that each draw's stream is fixed whatever the order.
struct normal_draws {
  QELCU_HD normal_pair operator()(const uint32_t& seed) const {
    xr::xs64ss_state a(seed), b(seed ^ 0x5bd1e995u);
    return {qr::randnf(&a), qr::randn(&b)};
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

TEST_F(Parity, NormalDrawsAgreeWithinTheMathFunctionsUlps) {
  using qelcu_test::normal_draw_ulps;
  using qelcu_test::within_ulps;
  const auto in = seeds32();
  const auto dev = qelcu_test::eval_on_device<normal_pair>(normal_draws{}, in);
  const auto host = qelcu_test::eval_on_host<normal_pair>(normal_draws{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    xr::xs64ss_state a(in[i]);
    const float u1 = qr::randf(&a), u2 = qr::randf(&a);
    const double bound = qelcu_test::normal_draw_bound(host[i].f, u1, u2);
    if (bound >= 0) {
      EXPECT_TRUE(qelcu_test::within(dev[i].f, host[i].f, bound)) << "randnf, seed " << in[i];
    }
    EXPECT_TRUE(within_ulps(dev[i].d, host[i].d, normal_draw_ulps<double>())) << "randn, seed " << in[i];
  }
}

// ---- scalar helpers ------------------------------------------------------------
namespace {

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

struct real_in {
  double a, b, c;
};

struct real_out {
  double mod, min, max, arg, argf, az, el;
  float modf, azf, elf;
};

struct real_helpers {
  QELCU_HD real_out operator()(const real_in& p) const {
    const float fa = static_cast<float>(p.a), fb = static_cast<float>(p.b), fc = static_cast<float>(p.c);
    real_out r{};
    r.mod = qelcuda::mod(p.a, p.b);
    r.modf = qelcuda::mod(fa, fb);
    r.min = qelcuda::min(p.a, p.b);
    r.max = qelcuda::max(p.a, p.b);
    r.arg = qelcuda::arg(p.a, p.b);
    r.argf = qelcuda::argf(fa, fb);
    qelcuda::get_azel(p.a, p.b, p.c, &r.az, &r.el);
    qelcuda::get_azelf(fa, fb, fc, r.azf, r.elf);
    return r;
  }
};

std::vector<real_in> real_table() {
  std::vector<real_in> t;
  const double v[] = {0.0, -0.0, 1.0, -1.0, 3.5, -2.25, 0.1, 1e-300, -1e-300, 1e10, qelcuda::nan, qelcuda::inf};
  for (double a : v)
    for (double b : v) t.push_back({a, b, a - 0.5 * b});
  return t;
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

// fmod, min and max are exact on both sides. An angle is atan2 (or atan)
// moved by an exactly rounded 2pi: its ulps at the scale of 2pi, one more for
// the shift's rounding (and, in single precision, the narrowing).
TEST_F(Parity, RealHelpersAgree) {
  using qelcu_test::same_bits;
  using qelcu_test::within_ulps;
  const auto dd = qelcu_test::device_host_ulps<double>(), fd = qelcu_test::device_host_ulps<float>();
  const double two_pi = 2 * qelcuda::pi;
  const auto in = real_table();
  const auto dev = qelcu_test::eval_on_device<real_out>(real_helpers{}, in);
  const auto host = qelcu_test::eval_on_host<real_out>(real_helpers{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "(" << in[i].a << ", " << in[i].b << ", " << in[i].c << ")");
    const real_out &d = dev[i], &h = host[i];
    EXPECT_TRUE(same_bits(d.mod, h.mod) && same_bits(d.modf, h.modf) && same_bits(d.min, h.min) &&
                same_bits(d.max, h.max));
    EXPECT_TRUE(within_ulps(d.arg, h.arg, dd.atan2 + 1, two_pi)) << "arg";
    EXPECT_TRUE(within_ulps<float>(d.argf, h.argf, fd.atan2 + 1, two_pi)) << "argf";
    EXPECT_TRUE(within_ulps(d.az, h.az, dd.atan2 + 1, two_pi)) << "get_azel azimuth";
    EXPECT_TRUE(within_ulps(d.el, h.el, dd.atan)) << "get_azel elevation";
    EXPECT_TRUE(within_ulps(d.azf, h.azf, fd.atan2 + 1, two_pi)) << "get_azelf azimuth";
    EXPECT_TRUE(within_ulps(d.elf, h.elf, fd.atan)) << "get_azelf elevation";
  }
}

// ---- complex numbers -------------------------------------------------------------
namespace {

template <class C>
struct complex_out {
  C mul, div, rdiv, norm2, csgn, conj, exp, log, sin, cos, tan, sinh, cosh, tanh, pow;
  decltype(C().re) abs, arg;
};

template <class C>
struct complex_ops {
  using T = decltype(C().re);
  QELCU_HD complex_out<C> operator()(const C& z) const {
    namespace cmp = qelcuda::cmp;
    const C w(static_cast<T>(0.75), static_cast<T>(-1.5));
    complex_out<C> o{};
    o.mul = z * w;
    o.div = z / w;
    o.rdiv = static_cast<T>(0.3) / z;
    o.norm2 = z * z.conj();
    o.csgn = cmp::csgn(z);
    o.conj = cmp::conj(z);
    o.abs = cmp::abs(z);
    o.arg = cmp::arg(z);
    o.exp = cmp::exp(z);
    o.log = cmp::log(z);
    o.sin = cmp::sin(z);
    o.cos = cmp::cos(z);
    o.tan = cmp::tan(z);
    o.sinh = cmp::sinh(z);
    o.cosh = cmp::cosh(z);
    o.tanh = cmp::tanh(z);
    o.pow = cmp::pow(z, w);
    return o;
  }
};

template <class C, class T>
testing::AssertionResult same_parts(const C& d, const C& h) {
  if (qelcu_test::same_bits(d.re, h.re) && qelcu_test::same_bits(d.im, h.im)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "device (" << d.re << ", " << d.im << ") host (" << h.re << ", " << h.im << ")";
}

// Both parts within `bound` (absolute), or each within `ulps` of itself.
template <class C>
testing::AssertionResult parts_within(const C& d, const C& h, double bound) {
  const auto re = qelcu_test::within(d.re, h.re, bound), im = qelcu_test::within(d.im, h.im, bound);
  if (re && im) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (re ? "" : re.message()) << " " << (im ? "" : im.message());
}
template <class C>
testing::AssertionResult parts_within_ulps(const C& d, const C& h, double ulps) {
  const auto re = qelcu_test::within_ulps(d.re, h.re, ulps), im = qelcu_test::within_ulps(d.im, h.im, ulps);
  if (re && im) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (re ? "" : re.message()) << " " << (im ? "" : im.message());
}

// The bounds follow the formulas. exp: e^x (cos y, sin y), each part within
// the exponential's and the cosine's (sine's) ulps plus the product's
// rounding. sin, cos, sinh, cosh: (e2 -+ e1) scaled by a power of two, the
// exponentials' errors at the scale of |e1| + |e2| <= 2 e^(|x| + |y|), plus
// the difference's rounding. tan, tanh: N / D perturbs by (dN - q dD) / D,
// plus the quotient's own roundings (about five ulps of |N| / |D| a side).
// pow: exp(L w) with L = log z; the error of L w (L's, times |w|, and the
// product's roundings), times |pow|, plus the exponential's.
template <class C>
void expect_complex_parity(const char* type) {
  using T = decltype(C().re);
  SCOPED_TRACE(type);
  const auto u = qelcu_test::device_host_ulps<T>();
  const double eps = std::numeric_limits<T>::epsilon(), two_pi = 2 * qelcuda::pi;
  // Under fast math the float sine and cosine err absolutely (every input's
  // imaginary part lies in [-pi, pi]) and so does the logarithm in [0.5, 2]:
  // in ulps of 1, and the exponential's and the cosine's parts checked absolutely.
  const bool fast = qelcu_test::device_fast_math && sizeof(T) == 4;
  const double fast_ulps = fast ? qelcu_test::fast_abs / eps : 0;
  const double e_ulps = u.exp + u.sincos + fast_ulps + 1;
  std::vector<C> in;
  const T v[] = {0, 1, -1, static_cast<T>(0.5), static_cast<T>(-2.5), 3, static_cast<T>(1e-3), static_cast<T>(0.1)};
  for (T a : v)
    for (T b : v) in.push_back(C(a, b));
  const auto dev = qelcu_test::eval_on_device<complex_out<C>>(complex_ops<C>{}, in);
  const auto host = qelcu_test::eval_on_host<complex_out<C>>(complex_ops<C>{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    const C z = in[i];
    SCOPED_TRACE(testing::Message() << "z = (" << z.re << ", " << z.im << ")");
    const complex_out<C> &d = dev[i], &h = host[i];
    // Arithmetic and the correctly rounded square root.
    for (const auto m : {&complex_out<C>::mul, &complex_out<C>::div, &complex_out<C>::rdiv, &complex_out<C>::norm2,
                         &complex_out<C>::csgn, &complex_out<C>::conj})
      EXPECT_TRUE((same_parts<C, T>(d.*m, h.*m)));
    EXPECT_TRUE(qelcu_test::same_bits(d.abs, h.abs));

    EXPECT_TRUE(qelcu_test::within_ulps(d.arg, h.arg, u.atan2 + 1, two_pi)) << "arg";
    if (fast) {
      EXPECT_TRUE(parts_within(d.exp, h.exp, e_ulps * eps * std::exp(static_cast<double>(z.re)))) << "exp";
    } else {
      EXPECT_TRUE(parts_within_ulps(d.exp, h.exp, e_ulps)) << "exp";
    }
    const double log_abs = fast ? qelcu_test::fast_abs : 0;
    EXPECT_TRUE(qelcu_test::within(d.log.re, h.log.re, log_abs + u.log * eps * std::fabs(h.log.re))) << "log";
    EXPECT_TRUE(qelcu_test::within_ulps(d.log.im, h.log.im, u.atan2 + 1, two_pi)) << "log";
    const double s = 2 * std::exp(std::fabs(static_cast<double>(z.re)) + std::fabs(static_cast<double>(z.im)));
    const double trig = (e_ulps + 1) * eps * s;
    EXPECT_TRUE(parts_within(d.sin, h.sin, trig)) << "sin";
    EXPECT_TRUE(parts_within(d.cos, h.cos, trig)) << "cos";
    EXPECT_TRUE(parts_within(d.sinh, h.sinh, trig)) << "sinh";
    EXPECT_TRUE(parts_within(d.cosh, h.cosh, trig)) << "cosh";
    const auto quotient = [&](const C& n, const C& den, const C& q) {
      const double an = qelcuda::cmp::abs(n), ad = qelcuda::cmp::abs(den), aq = qelcuda::cmp::abs(q);
      return (2 * trig * (1 + aq) + 12 * eps * an) / ad;
    };
    EXPECT_TRUE(parts_within(d.tan, h.tan, quotient(h.sin, h.cos, h.tan))) << "tan";
    EXPECT_TRUE(parts_within(d.tanh, h.tanh, quotient(h.sinh, h.cosh, h.tanh))) << "tanh";
    const C w(static_cast<T>(0.75), static_cast<T>(-1.5));
    const double aw = qelcuda::cmp::abs(w), al = qelcuda::cmp::abs(h.log);
    const double dl = u.log * std::fabs(static_cast<double>(h.log.re)) + fast_ulps + (u.atan2 + 1) * two_pi + 4 * al;
    // Fast math: the sine and cosine of the exponent's imaginary part have no documented error beyond pi.
    const bool pow_bounded = !fast || std::fabs(static_cast<double>((h.log * w).im)) <= qelcu_test::fast_trig_range;
    if (!(qelcuda::cmp::abs(z) > 0)) {
      EXPECT_TRUE((same_parts<C, T>(d.pow, h.pow))) << "pow of 0";
    } else if (pow_bounded) {
      EXPECT_TRUE(parts_within(d.pow, h.pow, 2 * qelcuda::cmp::abs(h.pow) * eps * (aw * dl + e_ulps))) << "pow";
    }
  }
}

}  // namespace

TEST_F(Parity, ComplexArithmeticAndFunctionsAgree) {
  expect_complex_parity<qelcuda::cmp::cucomp128>("cucomp128");
  expect_complex_parity<qelcuda::cmp::cucomp64>("cucomp64");
}

// ---- linear congruential generators -----------------------------------------
namespace {

namespace lcg = qelcuda::random::lcg;

struct lcg_seeds {
  int s32;
  long s64;
};

struct lcg_draws {
  long v[9];         // seeds and uniform draws' bits: equal on both sides
  float normal[2];   // through logf, cosf and sqrtf: a seed's, and the null seed's
};

struct lcg_ops {
  QELCU_HD lcg_draws operator()(const lcg_seeds& in) const {
    lcg_draws r{};
    int a = in.s32, b = in.s32, c = in.s32;
    lcg::dpr32_nextseed(&a);
    r.v[0] = a;
    r.v[1] = qelcu_test::fbits(lcg::dpr32_randf(&b));
    r.v[1] |= static_cast<long>(qelcu_test::fbits(lcg::dpr32_randf(&b))) << 32;
    r.v[2] = b;
    r.normal[0] = lcg::dpr32_randnf(&c);
    r.v[3] = c;
    long d = in.s64, e = in.s64;
    lcg::dpr64_nextseed(&d);
    r.v[4] = d;
    r.v[5] = static_cast<long>(qelcu_test::dbits(lcg::dpr64_randd(&e)));
    r.v[6] = qelcu_test::fbits(lcg::dpr64_randf(&e));
    r.v[7] = e;
    // The fixed draws of a null seed.
    r.v[8] = qelcu_test::fbits(lcg::dpr32_randf(nullptr));
    r.v[8] ^= static_cast<long>(qelcu_test::dbits(lcg::dpr64_randd(nullptr)));
    r.v[8] ^= static_cast<long>(qelcu_test::fbits(lcg::dpr64_randf(nullptr))) << 31;
    r.normal[1] = lcg::dpr32_randnf(nullptr);
    return r;
  }
};

}  // namespace

TEST_F(Parity, LcgDrawsAgree) {
  // Negative seeds, both moduli's edges, the dpr32 seed whose step is 0 (an
  // infinite normal draw) and the extremes of both seed types.
  std::vector<lcg_seeds> in = {{0, 0},
                               {1, 1},
                               {-5, -7},
                               {156125487, 4294967294L},
                               {536870911, 4294967295L},
                               {536870912, -4294967295L},
                               {INT_MAX, LONG_MAX},
                               {INT_MIN, LONG_MIN}};
  for (uint32_t s : seeds32()) in.push_back({static_cast<int>(s), static_cast<long>(s) * -40503L});
  const auto dev = qelcu_test::eval_on_device<lcg_draws>(lcg_ops{}, in);
  const auto host = qelcu_test::eval_on_host<lcg_draws>(lcg_ops{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    for (int k = 0; k < 9; ++k) EXPECT_EQ(dev[i].v[k], host[i].v[k]) << in[i].s32 << ", " << in[i].s64 << " draw " << k;
    for (int k = 0; k < 2; ++k) {
      int t = k == 0 ? in[i].s32 : 1;  // a null seed starts from 1
      const float u1 = lcg::dpr32_randf(&t), u2 = lcg::dpr32_randf(&t);
      const double bound = qelcu_test::normal_draw_bound(host[i].normal[k], u1, u2);
      if (bound >= 0) {
        EXPECT_TRUE(qelcu_test::within(dev[i].normal[k], host[i].normal[k], bound))
            << "seed " << in[i].s32 << " normal draw " << k;
      }
    }
  }
}

// ---- vectors and matrices ----------------------------------------------------
namespace {

// Two sources of elements, a shift of the matrix diagonal, a scalar and an angle.
struct vm_row {
  double a[16], b[16], diag, s, angle;
};

template <int Cap>
struct slots {
  double v[Cap];
  double bound[Cap];
  int n;
  QELCU_HD void put(double x, double b = 0) {
    if (n < Cap) v[n] = x, bound[n] = b;
    ++n;
  }
  template <class V>
  QELCU_HD void vec(const V& x, double b = 0) {
    for (int k = 0; k < V::dim; ++k) put(x[k], b);
  }
  template <class M>
  QELCU_HD void mat(const M& x, double b = 0) {
    for (int k = 0; k < M::dim * M::dim; ++k) put(x.m[k], b);
  }
};

// exact: arithmetic and correctly rounded square roots, bit for bit.
// math: through the single-precision sine and cosine, each with its bound.
struct vm_results {
  slots<192> exact;
  slots<16> math;
};

template <class V>
QELCU_HD V vec_from(const double* p) {
  V v;
  for (int k = 0; k < V::dim; ++k) v[k] = static_cast<typename V::scalar>(p[k]);
  return v;
}

template <class M>
QELCU_HD M mat_from(const double* p, double diag = 0) {
  typename M::scalar e[M::dim * M::dim];
  for (int k = 0; k < M::dim * M::dim; ++k)
    e[k] = static_cast<typename M::scalar>(k % (M::dim + 1) == 0 ? p[k] + diag : p[k]);
  return M(e);
}

// Rotations differ by the sine's and cosine's ulps (float, whatever the
// type) in each of s and c, which enter every element with a weight of at
// most 1; the float types add up to three roundings of elements below 3 on
// each side. R * w weighs each element by |w_k|.
template <class T>
QELCU_HD double rotation_bound(double weight) {
  // Device sinf/cosf 2 ulps (under fast math 2^-21.41 absolute), the host's 1, for s and for c.
  const double sc = 2 * ((qelcu_test::device_fast_math ? qelcu_test::fast_abs * 0x1p23 : 2) + 1);
  const double own = sizeof(T) == 4 ? 2 * 3 * 3 : 0;
  return (sc + own) * 0x1p-23 * weight;
}

template <class V, class M>
struct vecmat_ops {
  QELCU_HD vm_results operator()(const vm_row& in) const {
    namespace d = qelcuda::detail;
    using T = typename V::scalar;
    constexpr int N = V::dim;
    const V v = vec_from<V>(in.b), w = vec_from<V>(in.b + N);
    M a = mat_from<M>(in.a, in.diag);
    const M b = mat_from<M>(in.b);
    const T s = static_cast<T>(in.s);
    double wsum = 0;
    for (int k = 0; k < N; ++k) wsum += w[k] < 0 ? -w[k] : w[k];
    vm_results r{};
    r.exact.vec(v + w), r.exact.vec(v - w), r.exact.vec(v * w), r.exact.vec(v / w);
    r.exact.vec(v * s), r.exact.vec(s / v), r.exact.vec(-v);
    r.exact.mat(a + b), r.exact.mat(a - b), r.exact.mat(a * s), r.exact.mat(a / s);
    r.exact.mat(a.transpose()), r.exact.mat(-a);
    r.exact.put(d::dot(v, w));
    r.exact.mat(a * b), r.exact.vec(a * v), r.exact.vec(v * a);
    r.exact.put(a.det()), r.exact.mat(a.inverse());
    r.exact.put(d::norm(v)), r.exact.vec(d::normalize(v)), r.exact.vec(d::proj(w, v));
    if constexpr (N == 2) {
      r.exact.put(d::cross2(v, w));
      const M rot = d::rotation_2d<M>(static_cast<T>(in.angle));
      r.math.mat(rot, rotation_bound<T>(1)), r.math.vec(rot * w, rotation_bound<T>(wsum));
    } else if constexpr (N == 3) {
      r.exact.vec(d::cross3(v, w));
      r.exact.mat(qelcuda::hodge_dual(v)), r.exact.vec(qelcuda::hodge_dual(a));
      const M rot = qelcuda::rotmat_from_axisangle(v, static_cast<T>(in.angle));
      r.math.mat(rot, rotation_bound<T>(1)), r.math.vec(rot * w, rotation_bound<T>(wsum));
    }
    return r;
  }
};

template <class V>
struct intvec_ops {
  QELCU_HD vm_results operator()(const vm_row& in) const {
    constexpr int N = V::dim;
    V v, w;
    for (int k = 0; k < N; ++k) {
      v[k] = static_cast<int>(in.b[k] * 1000);
      const int q = static_cast<int>(in.b[k + N] * 100);
      w[k] = q != 0 ? q : 7;  // no zero divisors
    }
    const int s = static_cast<int>(in.s) != 0 ? static_cast<int>(in.s) : -3;
    vm_results r{};
    r.exact.vec(v + w), r.exact.vec(v - w), r.exact.vec(v * w), r.exact.vec(v / w);
    r.exact.vec(v * s), r.exact.vec(v / s), r.exact.vec(s / w), r.exact.vec(-v);
    return r;
  }
};

std::vector<vm_row> vm_table() {
  std::vector<vm_row> t;
  xr::xs64ss_state st(2024);
  // General rows: off-diagonal elements in [-0.5, 0.5] and a diagonal in [2, 3].
  for (int r = 0; r < 12; ++r) {
    vm_row row{};
    for (int k = 0; k < 16; ++k) {
      row.a[k] = qr::rand(&st) - 0.5;
      row.b[k] = 2 * qr::rand(&st) - 1;
    }
    row.diag = 2.5;
    row.s = 4 * qr::rand(&st) - 2;
    // Within [-pi, pi] under fast math, where the device's sine and cosine have a documented error.
    row.angle = qelcu_test::device_fast_math ? 6 * qr::rand(&st) - 3 : 8 * qr::rand(&st) - 4;
    t.push_back(row);
  }
  // Small integers: singular and regular matrices, zero components (a zero axis).
  for (int r = 0; r < 6; ++r) {
    vm_row row{};
    for (int k = 0; k < 16; ++k) {
      row.a[k] = r == 0 ? 1 : ((k * 5 + r * 3) % 7) - 3;
      row.b[k] = r == 1 && k < 8 ? 0 : ((k * 3 + r) % 5) - 2;
    }
    row.s = r % 2 ? -3 : 2;
    row.angle = 0.5 * r;
    t.push_back(row);
  }
  return t;
}

template <class Op>
void expect_vecmat_parity(const char* type) {
  const auto in = vm_table();
  const auto dev = qelcu_test::eval_on_device<vm_results>(Op{}, in);
  const auto host = qelcu_test::eval_on_host<vm_results>(Op{}, in);
  SCOPED_TRACE(type);
  for (size_t i = 0; i < in.size(); ++i) {
    const vm_results &d = dev[i], &h = host[i];
    ASSERT_LE(h.exact.n, 192);
    ASSERT_LE(h.math.n, 16);
    ASSERT_EQ(d.exact.n, h.exact.n);
    ASSERT_EQ(d.math.n, h.math.n);
    for (int k = 0; k < h.exact.n; ++k)
      EXPECT_TRUE(qelcu_test::same_bits(d.exact.v[k], h.exact.v[k]))
          << "row " << i << " result " << k << ": device " << d.exact.v[k] << " host " << h.exact.v[k];
    for (int k = 0; k < h.math.n; ++k)
      EXPECT_TRUE(qelcu_test::within(d.math.v[k], h.math.v[k], h.math.bound[k])) << "row " << i << " rotation " << k;
  }
}

}  // namespace

TEST_F(Parity, VectorsAndMatricesAgree) {
  using namespace qelcuda;
  expect_vecmat_parity<vecmat_ops<cuvec2, cumat2>>("cuvec2");
  expect_vecmat_parity<vecmat_ops<cuvec3, cumat3>>("cuvec3");
  expect_vecmat_parity<vecmat_ops<cuvec4, cumat4>>("cuvec4");
  expect_vecmat_parity<vecmat_ops<cuvec2f, cumat2f>>("cuvec2f");
  expect_vecmat_parity<vecmat_ops<cuvec3f, cumat3f>>("cuvec3f");
  expect_vecmat_parity<vecmat_ops<cuvec4f, cumat4f>>("cuvec4f");
  expect_vecmat_parity<intvec_ops<cuvec2i>>("cuvec2i");
  expect_vecmat_parity<intvec_ops<cuvec3i>>("cuvec3i");
  expect_vecmat_parity<intvec_ops<cuvec4i>>("cuvec4i");
}

// ---- exact decisions -----------------------------------------------------------
// Where a fused product would leave a rounding residue in place of a zero, or
// move a determinant across the 4x4 threshold. Rows of tenths with rows 0
// and 1 of every matrix size equal (elements 2k and 2k+1 equal, and 2 to 5),
// so that the 2x2 and 4x4 determinants are exact zeros, the 3x3 one often;
// vectors v, 2v and -v/2; z = (p, q) and its conjugate. Then 4x4 diagonals
// whose determinant lies at 1e-7 or one rounding either side.
namespace {

struct decision_in {
  double a[16];
};

template <class T>
struct decisions {
  T det2, inv2[4], det3, inv3[9], det4, inv4[16];
  T cross[6], norm2[4];
};

template <class T>
struct decision_ops {
  using V3 = typename std::conditional<sizeof(T) == 8, qelcuda::cuvec3, qelcuda::cuvec3f>::type;
  using M2 = typename std::conditional<sizeof(T) == 8, qelcuda::cumat2, qelcuda::cumat2f>::type;
  using M3 = typename std::conditional<sizeof(T) == 8, qelcuda::cumat3, qelcuda::cumat3f>::type;
  using M4 = typename std::conditional<sizeof(T) == 8, qelcuda::cumat4, qelcuda::cumat4f>::type;
  using C = qelcuda::cmp::basic_cucomp<T>;
  QELCU_HD decisions<T> operator()(const decision_in& in) const {
    T e[16];
    for (int k = 0; k < 16; ++k) e[k] = static_cast<T>(in.a[k]);
    M2 m2(e);
    M3 m3(e);
    M4 m4(e);
    decisions<T> r{};
    r.det2 = m2.det(), r.det3 = m3.det(), r.det4 = m4.det();
    const M2 i2 = m2.inverse();
    const M3 i3 = m3.inverse();
    const M4 i4 = m4.inverse();
    for (int k = 0; k < 4; ++k) r.inv2[k] = i2.m[k];
    for (int k = 0; k < 9; ++k) r.inv3[k] = i3.m[k];
    for (int k = 0; k < 16; ++k) r.inv4[k] = i4.m[k];
    const V3 v(e[0], e[2], e[6]);
    const V3 c1 = qelcuda::detail::normalize(qelcuda::detail::cross3(v, v * T(2)));
    const V3 c2 = qelcuda::detail::normalize(qelcuda::detail::cross3(v * T(-0.5), v));
    for (int k = 0; k < 3; ++k) r.cross[k] = c1[k], r.cross[3 + k] = c2[k];
    const C z(e[0], e[2]), zz = z * z.conj(), zq = z.conj() * z;
    r.norm2[0] = zz.re, r.norm2[1] = zz.im, r.norm2[2] = zq.re, r.norm2[3] = zq.im;
    return r;
  }
};

std::vector<decision_in> decision_table() {
  const double t[] = {0.1, 0.2, 0.3, 0.7, 1.1, 1.3, 2.9};
  std::vector<decision_in> rows;
  for (int i = 0; i < 49; ++i) {
    const double p = t[i % 7], q = t[i / 7], r = t[(i + 3) % 7], s = t[(i + 5) % 7];
    decision_in d{};
    const double e[16] = {p, p, q, q, q, q, r, r, s, s, p * r, p * r, q * s, q * s, r + s, p + q};
    for (int k = 0; k < 16; ++k) d.a[k] = e[k];
    rows.push_back(d);
  }
  for (const double k : {1.0, 3.0, 7.0, 10.0, 1.0 / 3}) {
    decision_in d{};
    d.a[0] = 1e-7 * k, d.a[5] = 1 / k, d.a[10] = 1, d.a[15] = 1;
    rows.push_back(d);
  }
  return rows;
}

template <class T>
void expect_decisions(const char* type) {
  SCOPED_TRACE(type);
  const auto in = decision_table();
  const auto dev = qelcu_test::eval_on_device<decisions<T>>(decision_ops<T>{}, in);
  const auto host = qelcu_test::eval_on_host<decisions<T>>(decision_ops<T>{}, in);
  constexpr int n = sizeof(decisions<T>) / sizeof(T);
  int singular3 = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const T* d = &dev[i].det2;
    const T* h = &host[i].det2;
    for (int k = 0; k < n; ++k) EXPECT_TRUE(qelcu_test::same_bits(d[k], h[k])) << "row " << i << " result " << k;
    if (i >= 49) continue;
    // The decisions themselves, as the host (and so the device) makes them.
    EXPECT_EQ(host[i].det2, T(0)) << "row " << i;
    EXPECT_EQ(host[i].det4, T(0)) << "row " << i;
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isinf(host[i].inv2[k])) << "row " << i;
    for (int k = 0; k < 16; ++k) EXPECT_TRUE(std::isinf(host[i].inv4[k])) << "row " << i;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(host[i].cross[k], T(0)) << "row " << i;
    EXPECT_EQ(host[i].norm2[1], T(0)) << "row " << i;
    EXPECT_EQ(host[i].norm2[3], T(0)) << "row " << i;
    singular3 += host[i].det3 == T(0);
  }
  EXPECT_GT(singular3, 0) << "no exactly singular 3x3 row";
  // A determinant of 1e-7 itself is singular in double; 1e-7f widens to just above it.
  EXPECT_EQ(std::isinf(host[49].inv4[0]), sizeof(T) == 8);
}

}  // namespace

TEST_F(Parity, ExactDecisionsAgree) {
  expect_decisions<double>("double");
  expect_decisions<float>("float");
}

// ---- inputs that nvcc's flags used to decide ---------------------------------
// Built with -ftz=true or --use_fast_math, a subnormal determinant, length or
// square flushed to zero on the device alone, a comparison saw a subnormal as
// zero, and a generator's product fused into the caller's sum; the integer
// helpers trapped on the host alone. Each row is one divisor case.
namespace {

struct edge_out {
  float inv2[4], normf[3], fabs_sub, min_sub, max_nan, normal_diff;
  double norm[3], argf_tiny;
  int quot, rem;
  long lquot, lrem;
  uint64_t rot;
};

struct edge_ops {
  QELCU_HD edge_out operator()(const int& row) const {
    const float tiny = 1e-20f, sub = -1e-40f;
    edge_out o{};
    const qelcuda::cumat2f inv = qelcuda::cumat2f(tiny, 0, 0, tiny).inverse();
    for (int k = 0; k < 4; ++k) o.inv2[k] = inv.m[k];
    const qelcuda::cuvec3 n = qelcuda::cuvec3_normalize(qelcuda::cuvec3(1e-20, 0, 0));
    const qelcuda::cuvec3f nf = qelcuda::cuvec3f_normalize(qelcuda::cuvec3f(tiny, tiny, 0));
    for (int k = 0; k < 3; ++k) o.norm[k] = n[k], o.normf[k] = nf[k];
    o.argf_tiny = qelcuda::argf(tiny, tiny);
    o.fabs_sub = qelcuda::fabs(sub);
    o.min_sub = qelcuda::min(sub, qelcuda::fabs(sub));
    const uint32_t nan_bits = 0x7FC00000u;
    float nan;
    memcpy(&nan, &nan_bits, sizeof nan);
    o.max_nan = qelcuda::max(nan, 1.0f);
    xr::xs64ss_state a(static_cast<uint32_t>(row) * 977u + 1u), b = a;
    const float acc = 0.1f * static_cast<float>(row + 1);
    o.normal_diff = (acc + qr::randnf(&a)) - (acc + qr::randnf(&b));
    const int ia[] = {INT_MIN, INT_MIN, 7, -7, 0}, ib[] = {-1, 0, 0, -1, 0};
    const long la[] = {LONG_MIN, LONG_MIN, 7, -7, 0}, lb[] = {-1, 0, 0, -1, 0};
    o.quot = qelcuda::truediv(ia[row], ib[row]);
    o.rem = qelcuda::mod(ia[row], ib[row]);
    o.lquot = qelcuda::truediv(la[row], lb[row]);
    o.lrem = qelcuda::mod(la[row], lb[row]);
    o.rot = xr::xs128pp_rotl(0x8000000000000001ull, 64 * row - 1);
    return o;
  }
};

}  // namespace

TEST_F(Parity, FlagSensitiveEdgesAgree) {
  using qelcu_test::same_bits;
  const std::vector<int> in = {0, 1, 2, 3, 4};
  const auto dev = qelcu_test::eval_on_device<edge_out>(edge_ops{}, in);
  const auto host = qelcu_test::eval_on_host<edge_out>(edge_ops{}, in);
  const long wanted_q[] = {INT_MIN, 0, 0, 7, 0}, wanted_r[] = {0, INT_MIN, 7, 0, 0};
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    const edge_out &d = dev[i], &h = host[i];
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(d.inv2[k], h.inv2[k])) << "inverse " << k;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(d.norm[k], h.norm[k]) && same_bits(d.normf[k], h.normf[k]));
    EXPECT_TRUE(same_bits(d.fabs_sub, h.fabs_sub) && same_bits(d.min_sub, h.min_sub) && same_bits(d.max_nan, h.max_nan));
    EXPECT_TRUE(qelcu_test::within_ulps(d.argf_tiny, h.argf_tiny, qelcu_test::device_host_ulps<float>().atan2 + 1,
                                        2 * qelcuda::pi));
    EXPECT_EQ(d.normal_diff, 0.0f);
    EXPECT_EQ(h.normal_diff, 0.0f);
    EXPECT_EQ(d.quot, h.quot);
    EXPECT_EQ(d.rem, h.rem);
    EXPECT_EQ(d.lquot, h.lquot);
    EXPECT_EQ(d.lrem, h.lrem);
    EXPECT_EQ(d.rot, h.rot);
    EXPECT_EQ(h.quot, wanted_q[i]);
    EXPECT_EQ(h.rem, wanted_r[i]);
    EXPECT_EQ(h.rot, 0xC000000000000000ull);
  }
  // The decisions as both sides now make them.
  EXPECT_TRUE(std::isfinite(host[0].inv2[0]) && host[0].inv2[0] > 1e19f);
  EXPECT_GT(host[0].norm[0], 0.99);
  EXPECT_GT(host[0].argf_tiny, 0.78);
  EXPECT_EQ(host[0].fabs_sub, 1e-40f);
  EXPECT_EQ(host[0].min_sub, -1e-40f);
  EXPECT_EQ(host[0].max_nan, 1.0f);
}

// ---- buffer operations -------------------------------------------------------
// The device results against the host references in the order the kernels fix.
// The sum is compared bit for bit too: it is additions only, so there is
// nothing to contract, and its order (per thread in visiting order, then the
// threads in index order) is the same on both sides.
TEST_F(Parity, BufferOperationsAgree) {
  struct case_t {
    int n, nblocks, nthreads, seed;
    float value;
  };
  // Both reductions' cut-offs and shapes of many threads per block; fills with
  // fewer and with more threads than elements.
  const case_t cases[] = {{1, 1, 1, 7, 3.25f},        {25, 2, 8, -1, -0.0f},     {26, 3, 5, 0, 1e30f},
                          {101, 4, 32, 123456, 0.5f}, {4099, 16, 64, 15, -2.0f}, {300007, 8, 96, -77, 1.0f}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n << ", " << c.nblocks << " x " << c.nthreads);
    const std::vector<float> v = qelcu_test::mixed(c.n, c.n);
    qelcu_test::device_vec<float> d(v);

    const auto sum_shape = qelcuda::detail::dbuff_sum_shape(c.n);
    EXPECT_TRUE(qelcu_test::same_bits(qelcuda::dbuff_sum(d.ptr, c.n),
                                      qelcu_test::ordered_sum(v, sum_shape.nblocks * sum_shape.nthreads)));

    const auto mm_shape = qelcuda::detail::dbuff_minmax_shape(c.n);
    float lo = 0, hi = 0, want_lo = 0, want_hi = 0;
    qelcuda::dbuff_minmax(d.ptr, c.n, &lo, &hi);
    qelcu_test::ordered_minmax(v, mm_shape.nblocks * mm_shape.nthreads, &want_lo, &want_hi);
    EXPECT_TRUE(qelcu_test::same_bits(lo, want_lo) && qelcu_test::same_bits(hi, want_hi));

    // One element past N must keep its value.
    qelcu_test::device_vec<float> f(c.n + 1, 9.0f);
    qelcuda::dbuff_setall(f.ptr, c.n, c.value, c.nblocks, c.nthreads);
    std::vector<float> want(c.n, c.value);
    want.push_back(9.0f);
    EXPECT_EQ(qelcu_test::bits_of(f.host()), qelcu_test::bits_of(want));

    const std::vector<int> table = qelcu_test::seed_table(c.seed, c.nblocks * c.nthreads);
    int seed = c.seed;
    qelcuda::dbuff_rand_dpr32(d.ptr, c.n, &seed, c.nblocks, c.nthreads);
    EXPECT_EQ(seed, table.back());
    EXPECT_EQ(qelcu_test::bits_of(d.host()), qelcu_test::bits_of(qelcu_test::expected_fill(table, c.n, false)));

    // The normal fill within the normal draw's ulps (under fast math the
    // cosine's error beyond pi is not documented, and the draws' uniforms are
    // the fill's own: nothing to hold it to).
    seed = c.seed;
    qelcuda::dbuff_rand_dpr32n(d.ptr, c.n, &seed, c.nblocks, c.nthreads);
    const std::vector<float> got = d.host(), normal = qelcu_test::expected_fill(table, c.n, true);
    for (int i = 0; i < c.n && !qelcu_test::device_fast_math; ++i)
      ASSERT_TRUE(qelcu_test::within_ulps(got[i], normal[i], qelcu_test::normal_draw_ulps<float>())) << "element " << i;
  }
}
