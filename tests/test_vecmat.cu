// Small vectors and matrices: all nine vector and six matrix types. Where the
// twins of one dimension agree, one table runs over all of them.
#include "qelcuda/cuvec2.h"
#include "qelcuda/cuvec2f.h"
#include "qelcuda/cuvec2i.h"
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec3f.h"
#include "qelcuda/cuvec3i.h"
#include "qelcuda/cuvec4.h"
#include "qelcuda/cuvec4f.h"
#include "qelcuda/cuvec4i.h"
#include "testutil.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

using namespace qelcuda;
using qelcu_test::captured_stdout;

// ---- layout and type identity ------------------------------------------------

template <class X, class T, int N>
constexpr bool plain_record() {
  return sizeof(X) == sizeof(T) * N && std::is_trivially_copyable<X>::value && std::is_standard_layout<X>::value &&
         std::is_same<typename X::scalar, T>::value;
}
static_assert(plain_record<cuvec2, double, 2>() && plain_record<cuvec2f, float, 2>() && plain_record<cuvec2i, int, 2>());
static_assert(plain_record<cuvec3, double, 3>() && plain_record<cuvec3f, float, 3>() && plain_record<cuvec3i, int, 3>());
static_assert(plain_record<cuvec4, double, 4>() && plain_record<cuvec4f, float, 4>() && plain_record<cuvec4i, int, 4>());
static_assert(plain_record<cumat2, double, 4>() && plain_record<cumat2f, float, 4>());
static_assert(plain_record<cumat3, double, 9>() && plain_record<cumat3f, float, 9>());
static_assert(plain_record<cumat4, double, 16>() && plain_record<cumat4f, float, 16>());

// The precisions never convert into each other, and a pointer is never taken
// for a matrix behind the caller's back.
static_assert(!std::is_convertible<cuvec3, cuvec3f>::value && !std::is_convertible<cuvec3f, cuvec3>::value);
static_assert(!std::is_convertible<cuvec3i, cuvec3>::value && !std::is_convertible<cuvec2, cuvec2f>::value);
static_assert(!std::is_convertible<cumat4, cumat4f>::value && !std::is_convertible<cumat4f, cumat4>::value);
static_assert(!std::is_convertible<const double*, cumat3>::value && std::is_constructible<cumat3, const double*>::value);

// The four-dimensional functions accept modifiable vectors only.
template <class V, class = void>
struct norm4_takes_const : std::false_type {};
template <class V>
struct norm4_takes_const<V, std::void_t<decltype(cuvec4_norm(std::declval<const V&>()))>> : std::true_type {};
static_assert(!norm4_takes_const<cuvec4>::value);

// ---- helpers -----------------------------------------------------------------

template <class T>
std::string show(const T& v) {
  std::ostringstream s;
  s.precision(17);
  if constexpr (std::is_floating_point<T>::value) {
    s << v << " (" << std::hexfloat << v << ")";
  } else {
    s << v;
  }
  return s.str();
}

template <class T>
testing::AssertionResult SameBits(const char* ea, const char* eb, const T& a, const T& b) {
  if (std::memcmp(&a, &b, sizeof(T)) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << ea << " is " << show(a) << ", " << eb << " is " << show(b);
}
#define EXPECT_BITS(a, b) EXPECT_PRED_FORMAT2(SameBits, a, b)

template <class X>
using scalar_of = typename X::scalar;

// A vector of X's dimension from the leading values of a list.
template <class V>
V vec(std::initializer_list<double> values) {
  V v;
  int k = 0;
  for (double x : values)
    if (k < V::dim) v[k++] = scalar_of<V>(x);
  return v;
}

template <class V>
void expect_vec(const V& v, std::initializer_list<double> values) {
  int k = 0;
  for (double x : values) {
    if (k >= V::dim) break;
    EXPECT_BITS(v[k], scalar_of<V>(x)) << "component " << k;
    ++k;
  }
}

// A matrix from N*N values read row by row, through the element-list constructor.
template <class M, size_t... I>
M rows_impl(const double* v, std::index_sequence<I...>) {
  return M(scalar_of<M>(v[I])...);
}
template <class M>
M rows(const std::vector<double>& v) {
  return rows_impl<M>(v.data(), std::make_index_sequence<M::dim * M::dim>{});
}

template <class M>
M diagonal(std::initializer_list<double> d) {
  M r;
  int k = 0;
  for (double x : d) {
    r(k, k) = scalar_of<M>(x);
    ++k;
  }
  return r;
}

template <class M>
M identity_of() {
  return diagonal<M>({1, 1, 1, 1});
}

// Small integer matrices, deterministic, entries in [-9, 9].
template <class M>
M integer_matrix(unsigned seed) {
  M r;
  for (int k = 0; k < M::dim * M::dim; ++k) {
    seed = seed * 1103515245u + 12345u;
    r[k] = scalar_of<M>(int((seed >> 16) % 19) - 9);
  }
  return r;
}

// Exact determinant of the n x n matrix a(i, j) = at(i, j), by cofactor expansion.
long long exact_det(const std::vector<long long>& a, int n) {
  if (n == 1) return a[0];
  long long d = 0;
  for (int c = 0; c < n; ++c) {
    std::vector<long long> sub;
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (j != c) sub.push_back(a[i * n + j]);
    d += (c % 2 ? -1 : 1) * a[c] * exact_det(sub, n - 1);
  }
  return d;
}

template <class M>
std::vector<long long> row_major(const M& m) {
  std::vector<long long> a;
  for (int i = 0; i < M::dim; ++i)
    for (int j = 0; j < M::dim; ++j) a.push_back(static_cast<long long>(m(i, j)));
  return a;
}

// Cofactor C(i, j) of an integer matrix, exactly.
template <class M>
long long exact_cofactor(const M& m, int i, int j) {
  const int n = M::dim;
  std::vector<long long> sub;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      if (r != i && c != j) sub.push_back(static_cast<long long>(m(r, c)));
  return ((i + j) % 2 ? -1 : 1) * exact_det(sub, n - 1);
}

// ---- the free functions of the floating-point vectors, by one name each -------

double dot(const cuvec2& a, const cuvec2& b) { return cuvec2_dot(a, b); }
float dot(const cuvec2f& a, const cuvec2f& b) { return cuvec2f_dot(a, b); }
double dot(const cuvec3& a, const cuvec3& b) { return cuvec3_dot(a, b); }
float dot(const cuvec3f& a, const cuvec3f& b) { return cuvec3f_dot(a, b); }
double dot(cuvec4 a, cuvec4 b) { return cuvec4_dot(a, b); }
float dot(cuvec4f a, cuvec4f b) { return cuvec4f_dot(a, b); }
double norm(const cuvec2& v) { return cuvec2_norm(v); }
float norm(const cuvec2f& v) { return cuvec2f_norm(v); }
double norm(const cuvec3& v) { return cuvec3_norm(v); }
float norm(const cuvec3f& v) { return cuvec3f_norm(v); }
double norm(cuvec4 v) { return cuvec4_norm(v); }
float norm(cuvec4f v) { return cuvec4f_norm(v); }
cuvec2 normalize(const cuvec2& v) { return cuvec2_normalize(v); }
cuvec2f normalize(const cuvec2f& v) { return cuvec2f_normalize(v); }
cuvec3 normalize(const cuvec3& v) { return cuvec3_normalize(v); }
cuvec3f normalize(const cuvec3f& v) { return cuvec3f_normalize(v); }
cuvec4 normalize(cuvec4 v) { return cuvec4_normalize(v); }
cuvec4f normalize(cuvec4f v) { return cuvec4f_normalize(v); }
cuvec2 proj(const cuvec2& a, const cuvec2& b) { return cuvec2_proj(a, b); }
cuvec2f proj(const cuvec2f& a, const cuvec2f& b) { return cuvec2f_proj(a, b); }
cuvec3 proj(const cuvec3& a, const cuvec3& b) { return cuvec3_proj(a, b); }
cuvec3f proj(const cuvec3f& a, const cuvec3f& b) { return cuvec3f_proj(a, b); }
cuvec4 proj(cuvec4 a, cuvec4 b) { return cuvec4_proj(a, b); }
cuvec4f proj(cuvec4f a, cuvec4f b) { return cuvec4f_proj(a, b); }

// ---- every vector type ---------------------------------------------------------

template <class V>
class Vectors : public testing::Test {};
using VectorTypes = testing::Types<cuvec2, cuvec2f, cuvec2i, cuvec3, cuvec3f, cuvec3i, cuvec4, cuvec4f, cuvec4i>;
TYPED_TEST_SUITE(Vectors, VectorTypes);

TYPED_TEST(Vectors, ConstructorsAndComponentOrder) {
  using V = TypeParam;
  const V zero;
  expect_vec(zero, {0, 0, 0, 0});
  const V v = vec<V>({5, 6, 7, 8});
  EXPECT_BITS(v.x, scalar_of<V>(5));
  EXPECT_BITS(v.y, scalar_of<V>(6));
  if constexpr (V::dim >= 3) {
    const V built = [] {
      if constexpr (V::dim == 3) return V(5, 6, 7);
      else return V(5, 6, 7, 8);
    }();
    EXPECT_BITS(built.z, scalar_of<V>(7));
    expect_vec(built, {5, 6, 7, 8});
  } else {
    expect_vec(V(5, 6), {5, 6});
  }
  if constexpr (V::dim == 4) {
    EXPECT_BITS(v.w, scalar_of<V>(8));
  }
  // The components lie in order, with nothing between them.
  EXPECT_EQ(reinterpret_cast<const char*>(&v[V::dim - 1]) - reinterpret_cast<const char*>(&v.x),
            std::ptrdiff_t(sizeof(scalar_of<V>) * (V::dim - 1)));
}

TYPED_TEST(Vectors, IndexWithoutComponentSelectsX) {
  using V = TypeParam;
  V v = vec<V>({1, 2, 3, 4});
  const V& c = v;
  for (int k : {V::dim, -1, V::dim + 7, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(&v[k], &v.x) << k;
    EXPECT_EQ(&c[k], &v.x) << k;
  }
  EXPECT_EQ(&v[1], &v.y);
  v[0] = scalar_of<V>(9);
  EXPECT_BITS(v.x, scalar_of<V>(9));
}

// Values chosen so that the integer twins divide exactly.
TYPED_TEST(Vectors, ComponentArithmetic) {
  using V = TypeParam;
  using T = scalar_of<V>;
  const V a = vec<V>({6, 8, 12, 16}), b = vec<V>({3, 2, 4, 8});
  const T s = 2;
  expect_vec(a + b, {9, 10, 16, 24});
  expect_vec(a - b, {3, 6, 8, 8});
  expect_vec(a * b, {18, 16, 48, 128});
  expect_vec(a / b, {2, 4, 3, 2});
  expect_vec(a * s, {12, 16, 24, 32});
  expect_vec(s * a, {12, 16, 24, 32});
  expect_vec(a / s, {3, 4, 6, 8});
  expect_vec(T(48) / a, {8, 6, 4, 3});
  expect_vec(-a, {-6, -8, -12, -16});
  expect_vec(-(-a), {6, 8, 12, 16});
}

TYPED_TEST(Vectors, CompoundAssignmentsChangeAndReturnTheLeftOperand) {
  using V = TypeParam;
  using T = scalar_of<V>;
  V a = vec<V>({6, 8, 12, 16});
  const V b = vec<V>({3, 2, 4, 8});
  EXPECT_EQ(&(a += b), &a);
  expect_vec(a, {9, 10, 16, 24});
  EXPECT_EQ(&(a -= b), &a);
  expect_vec(a, {6, 8, 12, 16});
  EXPECT_EQ(&(a *= T(3)), &a);
  expect_vec(a, {18, 24, 36, 48});
  EXPECT_EQ(&(a /= T(6)), &a);
  expect_vec(a, {3, 4, 6, 8});
  a += a;
  expect_vec(a, {6, 8, 12, 16});
}

// ---- integer vectors -----------------------------------------------------------

template <class V>
class IntVectors : public testing::Test {};
using IntVectorTypes = testing::Types<cuvec2i, cuvec3i, cuvec4i>;
TYPED_TEST_SUITE(IntVectors, IntVectorTypes);

TYPED_TEST(IntVectors, DivisionTruncatesTowardZero) {
  using V = TypeParam;
  expect_vec(vec<V>({7, -7, 8, -9}) / 2, {3, -3, 4, -4});
  expect_vec(vec<V>({7, 7, -7, -1}) / -2, {-3, -3, 3, 0});
  expect_vec(7 / vec<V>({2, -2, 3, -8}), {3, -3, 2, 0});
  expect_vec(vec<V>({-7, 7, -7, 5}) / vec<V>({2, -2, -2, 7}), {-3, -3, 3, 0});
  V v = vec<V>({9, 8, 7, 6});
  v /= 2;
  expect_vec(v, {4, 4, 3, 3});
  v = vec<V>({-9, -8, -7, -6});
  v /= 2;
  expect_vec(v, {-4, -4, -3, -3});
  expect_vec(-vec<V>({0, 1, -2, 2147483647}), {0, -1, 2, -2147483647});
}

// What the device's instructions give, without the host's trap or undefined overflow.
TYPED_TEST(IntVectors, ZeroDivisorsAndOverflowWrap) {
  using V = TypeParam;
  expect_vec(vec<V>({7, -7, 0, INT_MIN}) / vec<V>({0, 0, 0, -1}), {0, 0, 0, INT_MIN});
  expect_vec(vec<V>({INT_MIN, 5, 1, 2}) / 0, {0, 0, 0, 0});
  expect_vec(vec<V>({INT_MAX, INT_MIN, 65536, 3}) + vec<V>({1, -1, 0, 0}), {INT_MIN, INT_MAX, 65536, 3});
  expect_vec(vec<V>({65536, INT_MIN, 3, 4}) * vec<V>({65536, -1, 1, 1}), {0, INT_MIN, 3, 4});
  expect_vec(-vec<V>({INT_MIN, 1, 2, 3}), {INT_MIN, -1, -2, -3});
}

// ---- floating-point vectors ----------------------------------------------------

template <class V>
class FloatVectors : public testing::Test {};
using FloatVectorTypes = testing::Types<cuvec2, cuvec2f, cuvec3, cuvec3f, cuvec4, cuvec4f>;
TYPED_TEST_SUITE(FloatVectors, FloatVectorTypes);

TYPED_TEST(FloatVectors, NegationAndDivisionFollowIeee) {
  using V = TypeParam;
  using T = scalar_of<V>;
  const T inf = static_cast<T>(qelcuda::inf);
  expect_vec(-V(), {-0.0, -0.0, -0.0, -0.0});
  expect_vec(T(2) / vec<V>({1, 2, 4, 8}), {2, 1, 0.5, 0.25});
  expect_vec(vec<V>({1, 2, 4, 8}) / T(2), {0.5, 1, 2, 4});
  expect_vec(T(1) / vec<V>({0, -0.0, 4, 4}), {inf, -inf, 0.25, 0.25});
  EXPECT_TRUE(std::isnan((vec<V>({0, 1, 1, 1}) / V())[0]));
}

TYPED_TEST(FloatVectors, DotSumsLeftToRight) {
  using V = TypeParam;
  EXPECT_BITS(dot(vec<V>({1, 2, 3, 4}), vec<V>({5, 6, 7, 8})), scalar_of<V>(V::dim == 2 ? 17 : V::dim == 3 ? 38 : 70));
  // (1e17 + 1) - 1e17 is 0 in either precision; another order gives 1.
  if constexpr (V::dim >= 3) {
    EXPECT_BITS(dot(vec<V>({1e17, 1, -1e17, 0}), vec<V>({1, 1, 1, 1})), scalar_of<V>(0));
  }
}

// Both precisions give the length with a float square root.
TYPED_TEST(FloatVectors, NormIsSinglePrecision) {
  using V = TypeParam;
  using T = scalar_of<V>;
  EXPECT_BITS(norm(vec<V>({3, 4, 0, 0})), T(5));
  EXPECT_BITS(norm(vec<V>({1, 1, 0, 0})), T(1.4142135381698608));
  EXPECT_EQ(static_cast<double>(norm(vec<V>({1, 1, 0, 0}))), 1.4142135381698608);
  EXPECT_BITS(norm(vec<V>({0, 0, 0, 0})), T(0));
  // The squared length overflows float; a tiny one underflows it.
  EXPECT_BITS(norm(vec<V>({1e20, 0, 0, 0})), static_cast<T>(qelcuda::inf));
  EXPECT_BITS(norm(vec<V>({1e-30, 0, 0, 0})), T(0));
  EXPECT_TRUE(std::isnan(norm(vec<V>({1, std::nan(""), 0, 0}))));
}

TYPED_TEST(FloatVectors, NormalizeAndProject) {
  using V = TypeParam;
  using T = scalar_of<V>;
  expect_vec(normalize(vec<V>({3, 4, 0, 0})), {0.6, 0.8, 0, 0});
  expect_vec(normalize(vec<V>({0, 0, -2, 0})), {0, 0, V::dim == 2 ? 0 : -1, 0});
  if constexpr (V::dim == 4) expect_vec(normalize(vec<V>({1, 1, 1, 1})), {0.5, 0.5, 0.5, 0.5});
  // A length of 0 or NaN gives the zero vector; an infinite one divides to 0.
  for (const V& v : {V(), vec<V>({1e-30, 0, 0, 0}), vec<V>({std::nan(""), 1, 1, 1}), vec<V>({1, 2, 3, 4}) * T(0)})
    expect_vec(normalize(v), {0, 0, 0, 0});
  expect_vec(normalize(vec<V>({1e20, 0, 0, 0})), {0, 0, 0, 0});

  // Onto the last axis: keeps the last component only.
  V axis;
  axis[V::dim - 1] = T(5);
  const V a = vec<V>({1, 2, 3, 4});
  V expected;
  expected[V::dim - 1] = a[V::dim - 1];
  expect_vec(proj(a, axis), {expected[0], expected[1], expected[2 % V::dim], expected[3 % V::dim]});
  for (const V& b : {V(), vec<V>({std::nan(""), 0, 0, 0})}) expect_vec(proj(a, b), {0, 0, 0, 0});
}

template <class V>
class CrossProducts : public testing::Test {};
using Vec3Types = testing::Types<cuvec3, cuvec3f>;
TYPED_TEST_SUITE(CrossProducts, Vec3Types);

TYPED_TEST(CrossProducts, RightHanded) {
  using V = TypeParam;
  V (*cross)(const V&, const V&);
  if constexpr (std::is_same<V, cuvec3>::value) cross = cuvec3_cross;
  else cross = cuvec3f_cross;
  expect_vec(cross(V(1, 0, 0), V(0, 1, 0)), {0, 0, 1});
  expect_vec(cross(V(0, 1, 0), V(1, 0, 0)), {0, 0, -1});
  expect_vec(cross(V(0, 1, 0), V(0, 0, 1)), {1, 0, 0});
  expect_vec(cross(V(1, 2, 3), V(4, 5, 6)), {-3, 6, -3});
  expect_vec(cross(V(1, 2, 3), V(2, 4, 6)), {0, 0, 0});
}

TEST(CrossProducts, PlanarCrossIsTheZComponent) {
  EXPECT_EQ(cuvec2_cross(cuvec2(1, 0), cuvec2(0, 1)), 1.0);
  EXPECT_EQ(cuvec2_cross(cuvec2(0, 1), cuvec2(1, 0)), -1.0);
  EXPECT_EQ(cuvec2f_cross(cuvec2f(1, 0), cuvec2f(0, 1)), 1.0f);
  EXPECT_EQ(cuvec2f_cross(cuvec2f(2, 3), cuvec2f(4, 5)), -2.0f);
}

// ---- every matrix type ---------------------------------------------------------

template <class M>
class Matrices : public testing::Test {};
using MatrixTypes = testing::Types<cumat2, cumat2f, cumat3, cumat3f, cumat4, cumat4f>;
TYPED_TEST_SUITE(Matrices, MatrixTypes);

template <class M>
std::vector<double> one_to_n2() {
  std::vector<double> v;
  for (int k = 1; k <= M::dim * M::dim; ++k) v.push_back(k);
  return v;
}

// The vector type that goes with M.
template <class M>
struct vec_for;
template <>
struct vec_for<cumat2> { using type = cuvec2; };
template <>
struct vec_for<cumat2f> { using type = cuvec2f; };
template <>
struct vec_for<cumat3> { using type = cuvec3; };
template <>
struct vec_for<cumat3f> { using type = cuvec3f; };
template <>
struct vec_for<cumat4> { using type = cuvec4; };
template <>
struct vec_for<cumat4f> { using type = cuvec4f; };

TYPED_TEST(Matrices, RowsAreStoredTransposed) {
  using M = TypeParam;
  using T = scalar_of<M>;
  const int n = M::dim;
  const M zero;
  for (int k = 0; k < n * n; ++k) EXPECT_BITS(zero.data()[k], T(0));

  // From 1 ... n*n row by row: data() reads down the columns.
  const M a = rows<M>(one_to_n2<M>());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_BITS(a.data()[i + n * j], T(1 + i * n + j)) << i << "," << j;
  EXPECT_BITS(a(0, 1), T(2));
  EXPECT_BITS(a(1, 0), T(1 + n));
  EXPECT_EQ(a.data(), &a.m[0]);

  // From an array: read as column-major, element for element.
  std::vector<T> p;
  for (int k = 1; k <= n * n; ++k) p.push_back(T(k));
  const M b(p.data());
  for (int k = 0; k < n * n; ++k) EXPECT_BITS(b[k], p[k]);
  EXPECT_BITS(b(0, 1), T(1 + n));
  EXPECT_BITS(b(1, 0), T(2));
  EXPECT_EQ(std::memcmp(&b, p.data(), sizeof b), 0);
}

// Only the combined index i + n*j is tested; outside 0 ... n*n-1 it selects (0, 0).
TYPED_TEST(Matrices, IndexFallbacks) {
  using M = TypeParam;
  const int n = M::dim;
  M a = rows<M>(one_to_n2<M>());
  const M& c = a;
  for (int k : {n * n, -1, 1000, -2147483647 - 1}) {
    EXPECT_EQ(&a[k], &a.m[0]) << k;
    EXPECT_EQ(&c[k], &a.m[0]) << k;
  }
  EXPECT_EQ(&a[n * n - 1], &a.m[n * n - 1]);
  EXPECT_EQ(&a(n, 0), &a(0, 1));     // combined index n
  EXPECT_EQ(&a(0, n), &a.m[0]);      // combined index n*n
  EXPECT_EQ(&a(-1, 1), &a(n - 1, 0));
  EXPECT_EQ(&a(2147483647, 2147483647), &a.m[0]);
  EXPECT_EQ(&c.at(n, 0), &a(0, 1));
  EXPECT_EQ(&a.at(-1, 1), &a(n - 1, 0));
  EXPECT_EQ(&a.at(0, n), &a.m[0]);
  a.at(1, 1) = scalar_of<M>(-5);
  EXPECT_BITS(a.m[1 + n], scalar_of<M>(-5));
}

TYPED_TEST(Matrices, ElementwiseArithmetic) {
  using M = TypeParam;
  using T = scalar_of<M>;
  const int n = M::dim;
  const M a = integer_matrix<M>(1), b = integer_matrix<M>(2);
  const M sum = a + b, diff = a - b, twice = a * T(2), twice2 = T(2) * a, half = a / T(2), neg = -a, tr = a.transpose();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      EXPECT_BITS(sum(i, j), T(a(i, j) + b(i, j)));
      EXPECT_BITS(diff(i, j), T(a(i, j) - b(i, j)));
      EXPECT_BITS(twice(i, j), T(a(i, j) * 2));
      EXPECT_BITS(twice2(i, j), T(a(i, j) * 2));
      EXPECT_BITS(half(i, j), T(a(i, j) / 2));
      EXPECT_BITS(neg(i, j), T(-a(i, j)));
      EXPECT_BITS(tr(i, j), a(j, i));
    }
  }
  EXPECT_BITS((-M())[0], T(-0.0));
  const M ttr = tr.transpose();
  EXPECT_EQ(std::memcmp(&ttr, &a, sizeof a), 0);

  M c = a;
  EXPECT_EQ(&(c += b), &c);
  EXPECT_EQ(std::memcmp(&c, &sum, sizeof c), 0);
  EXPECT_EQ(&(c -= b), &c);
  EXPECT_EQ(std::memcmp(&c, &a, sizeof c), 0);
  EXPECT_EQ(&(c *= T(2)), &c);
  EXPECT_EQ(std::memcmp(&c, &twice, sizeof c), 0);
  EXPECT_EQ(&(c /= T(4)), &c);
  EXPECT_EQ(std::memcmp(&c, &half, sizeof c), 0);
}

TYPED_TEST(Matrices, ProductsWithMatricesAndVectors) {
  using M = TypeParam;
  using V = typename vec_for<M>::type;
  using T = scalar_of<M>;
  const int n = M::dim;
  const M a = integer_matrix<M>(3), b = integer_matrix<M>(4);
  const V v = vec<V>({2, -3, 5, 7});
  const M ab = a * b;
  const V av = a * v, va = v * a;
  for (int i = 0; i < n; ++i) {
    T col = 0, row = 0;
    for (int k = 0; k < n; ++k) {
      col += a(i, k) * v[k];
      row += v[k] * a(k, i);
    }
    EXPECT_BITS(av[i], col);
    EXPECT_BITS(va[i], row);
    for (int j = 0; j < n; ++j) {
      T s = 0;
      for (int k = 0; k < n; ++k) s += a(i, k) * b(k, j);
      EXPECT_BITS(ab(i, j), s) << i << "," << j;
    }
  }
  // Column and row 0 of the 1 ... n*n matrix; the identity changes nothing.
  const M m = rows<M>(one_to_n2<M>());
  expect_vec(m * vec<V>({1, 0, 0, 0}), {1, 1.0 + n, 1.0 + 2 * n, 1.0 + 3 * n});
  expect_vec(vec<V>({1, 0, 0, 0}) * m, {1, 2, 3, 4});
  const V iv = identity_of<M>() * v;
  EXPECT_EQ(std::memcmp(&iv, &v, sizeof v), 0);

  // In place, from the entry values of both factors, also when they are one matrix.
  M c = a;
  EXPECT_EQ(&(c *= b), &c);
  EXPECT_EQ(std::memcmp(&c, &ab, sizeof c), 0);
  const M aa = a * a;
  c = a;
  c *= c;
  EXPECT_EQ(std::memcmp(&c, &aa, sizeof c), 0);
}

TYPED_TEST(Matrices, DeterminantIsExactOnIntegers) {
  using M = TypeParam;
  using T = scalar_of<M>;
  for (unsigned seed = 10; seed < 30; ++seed) {
    M a = integer_matrix<M>(seed);
    EXPECT_BITS(a.det(), T(exact_det(row_major(a), M::dim))) << "seed " << seed;
  }
  M m = rows<M>(one_to_n2<M>());
  EXPECT_BITS(m.det(), T(M::dim == 2 ? -2 : 0));
  M eye = identity_of<M>();
  EXPECT_BITS(eye.det(), T(1));
  // Two equal rows.
  M twin = integer_matrix<M>(5);
  for (int j = 0; j < M::dim; ++j) twin(M::dim - 1, j) = twin(0, j);
  EXPECT_BITS(twin.det(), T(0));
}

// Each element is the exact cofactor scaled by the reciprocal of the
// determinant (the 2x2 one: divided by the determinant).
TYPED_TEST(Matrices, InverseIsTheScaledAdjugate) {
  using M = TypeParam;
  using T = scalar_of<M>;
  int tried = 0;
  for (unsigned seed = 40; tried < 12; ++seed) {
    M a = integer_matrix<M>(seed);
    const long long d = exact_det(row_major(a), M::dim);
    if (d == 0) continue;
    ++tried;
    const M before = a;
    const M inv = a.inverse();
    EXPECT_EQ(std::memcmp(&before, &a, sizeof a), 0) << "inverse changed its matrix";
    for (int i = 0; i < M::dim; ++i) {
      for (int j = 0; j < M::dim; ++j) {
        const T c = T(exact_cofactor(a, j, i));
        // A zero cofactor's sign depends on the order of its terms.
        if (c == 0) EXPECT_EQ(inv(i, j), T(0)) << "seed " << seed << " " << i << "," << j;
        else EXPECT_BITS(inv(i, j), M::dim == 2 ? c / T(d) : c * (T(1) / T(d))) << "seed " << seed << " " << i << "," << j;
      }
    }
  }
}

TYPED_TEST(Matrices, InverseOfIdentityAndDiagonals) {
  using M = TypeParam;
  using T = scalar_of<M>;
  M eye = identity_of<M>();
  M two = diagonal<M>({2, 2, 2, 2});
  const M inv = eye.inverse(), half = two.inverse();
  for (int i = 0; i < M::dim; ++i) {
    for (int j = 0; j < M::dim; ++j) {
      EXPECT_EQ(inv(i, j), T(i == j)) << i << "," << j;
      EXPECT_EQ(half(i, j), T(i == j ? 0.5 : 0)) << i << "," << j;
    }
  }

  // (1 1; 2 5) inside the identity, determinant 3: 5/3 differs from 5 * (1/3).
  M block = identity_of<M>();
  block(0, 1) = 1, block(1, 0) = 2, block(1, 1) = 5;
  EXPECT_BITS(block.inverse()(0, 0), M::dim == 2 ? T(5) / T(3) : T(5) * (T(1) / T(3)));
}

TYPED_TEST(Matrices, SingularAndNanDeterminants) {
  using M = TypeParam;
  using T = scalar_of<M>;
  const T inf = static_cast<T>(qelcuda::inf);
  // Row 1 twice row 0, and the zero matrix.
  M dependent = integer_matrix<M>(7);
  for (int j = 0; j < M::dim; ++j) dependent(1, j) = dependent(0, j) * T(2);
  EXPECT_BITS(dependent.det(), T(0));
  for (M a : {dependent, M()}) {
    const M inv = a.inverse();
    for (int k = 0; k < M::dim * M::dim; ++k) EXPECT_BITS(inv[k], inf) << k;
  }
  // NaN is not zero for the 2x2 and 3x3 test, and fails the 4x4 threshold.
  M nan_m = identity_of<M>();
  nan_m(0, 0) = std::nan("");
  const M inv = nan_m.inverse();
  for (int k = 0; k < M::dim * M::dim; ++k) {
    if (M::dim == 4) EXPECT_BITS(inv[k], inf) << k;
    else EXPECT_TRUE(std::isnan(inv[k])) << k;
  }
}

// ---- size-specific algebra -------------------------------------------------------

template <class M>
class Matrices2 : public testing::Test {};
using Mat2Types = testing::Types<cumat2, cumat2f>;
TYPED_TEST_SUITE(Matrices2, Mat2Types);

TYPED_TEST(Matrices2, DeterminantAndInverse) {
  using M = TypeParam;
  using T = scalar_of<M>;
  M a(1, 2, 3, 4);
  EXPECT_BITS(a.det(), T(-2));
  const M inv = a.inverse();
  EXPECT_BITS(inv(0, 0), T(-2));
  EXPECT_BITS(inv(0, 1), T(1));
  EXPECT_BITS(inv(1, 0), T(1.5));
  EXPECT_BITS(inv(1, 1), T(-0.5));
  M singular(1, 2, 2, 4);
  EXPECT_BITS(singular.inverse()(1, 0), static_cast<T>(qelcuda::inf));
  // (a00 a11 + 0) - a01 a10: a negative zero product does not survive.
  M negzero(-1, 0, 0, 0);
  EXPECT_BITS(negzero.det(), T(0));
}

TYPED_TEST(Matrices2, RotationTurnsCounterclockwise) {
  using M = TypeParam;
  using V = typename vec_for<M>::type;
  using T = scalar_of<M>;
  M (*rot)(const T&);
  if constexpr (std::is_same<M, cumat2>::value) rot = cumat2_rot_from_angle;
  else rot = cumat2f_rot_from_angle;
  // Single-precision cosine of pi/2 rounded to float, not a double's 6e-17.
  const T c = static_cast<T>(std::cos(static_cast<float>(qelcuda::pi / 2)));
  EXPECT_NEAR(double(c), -4.37e-8, 1e-10);
  const V turned = rot(static_cast<T>(qelcuda::pi / 2)) * V(1, 0);
  EXPECT_BITS(turned.x, c);
  EXPECT_BITS(turned.y, T(1));
  const T angle = T(0.3);
  const M r = rot(angle);
  EXPECT_BITS(r(0, 0), static_cast<T>(std::cos(float(angle))));
  EXPECT_BITS(r(0, 1), -static_cast<T>(std::sin(float(angle))));
  EXPECT_BITS(r(1, 0), static_cast<T>(std::sin(float(angle))));
  EXPECT_BITS(r(1, 1), r(0, 0));
  EXPECT_GT((r * V(1, 0)).y, T(0));
}

template <class M>
class Matrices3 : public testing::Test {};
using Mat3Types = testing::Types<cumat3, cumat3f>;
TYPED_TEST_SUITE(Matrices3, Mat3Types);

TYPED_TEST(Matrices3, InverseWithinRounding) {
  using M = TypeParam;
  using T = scalar_of<M>;
  M a(1, 2, 3, 4, 5, 6, 7, 8, 10);
  EXPECT_BITS(a.det(), T(-3));
  const M inv = a.inverse();
  const double expected[9] = {-2.0 / 3, -4.0 / 3, 1, -2.0 / 3, 11.0 / 3, -2, 1, -2, 1};
  const double tol = std::is_same<T, float>::value ? 1e-6 : 1e-15;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(double(inv(i, j)), expected[3 * i + j], tol) << i << "," << j;
  const M prod = a * inv;
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(double(prod[k]), k % 4 == 0 ? 1 : 0, 8 * tol);
}

// Sarrus from zero in its fixed term order, each product left to right.
TYPED_TEST(Matrices3, DeterminantTermOrder) {
  using M = TypeParam;
  using T = scalar_of<M>;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    M a = integer_matrix<M>(seed) / T(7) + integer_matrix<M>(seed + 100) / T(3);
    const auto e = [&](int i, int j) { return a(i, j); };
    T d = T(0);
    d = d + e(0, 0) * e(1, 1) * e(2, 2);
    d = d + e(0, 1) * e(1, 2) * e(2, 0);
    d = d + e(0, 2) * e(1, 0) * e(2, 1);
    d = d - e(1, 1) * e(2, 0) * e(0, 2);
    d = d - e(1, 2) * e(2, 1) * e(0, 0);
    d = d - e(2, 2) * e(1, 0) * e(0, 1);
    EXPECT_BITS(a.det(), d) << "seed " << seed;
  }
}

TYPED_TEST(Matrices3, HodgeDuals) {
  using M = TypeParam;
  using V = typename vec_for<M>::type;
  V (*cross)(const V&, const V&);
  if constexpr (std::is_same<M, cumat3>::value) cross = cuvec3_cross;
  else cross = cuvec3f_cross;
  const M h = hodge_dual(V(1, 2, 3));
  const M expected(0, 3, -2, -3, 0, 1, 2, -1, 0);
  EXPECT_EQ(std::memcmp(&h, &expected, sizeof h), 0);
  expect_vec(hodge_dual(h), {1, 2, 3});
  expect_vec(hodge_dual(hodge_dual(V(-4, 0.5, 9))), {-4, 0.5, 9});
  expect_vec(hodge_dual(M(1, 2, 3, 2, 5, 6, 3, 6, 9)), {0, 0, 0});
  // Only the antisymmetric part counts, halved.
  expect_vec(hodge_dual(M(0, 4, 0, 0, 0, 0, 0, 0, 0)), {0, 0, 2});
  const V v(1, 2, 3), w(-2, 5, 1);
  const V hw = h * w, wh = w * h, cwv = cross(w, v), cvw = cross(v, w);
  EXPECT_EQ(std::memcmp(&hw, &cwv, sizeof hw), 0);
  EXPECT_EQ(std::memcmp(&wh, &cvw, sizeof wh), 0);
}

TYPED_TEST(Matrices3, FactoriesAndRotations) {
  using M = TypeParam;
  using V = typename vec_for<M>::type;
  using T = scalar_of<M>;
  M (*eye)();
  M (*zeros)();
  if constexpr (std::is_same<M, cumat3>::value) eye = cumat3_eye, zeros = cumat3_zeros;
  else eye = cumat3f_eye, zeros = cumat3f_zeros;
  const M i3 = eye(), id = identity_of<M>(), z = zeros(), z0;
  EXPECT_EQ(std::memcmp(&i3, &id, sizeof id), 0);
  EXPECT_EQ(std::memcmp(&z, &z0, sizeof z), 0);

  const T quarter = static_cast<T>(qelcuda::pi / 2);
  const T c = static_cast<T>(std::cos(static_cast<float>(quarter)));
  const M r = rotmat_from_axisangle(V(0, 0, 1), quarter);
  EXPECT_BITS(r(0, 0), c);
  EXPECT_NEAR(double(r(0, 0)), -4.37e-8, 1e-10);
  EXPECT_BITS(r(0, 1), T(1));
  EXPECT_BITS(r(1, 0), T(-1));
  EXPECT_BITS(r(2, 2), T(1));
  // R * v turns by -angle, v * R by +angle.
  const M small = rotmat_from_axisangle(V(0, 0, 1), T(0.25));
  EXPECT_LT((small * V(1, 0, 0)).y, T(0));
  EXPECT_GT((V(1, 0, 0) * small).y, T(0));

  // The axis is normalised; a zero axis gives the identity for any angle.
  for (T angle : {T(0.3), T(-2), T(100)}) {
    const M a = rotmat_from_axisangle(V(0, 0, 2), angle), b = rotmat_from_axisangle(V(0, 0, 1), angle);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    const M none = rotmat_from_axisangle(V(), angle);
    EXPECT_EQ(std::memcmp(&none, &id, sizeof id), 0);
  }

  // A general axis: orthonormal, and Rodrigues' form within float accuracy.
  const V axis(1, -2, 3);
  const T angle = T(0.7);
  const M g = rotmat_from_axisangle(axis, angle);
  const M gg = g * g.transpose();
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(double(gg[k]), k % 4 == 0 ? 1 : 0, 1e-6);
  const double len = std::sqrt(14.0), u[3] = {1 / len, -2 / len, 3 / len};
  const double s = std::sin(0.7), cc = std::cos(0.7);
  const double h[3][3] = {{0, u[2], -u[1]}, {-u[2], 0, u[0]}, {u[1], -u[0], 0}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double h2 = 0;
      for (int k = 0; k < 3; ++k) h2 += h[i][k] * h[k][j];
      EXPECT_NEAR(double(g(i, j)), (i == j) + s * h[i][j] + (1 - cc) * h2, 1e-6) << i << "," << j;
    }
  }
}

TEST(Matrices3, InverseOfTinyDeterminantIsFinite) {
  cumat3 tiny(1e-100, 0, 0, 0, 1e-100, 0, 0, 0, 1e-100);
  EXPECT_DOUBLE_EQ(tiny.det(), 1e-300);
  const cumat3 inv = tiny.inverse();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) EXPECT_NEAR(inv(i, j) / 1e100, 1, 1e-14);
      else EXPECT_EQ(inv(i, j), 0.0);
    }
  }
  cumat3f ones(1, 2, 3, 4, 5, 6, 7, 8, 9);
  const cumat3f finv = ones.inverse();
  for (int k = 0; k < 9; ++k) EXPECT_BITS(finv[k], qelcuda::finf);
}

template <class M>
class Matrices4 : public testing::Test {};
using Mat4Types = testing::Types<cumat4, cumat4f>;
TYPED_TEST_SUITE(Matrices4, Mat4Types);

// |det| <= 1e-7 is singular whatever the scale; the float determinant is
// compared after widening.
TYPED_TEST(Matrices4, AbsoluteSingularThreshold) {
  using M = TypeParam;
  using T = scalar_of<M>;
  const T inf = static_cast<T>(qelcuda::inf);
  M hundredth = diagonal<M>({0.01, 0.01, 0.01, 0.01});
  for (int k = 0; k < 16; ++k) EXPECT_BITS(hundredth.inverse()[k], inf);
  M negative = diagonal<M>({-0.01, 0.01, 0.01, 0.01});
  EXPECT_BITS(negative.inverse()[5], inf);
  M tenth = diagonal<M>({0.1, 0.1, 0.1, 0.1});
  const M inv = tenth.inverse();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(double(inv(i, j)), i == j ? 10 : 0, 1e-5);

  // A determinant of exactly 1e-7 is singular; 1e-7f widens to just above it.
  M edge = diagonal<M>({1e-7, 1, 1, 1});
  M negedge = diagonal<M>({-1e-7, 1, 1, 1});
  const bool is_float = std::is_same<T, float>::value;
  EXPECT_EQ(std::isinf(edge.inverse()(0, 0)), !is_float);
  EXPECT_EQ(std::isinf(negedge.inverse()(0, 0)), !is_float);
  if (is_float) {
    EXPECT_BITS(edge.inverse()(0, 0), T(1) / T(1e-7));
  }
  M just_above = diagonal<M>({2e-7, 1, 1, 1});
  EXPECT_BITS(just_above.inverse()(0, 0), T(1) / T(2e-7));
}

// ---- entry points and device use --------------------------------------------------

TEST(VectorSelfTests, DoNothing) {
  EXPECT_EQ(captured_stdout([] {
              test_cuvec2_1();
              test_cuvec2f_1();
              test_cudavect_logic1();
              test_cudavectf_logic1();
            }),
            "");
}

__global__ void solve_kf(const cumat3* a, const cuvec3* b, cuvec3* x, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    cumat3 m = a[i];
    x[i] = m.inverse() * b[i];
  }
}

// Arrays of matrices and vectors travel to device memory as raw bytes and the
// kernel computes what the host computes, bit for bit: neither side fuses a
// product into a sum.
TEST(VectorKernels, SolveInAKernel) {
  QELCU_NEEDS_DEVICE();
  const int n = 257;
  std::vector<cumat3> a(n);
  std::vector<cuvec3> b(n), x(n);
  for (int i = 0; i < n; ++i) {
    a[i] = integer_matrix<cumat3>(i) + cumat3_eye() * 20.0;
    b[i] = cuvec3(i, 1 - i, 2);
  }
  cumat3* da = nullptr;
  cuvec3 *db = nullptr, *dx = nullptr;
  ASSERT_EQ(cudaMalloc(&da, n * sizeof(cumat3)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&db, n * sizeof(cuvec3)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dx, n * sizeof(cuvec3)), cudaSuccess);
  cudaMemcpy(da, a.data(), n * sizeof(cumat3), cudaMemcpyHostToDevice);
  cudaMemcpy(db, b.data(), n * sizeof(cuvec3), cudaMemcpyHostToDevice);
  qelcuda::launch(solve_kf, (n + 63) / 64, 64, da, db, dx, n);
  cudaDeviceSynchronize();
  cudaMemcpy(x.data(), dx, n * sizeof(cuvec3), cudaMemcpyDeviceToHost);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(da);
  cudaFree(db);
  cudaFree(dx);
  for (int i = 0; i < n; ++i) {
    const cuvec3 expected = a[i].inverse() * b[i];
    EXPECT_EQ(std::memcmp(&x[i], &expected, sizeof expected), 0) << i;
  }
}
