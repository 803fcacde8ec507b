// Device/host parity: each family evaluates a table of inputs in a kernel and on
// the host. Integer and generator results agree bit for bit; results that go
// through the platform's math functions agree within a stated tolerance.
// Skips where no device exists.
#include "device_eval.h"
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
#include <cmath>
#include <cstdint>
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
// A floor of 1 makes the bound absolute near zero, for sums that cancel.
template <class T>
bool close(T dev, T host, double rel, double floor = 1e-30) {
  if (std::isnan(host) || std::isnan(dev)) return std::isnan(host) && std::isnan(dev);
  if (std::isinf(host) || std::isinf(dev)) return dev == host;
  return std::fabs(static_cast<double>(dev) - host) <= rel * (floor + std::fabs(static_cast<double>(host)));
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

// ---- linear congruential generators -----------------------------------------
namespace {

namespace lcg = qelcuda::random::lcg;

struct lcg_seeds {
  int s32;
  long s64;
};

struct lcg_draws {
  long v[9];     // seeds and uniform draws' bits: equal on both sides
  float normal;  // through logf, cosf and sqrtf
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
    r.normal = lcg::dpr32_randnf(&c);
    r.v[3] = c;
    long d = in.s64, e = in.s64;
    lcg::dpr64_nextseed(&d);
    r.v[4] = d;
    r.v[5] = static_cast<long>(qelcu_test::dbits(lcg::dpr64_randd(&e)));
    r.v[6] = qelcu_test::fbits(lcg::dpr64_randf(&e));
    r.v[7] = e;
    // The fixed draws of a null seed.
    r.v[8] = qelcu_test::fbits(lcg::dpr32_randf(nullptr)) ^ qelcu_test::fbits(lcg::dpr32_randnf(nullptr)) ^
             static_cast<long>(qelcu_test::dbits(lcg::dpr64_randd(nullptr))) ^
             (static_cast<long>(qelcu_test::fbits(lcg::dpr64_randf(nullptr))) << 31);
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
    // logf 1 ulp, cosf 2 ulp and sqrtf exact on the device, about 1 ulp each on
    // the host: a few float ulps apart, well inside 1e-5.
    EXPECT_TRUE(close(dev[i].normal, host[i].normal, 1e-5))
        << "seed " << in[i].s32 << ": device " << dev[i].normal << " host " << host[i].normal;
  }
}

// ---- vectors and matrices ----------------------------------------------------
namespace {

// Two sources of elements, a shift of the matrix diagonal, a scalar and an
// angle. An integral row holds small
// integers, so every product and sum is exact and a contracted multiply-add
// rounds nothing: there even the products, determinants and inverses agree
// bit for bit.
struct vm_row {
  double a[16], b[16], diag, s, angle;
  bool integral;
};

template <int Cap>
struct slots {
  double v[Cap];
  int n;
  QELCU_HD void put(double x) {
    if (n < Cap) v[n] = x;
    ++n;
  }
  template <class V>
  QELCU_HD void vec(const V& x) {
    for (int k = 0; k < V::dim; ++k) put(x[k]);
  }
  template <class M>
  QELCU_HD void mat(const M& x) {
    for (int k = 0; k < M::dim * M::dim; ++k) put(x.m[k]);
  }
};

// exact: no multiply feeds an add and no math function is involved.
// fused: sums of products, which device code may contract.
// math: single-precision square root, sine and cosine (whatever the type).
struct vm_results {
  slots<136> exact;
  slots<48> fused;
  slots<24> math;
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
    vm_results r{};
    r.exact.vec(v + w), r.exact.vec(v - w), r.exact.vec(v * w), r.exact.vec(v / w);
    r.exact.vec(v * s), r.exact.vec(s / v), r.exact.vec(-v);
    r.exact.mat(a + b), r.exact.mat(a - b), r.exact.mat(a * s), r.exact.mat(a / s);
    r.exact.mat(a.transpose()), r.exact.mat(-a);
    r.fused.put(d::dot(v, w));
    r.fused.mat(a * b), r.fused.vec(a * v), r.fused.vec(v * a);
    r.fused.put(a.det()), r.fused.mat(a.inverse());
    r.math.put(d::norm(v)), r.math.vec(d::normalize(v)), r.math.vec(d::proj(w, v));
    if constexpr (N == 2) {
      r.fused.put(d::cross2(v, w));
      r.math.mat(d::rotation_2d<M>(static_cast<T>(in.angle)));
    } else if constexpr (N == 3) {
      r.fused.vec(d::cross3(v, w));
      r.exact.mat(qelcuda::hodge_dual(v)), r.exact.vec(qelcuda::hodge_dual(a));
      r.math.mat(qelcuda::rotmat_from_axisangle(v, static_cast<T>(in.angle)));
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
  // General rows: off-diagonal elements in [-0.5, 0.5] and a diagonal in [2, 3]
  // keep every matrix well conditioned (diagonally dominant) and every term of
  // every sum below 100.
  for (int r = 0; r < 12; ++r) {
    vm_row row{};
    for (int k = 0; k < 16; ++k) {
      row.a[k] = qr::rand(&st) - 0.5;
      row.b[k] = 2 * qr::rand(&st) - 1;
    }
    row.diag = 2.5;
    row.s = 4 * qr::rand(&st) - 2;
    row.angle = 8 * qr::rand(&st) - 4;
    t.push_back(row);
  }
  // Integral rows: singular and regular matrices, zero components (a zero axis).
  for (int r = 0; r < 6; ++r) {
    vm_row row{};
    for (int k = 0; k < 16; ++k) {
      row.a[k] = r == 0 ? 1 : ((k * 5 + r * 3) % 7) - 3;
      row.b[k] = r == 1 && k < 8 ? 0 : ((k * 3 + r) % 5) - 2;
    }
    row.s = r % 2 ? -3 : 2;
    row.angle = 0.5 * r;
    row.integral = true;
    t.push_back(row);
  }
  return t;
}

template <int Cap>
void expect_slots(const slots<Cap>& dev, const slots<Cap>& host, bool bitwise, double tol, const char* what,
                  size_t row) {
  ASSERT_LE(host.n, Cap) << what;
  ASSERT_EQ(dev.n, host.n) << what;
  for (int k = 0; k < host.n; ++k) {
    if (bitwise)
      EXPECT_TRUE(qelcu_test::same_bits(dev.v[k], host.v[k]))
          << what << " row " << row << " result " << k << ": device " << dev.v[k] << " host " << host.v[k];
    else
      EXPECT_TRUE(close(dev.v[k], host.v[k], tol, 1.0))
          << what << " row " << row << " result " << k << ": device " << dev.v[k] << " host " << host.v[k];
  }
}

// fused_tol bounds a contracted sum of products, relative to max(1, |result|):
// with at most 24 terms below 100 each, skipping roundings moves a result by at
// most a few hundred ulps of 1, i.e. under 1e-12 in double and 1e-4 in float.
// The single-precision functions (sinf, cosf: 2 ulps on the device; sqrtf
// exact) and the arithmetic after them stay within 1e-5 of max(1, |result|).
template <class Op>
void expect_vecmat_parity(const char* type, double fused_tol) {
  const auto in = vm_table();
  const auto dev = qelcu_test::eval_on_device<vm_results>(Op{}, in);
  const auto host = qelcu_test::eval_on_host<vm_results>(Op{}, in);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(type);
    expect_slots(dev[i].exact, host[i].exact, true, 0, "exact", i);
    expect_slots(dev[i].fused, host[i].fused, in[i].integral, fused_tol, "sum of products", i);
    expect_slots(dev[i].math, host[i].math, false, 1e-5, "single-precision function", i);
  }
}

}  // namespace

TEST_F(Parity, VectorsAndMatricesAgree) {
  using namespace qelcuda;
  expect_vecmat_parity<vecmat_ops<cuvec2, cumat2>>("cuvec2", 1e-12);
  expect_vecmat_parity<vecmat_ops<cuvec3, cumat3>>("cuvec3", 1e-12);
  expect_vecmat_parity<vecmat_ops<cuvec4, cumat4>>("cuvec4", 1e-12);
  expect_vecmat_parity<vecmat_ops<cuvec2f, cumat2f>>("cuvec2f", 1e-4);
  expect_vecmat_parity<vecmat_ops<cuvec3f, cumat3f>>("cuvec3f", 1e-4);
  expect_vecmat_parity<vecmat_ops<cuvec4f, cumat4f>>("cuvec4f", 1e-4);
  expect_vecmat_parity<intvec_ops<cuvec2i>>("cuvec2i", 0);
  expect_vecmat_parity<intvec_ops<cuvec3i>>("cuvec3i", 0);
  expect_vecmat_parity<intvec_ops<cuvec4i>>("cuvec4i", 0);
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

    // The normal fill within the accuracy of the draw itself (see the LCG parity).
    seed = c.seed;
    qelcuda::dbuff_rand_dpr32n(d.ptr, c.n, &seed, c.nblocks, c.nthreads);
    const std::vector<float> got = d.host(), normal = qelcu_test::expected_fill(table, c.n, true);
    for (int i = 0; i < c.n; ++i) ASSERT_TRUE(close(got[i], normal[i], 1e-5)) << "element " << i;
  }
}
