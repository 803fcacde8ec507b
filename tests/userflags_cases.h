// One table of calls into every family of value types, scalar helpers and
// generators, evaluated by three translation units of the same test: one
// built with the library's own flags, one the way a user chasing speed builds
// (-O3 -march=native -ffp-contract=fast), one with -ffast-math on top.
// Everything here has internal linkage, so each unit runs its own compilation
// of it.
#pragma once

#include "qelcuda/cuvec2.h"
#include "qelcuda/cuvec2f.h"
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec3f.h"
#include "qelcuda/cuvec4.h"
#include "qelcuda/cuvec4f.h"
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcumath.h"
#include "qelcuda/qelcurandlcg.h"
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelxoroshiro.h"
#include "testutil.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qelcu_userflags {

struct result {
  std::string what;
  int row;
  uint64_t bits;
};

// The table as evaluated with the library's flags, with the user's, and with
// the user's and -ffast-math.
std::vector<result> library_build();
std::vector<result> user_build();
std::vector<result> fast_math_build();
// Whether the user's unit fuses a*b - c*d in plain code of its own; without
// that, it could not show a contraction in the library's code either.
bool user_build_contracts();

using qelcu_test::dbits;
using qelcu_test::fbits;

namespace {

namespace d = qelcuda::detail;
namespace cmp = qelcuda::cmp;

struct recorder {
  std::vector<result>* out;
  int row;
  const char* family;
  void put(const char* what, double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    out->push_back({std::string(family) + " " + what, row, b});
  }
  void put(const char* what, float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    out->push_back({std::string(family) + " " + what, row, b});
  }
  void put_int(const char* what, uint64_t x) { out->push_back({std::string(family) + " " + what, row, x}); }
  template <class V>
  void vec(const char* what, const V& v) {
    for (int k = 0; k < V::dim; ++k) put(what, v[k]);
  }
  template <class M>
  void mat(const char* what, const M& m) {
    for (int k = 0; k < M::dim * M::dim; ++k) put(what, m.m[k]);
  }
  template <class C>
  void comp(const char* what, const C& z) {
    put(what, z.re);
    put(what, z.im);
  }
};

// One row of inputs: two element arrays, a scalar and an angle.
struct row_in {
  double a[16], b[16], s, angle;
};

template <class V, class M>
void vecmat_family(recorder& r, const row_in& in) {
  using T = typename V::scalar;
  constexpr int N = V::dim;
  V v, w;
  for (int k = 0; k < N; ++k) v[k] = static_cast<T>(in.b[k]), w[k] = static_cast<T>(in.b[k + N]);
  T ea[N * N], eb[N * N];
  for (int k = 0; k < N * N; ++k) ea[k] = static_cast<T>(in.a[k]), eb[k] = static_cast<T>(in.b[k]);
  M a(ea);
  const M b(eb);
  const T s = static_cast<T>(in.s);
  r.put("dot", d::dot(v, w));
  r.put("norm", d::norm(v));
  r.vec("normalize", d::normalize(v));
  r.vec("proj", d::proj(v, w));
  r.vec("v + w * s", v + w * s);
  r.vec("(v - w) / s", (v - w) / s);
  r.mat("a * b", a * b);
  r.vec("a * v", a * v);
  r.vec("v * a", v * a);
  r.mat("a + b * s", a + b * s);
  r.put("det", a.det());
  r.mat("inverse", a.inverse());
  if constexpr (N == 2) {
    r.put("cross2", d::cross2(v, w));
    r.mat("rotation_2d", d::rotation_2d<M>(static_cast<T>(in.angle)));
  } else if constexpr (N == 3) {
    r.vec("cross3", d::cross3(v, w));
    r.vec("normalize(cross3(v, v))", d::normalize(d::cross3(v, v)));
    r.vec("hodge_dual(a)", qelcuda::hodge_dual(a));
    r.vec("rotmat_from_axisangle * w", qelcuda::rotmat_from_axisangle(v, static_cast<T>(in.angle)) * w);
  }
}

template <class C>
void complex_family(recorder& r, const row_in& in) {
  using T = decltype(C().re);
  const C z(static_cast<T>(in.a[0]), static_cast<T>(in.a[1])), w(static_cast<T>(in.b[0]), static_cast<T>(in.b[1]));
  const T q = static_cast<T>(in.s);
  r.comp("z * w", z * w);
  r.comp("z / w", z / w);
  r.comp("q / z", q / z);
  r.comp("z * conj(z)", z * cmp::conj(z));
  C x = z;
  x *= w;
  x /= z;
  r.comp("z *= w, /= z", x);
  r.put("abs", cmp::abs(z));
  r.put("arg", cmp::arg(z));
  r.comp("csgn", cmp::csgn(z));
  r.comp("exp", cmp::exp(z));
  r.comp("log", cmp::log(z));
  r.comp("sin", cmp::sin(z));
  r.comp("tan", cmp::tan(z));
  r.comp("tanh", cmp::tanh(z));
  r.comp("pow", cmp::pow(z, w));
}

template <class T>
void scalar_family(recorder& r, const row_in& in) {
  const T x = static_cast<T>(in.a[0]), y = static_cast<T>(in.a[1]), z = static_cast<T>(in.a[2]);
  r.put("mod", qelcuda::mod(x, static_cast<T>(in.s)));
  r.put("arg", static_cast<T>(qelcuda::argf(static_cast<float>(x), static_cast<float>(y))));
  r.put("arg", static_cast<T>(qelcuda::arg(static_cast<double>(x), static_cast<double>(y))));
  T az = 0, el = 0;
  if constexpr (sizeof(T) == 8) {
    qelcuda::get_azel(x, y, z, &az, &el);
  } else {
    qelcuda::get_azelf(x, y, z, az, el);
  }
  r.put("azimuth", az);
  r.put("elevation", el);
}

// A caller's plain sum, except under -ffast-math, which may reassociate the
// caller's own sums (that unit then checks the draws without them).
template <class T>
T caller_add(const T& a, const T& b) {
#if QELCU_ARITH_HOST_FAST_MATH
  return d::add(a, b);
#else
  return a + b;
#endif
}

// Draws from a seed of the row, and a caller's plain sums of them: a product
// of the generators left unrounded would fuse into those sums.
void random_family(recorder& r, const row_in& in) {
  namespace qr = qelcuda::random;
  namespace lcg = qelcuda::random::lcg;
  uint64_t seed;
  std::memcpy(&seed, &in.s, sizeof seed);
  qr::xs64ss_state st(static_cast<uint32_t>(seed ^ (seed >> 32)));
  float sf = static_cast<float>(in.a[0]);
  double sd = in.a[1];
  for (int k = 0; k < 4; ++k) {
    sf = caller_add(sf, qr::randf(&st));
    sd = caller_add(sd, qr::rand(&st));
  }
  r.put("sum of randf", sf);
  r.put("sum of rand", sd);
  r.put("randnf", qr::randnf(&st));
  r.put("randn", qr::randn(&st));
  r.put("acc + randnf", caller_add(sf, qr::randnf(&st)));
  r.put("acc + randn", caller_add(sd, qr::randn(&st)));
  int s32 = static_cast<int>(seed);
  long s64 = static_cast<long>(seed >> 1);
  r.put("dpr32_randf", lcg::dpr32_randf(&s32));
  r.put("acc + dpr32_randnf", caller_add(sf, lcg::dpr32_randnf(&s32)));
  r.put("dpr64_randd", caller_add(sd, lcg::dpr64_randd(&s64)));
  r.put("dpr64_randf", caller_add(sf, lcg::dpr64_randf(&s64)));
}

// Inputs where flags used to change a decision: subnormal determinants and
// lengths, NaN operands, integer quotients of zero and of the most negative
// value by -1, rotations by the width.
void edge_family(recorder& r, int which) {
  namespace xr = qelcuda::random::xoroshiro;
  const float tiny = 1e-20f, sub = -1e-40f;
  const float nanf = qelcuda::fnan;
  r.mat("cumat2f(tiny).inverse", qelcuda::cumat2f(tiny, 0, 0, tiny).inverse());
  r.mat("cumat3f(tiny).inverse", qelcuda::cumat3f(tiny, 0, 0, 0, tiny, 0, 0, 0, 1e20f).inverse());
  r.vec("normalize(cuvec3(1e-20))", qelcuda::cuvec3_normalize(qelcuda::cuvec3(1e-20, 0, 0)));
  r.vec("normalize(cuvec3f(1e-20))", qelcuda::cuvec3f_normalize(qelcuda::cuvec3f(tiny, tiny, 0)));
  r.put("argf(tiny, tiny)", qelcuda::argf(tiny, tiny));
  r.put("fabs(-1e-40f)", qelcuda::fabs(sub));
  r.put("dabs(-0.0)", qelcuda::dabs(-0.0));
  r.put("min(NaN, 1)", qelcuda::min(nanf, 1.0f));
  r.put("max(1, NaN)", qelcuda::max(1.0, qelcuda::nan));
  r.put("min(-1e-40f, 1e-40f)", qelcuda::min(sub, -sub));
  r.put("arg(NaN, 1)", qelcuda::arg(qelcuda::nan, 1.0));
  const cmp::cucomp64 zn(nanf, 0.0f), zs(sub, 0.0f);
  r.put_int("cucomp64 isnan, isinf, iszero", zn.isnan() | cmp::cucomp64(qelcuda::finf, 0).isinf() << 1 | zs.iszero() << 2);
  r.comp("csgn(NaN)", cmp::csgn(cmp::cucomp128(qelcuda::nan, 1.0)));
  const int ia[] = {INT_MIN, INT_MIN, 7, -7, 0};
  const int ib[] = {-1, 0, 0, -1, 0};
  r.put_int("truediv(int)", static_cast<uint32_t>(qelcuda::truediv(ia[which % 5], ib[which % 5])));
  r.put_int("mod(int)", static_cast<uint32_t>(qelcuda::mod(ia[which % 5], ib[which % 5])));
  r.put_int("truediv(long)", static_cast<uint64_t>(qelcuda::truediv(LONG_MIN, -1L)));
  r.put_int("mod(long)", static_cast<uint64_t>(qelcuda::mod(LONG_MIN + which, 0L)));
  r.put_int("xs128pp_rotl", xr::xs128pp_rotl(0x8000000000000001ull, 64 * which - 1));
  // Two draws from equal states: a product fused into one side's use only
  // would leave a residue.
  qelcuda::random::xs64ss_state s1(static_cast<uint32_t>(which) * 977u + 1u), s2 = s1;
  r.put("randnf - randnf", qelcuda::random::randnf(&s1) - qelcuda::random::randnf(&s2));
}

// Random rows of mixed magnitudes and signs, then rows of constant tenths:
// matrices of equal elements and equal vectors, whose determinants, cross
// products and z * conj(z) are exact zeros unless a product is fused.
std::vector<row_in> table() {
  std::vector<row_in> t;
  uint64_t st = 0x243F6A8885A308D3ull;
  const auto next = [&st] {
    st = st * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(st >> 11) * 0x1p-53;  // [0, 1)
    return (2 * u - 1) * static_cast<double>(1 << ((st >> 7) % 6));
  };
  for (int i = 0; i < 400; ++i) {
    row_in r{};
    for (int k = 0; k < 16; ++k) r.a[k] = next(), r.b[k] = next();
    r.s = next();
    r.angle = 4 * next();
    t.push_back(r);
  }
  const double tenths[] = {0.1, 0.2, 0.3, 0.7, 1.1, 1.3};
  for (double u : tenths) {
    for (double v : tenths) {
      row_in r{};
      for (int k = 0; k < 16; ++k) r.a[k] = u, r.b[k] = v;
      r.s = v, r.angle = u;
      t.push_back(r);
    }
  }
  return t;
}

inline std::vector<result> evaluate() {
  std::vector<result> out;
  const std::vector<row_in> rows = table();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const row_in& in = rows[i];
    recorder r{&out, i, ""};
    r.family = "cuvec2", vecmat_family<qelcuda::cuvec2, qelcuda::cumat2>(r, in);
    r.family = "cuvec3", vecmat_family<qelcuda::cuvec3, qelcuda::cumat3>(r, in);
    r.family = "cuvec4", vecmat_family<qelcuda::cuvec4, qelcuda::cumat4>(r, in);
    r.family = "cuvec2f", vecmat_family<qelcuda::cuvec2f, qelcuda::cumat2f>(r, in);
    r.family = "cuvec3f", vecmat_family<qelcuda::cuvec3f, qelcuda::cumat3f>(r, in);
    r.family = "cuvec4f", vecmat_family<qelcuda::cuvec4f, qelcuda::cumat4f>(r, in);
    r.family = "cucomp128", complex_family<cmp::cucomp128>(r, in);
    r.family = "cucomp64", complex_family<cmp::cucomp64>(r, in);
    r.family = "double", scalar_family<double>(r, in);
    r.family = "float", scalar_family<float>(r, in);
    r.family = "random", random_family(r, in);
  }
  for (int i = 0; i < 5; ++i) {
    recorder r{&out, i, "edge"};
    edge_family(r, i);
  }
  return out;
}

}  // namespace
}  // namespace qelcu_userflags
