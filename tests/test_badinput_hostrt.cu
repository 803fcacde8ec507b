// Bad input over the host entry points, table by table: launch shapes the
// device rejects or whose thread count overflows int, null records and
// outputs, non-finite elements in the reductions, and resizes whose byte
// count no size_t holds. Every case must give its documented answer, print
// nothing else and leak no device memory (the fixture checks the registry).
//
// The unit suites already cover the rest of the bad-input ground: N <= 0 and
// null buffers for every buffer operation, null seeds and states, the
// index fall-backs of vectors, matrices and complex numbers, NaN and infinite
// operands of the math helpers, complex functions, norms, inverses and
// hashes, the file writer's other refusals and curarray_new(-1).
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcurarray.h"
#include "device_vec.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

namespace hrt = qelcu_test::hrt;
using qelcu_test::captured_stdout;
using qelcu_test::fbits;

class BadInput : public qelcu_test::RuntimeTest {};

using device_floats = qelcu_test::device_vec<float>;

const char* const invalid = "invalid configuration argument";

// ---- launch shapes -----------------------------------------------------------

// A shape the device rejects is the fill's error line, with the buffer as it
// was; a valid shape of more than INT_MAX threads fills exactly N elements.
TEST_F(BadInput, SetAllLaunchShapes) {
  struct case_t {
    const char* what;
    int n, nblocks, nthreads;
    const char* error;  // null: the fill runs
  };
  const case_t cases[] = {
      {"one thread too many", 10, 1, 1025, invalid},
      {"negative threads", 10, 4, -1, invalid},
      {"both negative", 10, -4, -4, invalid},
      {"no blocks, negative threads", 10, 0, -1, invalid},
      {"most negative blocks", 10, INT_MIN, 1, invalid},
      {"both zero", 10, 0, 0, invalid},
      {"2^32 threads", 10, 1 << 22, 1024, nullptr},
      {"largest grid over a long buffer", 1 << 23, INT_MAX, 1024, nullptr},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    device_floats d(static_cast<size_t>(c.n) + 64, -7.0f);
    const std::string out = captured_stdout([&] { qelcuda::dbuff_setall(d.ptr, c.n, 2.5f, c.nblocks, c.nthreads); });
    EXPECT_EQ(out, c.error ? std::string("qelcu::dbuff_setall error: ") + c.error + "\n" : "");
    const std::vector<float> h = d.host();
    for (int i = 0; i < c.n + 64; ++i)
      ASSERT_EQ(h[i], c.error == nullptr && i < c.n ? 2.5f : -7.0f) << "element " << i;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error was reported, not left pending";
  }
}

// Both random fills: a shape that a device rejects, or whose thread count int
// cannot hold, gives the error line before any seed is derived (the seed keeps
// its value) and nothing is launched or written.
TEST_F(BadInput, RandomFillLaunchShapes) {
  using fill_fn = void (*)(float*, int, int*, int, int);
  struct case_t {
    const char* what;
    int nblocks, nthreads;
    const char* error;
  };
  const case_t cases[] = {
      {"one thread too many", 1, 1025, invalid},
      {"no threads per block", 8, 0, invalid},
      {"negative threads", 8, -2, invalid},
      {"negative blocks of one", -1, 1, invalid},
      {"both negative, positive total", -2, -8, invalid},
      {"total 2^31", 65536, 32768, invalid},
      {"total wraps to 65536 in 32 bits", 65536, 65537, invalid},
      {"most negative times -1", INT_MIN, -1, invalid},
      {"most negative times 2", INT_MIN, 2, invalid},
      {"largest times largest", INT_MAX, INT_MAX, invalid},
      {"a valid shape of 2^31 threads", 1 << 21, 1024, "invalid argument"},
  };
  for (const fill_fn fill : {qelcuda::dbuff_rand_dpr32, qelcuda::dbuff_rand_dpr32n}) {
    for (const case_t& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string line = std::string("qelcu::dbuff_rand_dpr32 error: ") + c.error + "\n";
      device_floats d(32, 5.0f);
      int seed = 15;
      const size_t launches = hrt::call_count(hrt::op::launch);
      EXPECT_EQ(captured_stdout([&] { fill(d.ptr, 32, &seed, c.nblocks, c.nthreads); }), line);
      EXPECT_EQ(seed, 15);
      EXPECT_EQ(captured_stdout([&] { fill(d.ptr, 32, nullptr, c.nblocks, c.nthreads); }), line) << "null seed";
      EXPECT_EQ(hrt::call_count(hrt::op::launch), launches);
      EXPECT_EQ(d.host(), std::vector<float>(32, 5.0f));
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
  }
}

// ---- non-finite elements in the reductions -------------------------------------

TEST_F(BadInput, ReductionsOverNonFiniteElements) {
  const float inf = qelcuda::finf, nan = qelcuda::fnan;
  struct case_t {
    const char* what;
    int n;
    std::vector<std::pair<int, float>> set;  // over elements 1, 2, 3, ...
    float sum, lo, hi;                       // NaN: any NaN expected
  };
  // Up to 100 elements the sum runs on one thread, so every NaN or infinity
  // reaches it; the minimum and maximum of 1000 elements run on 25 x 6 threads.
  const case_t cases[] = {
      {"+inf in the sum", 50, {{17, inf}}, inf, 1, inf},
      {"-inf in the sum", 50, {{49, -inf}}, -inf, -inf, 49},
      {"both infinities in the sum", 50, {{3, inf}, {30, -inf}}, nan, -inf, inf},
      {"NaN in the sum", 50, {{20, nan}}, nan, 1, 50},
      {"infinities inside threads", 1000, {{151, inf}, {152, -inf}}, nan, -inf, inf},
      {"infinite first elements", 1000, {{0, -inf}, {1, inf}}, nan, -inf, inf},
      {"all infinite", 3, {{0, inf}, {1, inf}, {2, inf}}, inf, inf, inf},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> h(c.n);
    for (int i = 0; i < c.n; ++i) h[i] = static_cast<float>(i + 1);
    for (const auto& s : c.set) h[s.first] = s.second;
    device_floats d(h);
    float lo = 0, hi = 0, sum = 0;
    EXPECT_EQ(captured_stdout([&] {
                sum = qelcuda::dbuff_sum(d.ptr, c.n);
                qelcuda::dbuff_minmax(d.ptr, c.n, &lo, &hi);
                qelcuda::dbuff_minmax(d.ptr, c.n, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
              }),
              "");
    EXPECT_TRUE(qelcu_test::same_bits(sum, c.sum)) << sum;
    EXPECT_EQ(fbits(lo), fbits(c.lo)) << lo;
    EXPECT_EQ(fbits(hi), fbits(c.hi)) << hi;
    const std::vector<float> after = d.host();
    EXPECT_EQ(std::memcmp(after.data(), h.data(), h.size() * sizeof(float)), 0) << "the buffer is read only";
  }
}

// ---- null records and outputs ----------------------------------------------------

TEST_F(BadInput, NullRecordsAndOutputs) {
  using qelcuda::curarray;
  // No record, and a record without a device copy: -1 and nothing done.
  EXPECT_EQ(qelcuda::curarray_push<int>(nullptr), -1);
  EXPECT_EQ(qelcuda::curarray_pull<int>(nullptr), -1);
  EXPECT_EQ(qelcuda::curarray_device_new<int>(nullptr), -1);
  EXPECT_EQ(qelcuda::curarray_device_delete<int>(nullptr), 0);
  curarray<int>* q = qelcuda::curarray_new<int>(3);
  ASSERT_NE(q, nullptr);
  qelcuda::curarray_host_resize(q, 1, 4);
  EXPECT_EQ(qelcuda::curarray_push(q), -1);
  EXPECT_EQ(qelcuda::curarray_pull(q), -1);
  EXPECT_EQ(q->Narr[1], 4) << "pull without a device copy keeps the host side";
  EXPECT_EQ(qelcuda::curarray_device_delete(q), 0);
  EXPECT_EQ(live(), 0u);
  qelcuda::curarray_delete(q);
  EXPECT_EQ(qelcuda::curarray_new<int>(INT_MIN), nullptr);

  // The file writer without a shape, or with a shape that claims extents it
  // does not hold: one line, nothing written.
  qelcuda::cuarray<float> two;
  two.resize(2);
  qelcuda::cuarray<int> unbacked;
  unbacked.length = 1;
  for (const qelcuda::cuarray<int>* shape : {static_cast<const qelcuda::cuarray<int>*>(nullptr),
                                             static_cast<const qelcuda::cuarray<int>*>(&unbacked)}) {
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = qelcuda::fwrite_ndarray(fp, shape, &two); }), "fwrite_ndarray: shape=NULL\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::ftell(fp), 0L);
    std::fclose(fp);
  }
  unbacked.length = 0;
  EXPECT_EQ(captured_stdout([&] { qelcuda::fwrite_ndarray<float>(nullptr, nullptr, nullptr); }),
            "fwrite_ndarray: fp=NULL\n");
}

// ---- resizes no size_t can hold -------------------------------------------------

// An element so large that a few billion of them overflow 64-bit byte counts.
struct huge_element {
  unsigned char bytes[size_t(1) << 34];
};
// One whose INT_MAX elements fit a size_t but no address space.
struct mib_element {
  unsigned char bytes[size_t(1) << 20];
};

TEST_F(BadInput, ResizesBeyondAnyByteCount) {
  // cuarray: the language runtime's allocation failure, the record untouched,
  // whether the byte count wraps (to exactly 0 for 2^30 elements) or only
  // exceeds what any machine holds.
  qelcuda::cuarray<huge_element> a;
  for (int n : {1 << 30, INT_MAX}) {
    EXPECT_THROW(a.resize(n), std::bad_alloc) << n;
    EXPECT_EQ(a.length, 0) << n;
    EXPECT_EQ(a.data, nullptr) << n;
  }
  qelcuda::cuarray<mib_element> b;
  b.resize(2);
  b.data[1].bytes[7] = 42;
  const mib_element* held = b.data;
  EXPECT_THROW(b.resize(INT_MAX), std::bad_alloc);
  EXPECT_EQ(b.length, 2);
  EXPECT_EQ(b.data, held);
  EXPECT_EQ(b.data[1].bytes[7], 42);

  // curarray: a failed allocation changes nothing, whatever the byte count
  // would have wrapped to.
  qelcuda::curarray<huge_element>* q = qelcuda::curarray_new<huge_element>(2);
  ASSERT_NE(q, nullptr);
  for (int n : {1 << 30, INT_MAX}) {
    qelcuda::curarray_host_resize(q, 0, n);
    EXPECT_EQ(q->Narr[0], 0) << n;
    EXPECT_EQ(q->hostarr[0], nullptr) << n;
  }
  qelcuda::curarray_host_resize(q, INT_MAX, 1);
  qelcuda::curarray_host_resize(q, INT_MIN, 1);
  EXPECT_EQ(q->Narr[0] + q->Narr[1], 0) << "bad indices do nothing";
  qelcuda::curarray_delete(q);
}

// ---- non-finite complex operands -------------------------------------------------

// The trigonometric and hyperbolic functions work through exponentials and
// general products, so a NaN or an infinity in either part of the operand
// reaches both parts of the result as NaN (inf * 0 on the way).
template <class C>
void complex_functions_of_nonfinite_operands() {
  using T = decltype(C().re);
  const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
  using fn = C (*)(const C&);
  const struct {
    const char* name;
    fn f;
  } fns[] = {{"sin", qelcuda::cmp::sin<T>},   {"cos", qelcuda::cmp::cos<T>},   {"tan", qelcuda::cmp::tan<T>},
             {"sinh", qelcuda::cmp::sinh<T>}, {"cosh", qelcuda::cmp::cosh<T>}, {"tanh", qelcuda::cmp::tanh<T>}};
  const C operands[] = {C(nan, 0), C(0, nan), C(nan, nan), C(inf, 0), C(0, inf), C(-inf, 1), C(1, -inf)};
  for (const auto& f : fns) {
    for (const C& z : operands) {
      const C r = f.f(z);
      EXPECT_TRUE(std::isnan(r.re) && std::isnan(r.im)) << f.name << "(" << z.re << ", " << z.im << ") = (" << r.re
                                                       << ", " << r.im << ")";
    }
  }
  // The exponential and logarithm keep a NaN in the part it reaches.
  for (const C& z : {C(nan, 0), C(0, nan), C(nan, nan)}) {
    const C e = qelcuda::cmp::exp(z);
    EXPECT_TRUE(std::isnan(e.re) && std::isnan(e.im)) << "exp(" << z.re << ", " << z.im << ")";
    EXPECT_TRUE(std::isnan(qelcuda::cmp::log(z).re)) << "log(" << z.re << ", " << z.im << ")";
  }
}

TEST(BadInputValues, ComplexFunctionsOfNonFiniteOperands) {
  complex_functions_of_nonfinite_operands<qelcuda::cmp::cucomp128>();
  complex_functions_of_nonfinite_operands<qelcuda::cmp::cucomp64>();
}

}  // namespace
