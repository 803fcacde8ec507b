// Device buffer operations: reductions, fill, random fill, and the benchmark
// routine's file; and the row-by-row schedule of grid-stride kernels.
#include "qelcuda/detail/grid_stride.h"
#include "qelcuda/qelcu_gridstride.h"
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcurandlcg.h"
#include "device_math.h"
#include "dops_reference.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace hrt = qelcu_test::hrt;
namespace lcg = qelcuda::random::lcg;
using qelcu_test::captured_stdout;
using qelcu_test::fbits;

using qelcu_test::bits_of;
using qelcu_test::device_vec;
using qelcu_test::expected_fill;
using qelcu_test::mixed;
using qelcu_test::ordered_sum;
using qelcu_test::seed_table;

namespace {

using Dops = qelcu_test::RuntimeTest;

// ---- the schedules ---------------------------------------------------------------
// Each thread folds the indices it visits, in order, into a hash: any change of
// a thread's order or of its set of elements changes its output.
struct order_op {
  uint64_t* out;
  long n;
  using state = uint64_t;
  QELCU_HD_INLINE uint64_t start(const long i0) const { return 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(i0); }
  QELCU_HD_INLINE void first(uint64_t& h, const long i) const { h = (h ^ static_cast<uint64_t>(i)) * 3u + 1u; }
  QELCU_HD_INLINE void step(uint64_t& h, const long i) const { h = (h ^ static_cast<uint64_t>(i)) * 0x100000001B3ull; }
  QELCU_HD_INLINE void finish(const uint64_t& h, const long i0, const bool visited) const {
    out[i0] = visited ? h : ~h;
  }
};

__global__ void order_kf(uint64_t* out, int n) { qelcuda::detail::grid_stride_kernel_body(order_op{out, n}); }

}  // namespace

TEST_F(Dops, RowByRowKeepsEveryThreadsOrder) {
  struct case_t {
    int nblocks, nthreads, n;
  };
  // Fewer elements than threads, one partial row, many rows, and thread groups
  // that straddle the runner's group size and the CPU threads' ranges.
  const case_t cases[] = {{1, 1, 7},     {3, 5, 2},      {3, 5, 15},   {4, 8, 1000}, {10, 512, 123457},
                          {9, 700, 6301}, {7, 1000, 9999}, {256, 512, 300000}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nblocks << "x" << c.nthreads << ", n=" << c.n);
    const size_t total = size_t(c.nblocks) * c.nthreads;
    std::vector<std::vector<uint64_t>> results;
    for (int threads : {1, 3, 0}) {
      hrt::set_threads(threads);
      device_vec<uint64_t> rows(total), plain(total);
      qelcuda::detail::launch_grid_stride<order_op>(order_kf, c.nblocks, c.nthreads, rows.ptr, c.n);
      qelcuda::launch(order_kf, c.nblocks, c.nthreads, plain.ptr, c.n);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(rows.host(), plain.host()) << threads << " CPU threads";
      results.push_back(rows.host());
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

TEST_F(Dops, RowByRowLaunchesAreCheckedLikeAnyLaunch) {
  QELCU_NEEDS_HOST_RUNTIME();
  device_vec<uint64_t> out(4, 5u);
  qelcuda::detail::launch_grid_stride<order_op>(order_kf, 1, 2000, out.ptr, 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  qelcuda::detail::launch_grid_stride<order_op>(order_kf, 1, 4, out.ptr, 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(out.host(), std::vector<uint64_t>(4, 5u)) << "nothing ran";
}

namespace {
struct count_body {
  uint64_t* out;
  QELCU_HD_INLINE void operator()(const long i) const { out[i] += 1; }
};
}  // namespace

// Threads are numbered by x alone, so in any other shape several would share
// an index and its elements: such shapes are refused, and nothing runs.
TEST_F(Dops, GridStrideShapesMustBeOneDimensional) {
  const std::pair<dim3, dim3> shapes[] = {
      {dim3(2, 2), dim3(4)}, {dim3(2), dim3(4, 2)}, {dim3(1, 1, 2), dim3(8)}, {dim3(8), dim3(1, 1, 2)}};
  for (const auto& [grid, block] : shapes) {
    SCOPED_TRACE(testing::Message() << "grid " << grid.x << "x" << grid.y << "x" << grid.z << ", block " << block.x
                                    << "x" << block.y << "x" << block.z);
    device_vec<uint64_t> out(64, 5u);
    qelcuda::grid_stride_for(grid, block, 10, count_body{out.ptr});
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "grid_stride_for";
    qelcuda::grid_stride_launch(grid, block, order_op{out.ptr, 10});
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "grid_stride_launch";
    qelcuda::detail::launch_grid_stride<order_op>(order_kf, grid, block, out.ptr, 10);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "launch_grid_stride";
    EXPECT_EQ(out.host(), std::vector<uint64_t>(64, 5u)) << "something ran";
  }
}

// ---- reductions ------------------------------------------------------------------
TEST(DopsShape, ReductionLaunchShapes) {
  const struct {
    int n, blocks, threads;
  } sum[] = {{1, 1, 1}, {100, 1, 1}, {101, 10, 3}, {1000, 10, 10}, {2621439, 10, 511}, {2621440, 10, 512}, {INT32_MAX, 10, 512}};
  for (const auto& c : sum) {
    const auto s = qelcuda::detail::dbuff_sum_shape(c.n);
    EXPECT_EQ(s.nblocks, c.blocks) << c.n;
    EXPECT_EQ(s.nthreads, c.threads) << c.n;
  }
  const struct {
    int n, blocks, threads;
  } minmax[] = {{1, 1, 1}, {25, 1, 1}, {26, 25, 1}, {2500, 25, 10}, {6553600, 25, 512}, {INT32_MAX, 25, 512}};
  for (const auto& c : minmax) {
    const auto s = qelcuda::detail::dbuff_minmax_shape(c.n);
    EXPECT_EQ(s.nblocks, c.blocks) << c.n;
    EXPECT_EQ(s.nthreads, c.threads) << c.n;
  }
}

TEST_F(Dops, SumIsTheOrderedSumOfItsLaunchShape) {
  for (int n : {1, 100, 101, 1000, 4099, 2621440 + 7}) {
    const std::vector<float> v = mixed(n, n);
    const auto shape = qelcuda::detail::dbuff_sum_shape(n);
    const int total = shape.nblocks * shape.nthreads;
    device_vec<float> d(v);
    std::string out;
    float got = 0.0f;
    out = captured_stdout([&] { got = qelcuda::dbuff_sum(d.ptr, n); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(fbits(got), fbits(ordered_sum(v, total))) << n;

    // The kernel run thread by thread leaves the same partials.
    device_vec<float> partial(total, -1.0f);
    qelcuda::launch(qelcuda::dbuff_sum_kf<float>, shape.nblocks, shape.nthreads, d.ptr, n, partial.ptr);
    float from_kernel = 0.0f;
    for (float p : partial.host()) from_kernel += p;
    EXPECT_EQ(fbits(got), fbits(from_kernel)) << n;

    hrt::set_threads(1);
    EXPECT_EQ(fbits(qelcuda::dbuff_sum(d.ptr, n)), fbits(got)) << n << " on one CPU thread";
    hrt::set_threads(0);
  }
}

TEST_F(Dops, EmptyInputsTouchNothing) {
  QELCU_NEEDS_HOST_RUNTIME();
  device_vec<float> d(8, 1.0f);
  // A pending fault would fire on any allocation or launch.
  hrt::inject_fault(hrt::op::malloc, 1, cudaErrorMemoryAllocation);
  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  const std::string out = captured_stdout([&] {
    for (int n : {0, -1, INT32_MIN}) {
      EXPECT_EQ(qelcuda::dbuff_sum(d.ptr, n), 0.0f);
      float lo = 5, hi = 5;
      qelcuda::dbuff_minmax(d.ptr, n, &lo, &hi);
      EXPECT_EQ(lo, 0.0f);
      EXPECT_EQ(hi, 0.0f);
      qelcuda::dbuff_setall(d.ptr, n, 3.0f);
      int seed = 4;
      qelcuda::dbuff_rand_dpr32(d.ptr, n, &seed, 2, 2);
      qelcuda::dbuff_rand_dpr32n(d.ptr, n, &seed, 2, 2);
      EXPECT_EQ(seed, 4);
    }
    EXPECT_EQ(qelcuda::dbuff_sum<float>(nullptr, 8), 0.0f);
    float lo = 5, hi = 5;
    qelcuda::dbuff_minmax<float>(nullptr, 8, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
    qelcuda::dbuff_minmax<float>(nullptr, 8, nullptr, nullptr);
    qelcuda::dbuff_setall<float>(nullptr, 8, 3.0f);
    int seed = 4;
    qelcuda::dbuff_rand_dpr32(nullptr, 8, &seed, 2, 2);
    EXPECT_EQ(seed, 4);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(d.host(), std::vector<float>(8, 1.0f));
  float* probe = nullptr;
  EXPECT_EQ(cudaMalloc(&probe, 4), cudaErrorMemoryAllocation) << "the fault was still pending";
  cudaFree(probe);
}

TEST_F(Dops, MinMaxAndNaN) {
  const float qnan = qelcuda::fnan;
  struct case_t {
    const char* what;
    int n;
    std::vector<std::pair<int, float>> set;  // elements changed from 1, 2, 3, …
    float lo, hi;                            // NaN: expect NaN
  };
  // N = 1000: 25 blocks of 6 threads, so thread t visits t, t + 150, …
  const case_t cases[] = {
      {"one element", 1, {}, 1.0f, 1.0f},
      {"plain", 1000, {{500, -4.0f}, {777, 5000.0f}}, -4.0f, 5000.0f},
      {"NaN first", 1000, {{0, qnan}}, qnan, qnan},
      {"NaN inside thread 0", 1000, {{150, qnan}}, 1.0f, 1000.0f},
      {"NaN last", 1000, {{999, qnan}}, 1.0f, 999.0f},
      // A NaN first element of thread 7 drops the thread, and its extremes with it.
      {"NaN first of thread 7", 1000, {{7, qnan}, {157, -50.0f}, {307, 9000.0f}}, 1.0f, 1000.0f},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v(c.n);
    for (int i = 0; i < c.n; ++i) v[i] = static_cast<float>(i + 1);
    for (const auto& [i, x] : c.set) v[i] = x;
    device_vec<float> d(v);
    float lo = 0, hi = 0;
    EXPECT_EQ(captured_stdout([&] { qelcuda::dbuff_minmax(d.ptr, c.n, &lo, &hi); }), "");
    if (std::isnan(c.lo)) {
      EXPECT_TRUE(std::isnan(lo));
      EXPECT_TRUE(std::isnan(hi));
    } else {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    }
    float only = 0;
    qelcuda::dbuff_minmax(d.ptr, c.n, &only, nullptr);
    EXPECT_EQ(fbits(only), fbits(lo));
    qelcuda::dbuff_minmax(d.ptr, c.n, nullptr, &only);
    EXPECT_EQ(fbits(only), fbits(hi));
  }
}

TEST_F(Dops, MinMaxMatchesTheKernelThreadByThread) {
  for (int n : {26, 1001, 6553600 + 3}) {
    const std::vector<float> v = mixed(n, 3 * n);
    device_vec<float> d(v);
    const auto shape = qelcuda::detail::dbuff_minmax_shape(n);
    const size_t total = size_t(shape.nblocks) * shape.nthreads;
    device_vec<float> mx(total), mn(total);
    qelcuda::launch(qelcuda::dbuff_minmax_kf<float>, shape.nblocks, shape.nthreads, d.ptr, n, mx.ptr, mn.ptr);
    const std::vector<float> hmx = mx.host(), hmn = mn.host();
    float hi = hmx[0], lo = hmn[0];
    for (size_t i = 1; i < total; ++i) {
      hi = hmx[i] > hi ? hmx[i] : hi;
      lo = hmn[i] < lo ? hmn[i] : lo;
    }
    float got_lo = 0, got_hi = 0;
    qelcuda::dbuff_minmax(d.ptr, n, &got_lo, &got_hi);
    EXPECT_EQ(fbits(got_lo), fbits(lo)) << n;
    EXPECT_EQ(fbits(got_hi), fbits(hi)) << n;
  }
}

TEST_F(Dops, FailuresArePrintedAndLeakNothing) {
  QELCU_NEEDS_HOST_RUNTIME();
  device_vec<float> d(1000, 1.0f);
  struct case_t {
    const char* what;
    hrt::op which;
    cudaError_t code;
    std::function<void()> call;
    const char* out;
  };
  float lo = 3, hi = 3;
  const case_t cases[] = {
      {"sum launch", hrt::op::launch, cudaErrorLaunchOutOfResources, [&] { qelcuda::dbuff_sum(d.ptr, 1000); },
       "qelcu::dbuff_sum error: too many resources requested for launch\n"},
      {"sum partials", hrt::op::malloc, cudaErrorMemoryAllocation,
       [&] { EXPECT_EQ(qelcuda::dbuff_sum(d.ptr, 1000), 0.0f); }, "qelcu::dbuff_sum error: out of memory\n"},
      {"minmax launch", hrt::op::launch, cudaErrorLaunchOutOfResources, [&] { qelcuda::dbuff_minmax(d.ptr, 1000, &lo, &hi); },
       "qelcu::dbuff_minmax error: too many resources requested for launch\n"},
      {"minmax partials", hrt::op::malloc, cudaErrorMemoryAllocation,
       [&] {
         qelcuda::dbuff_minmax(d.ptr, 1000, &lo, &hi);
         EXPECT_EQ(lo, 0.0f);
         EXPECT_EQ(hi, 0.0f);
       },
       "qelcu::dbuff_minmax error: out of memory\n"},
      {"setall launch", hrt::op::launch, cudaErrorLaunchOutOfResources, [&] { qelcuda::dbuff_setall(d.ptr, 1000, 2.0f); },
       "qelcu::dbuff_setall error: too many resources requested for launch\n"},
  };
  for (const case_t& c : cases) {
    hrt::inject_fault(c.which, 1, c.code);
    EXPECT_EQ(captured_stdout(c.call), c.out) << c.what;
    hrt::clear_faults();
  }
  EXPECT_EQ(d.host(), std::vector<float>(1000, 1.0f));
}

// Each of these counts converted to int would be 5, or INT_MIN.
TEST_F(Dops, CountsIntCannotHoldAreRefusedNotNarrowed) {
  device_vec<float> d(8, 1.0f);
  const size_t wide = (size_t(1) << 32) + 5;
  const long negative = -(1L << 32) + 5, above = 1L + INT_MAX;
  float lo = 3, hi = 3, sum = -1, sum_negative = -1, sum_above = -1;
  EXPECT_EQ(captured_stdout([&] {
              sum = qelcuda::dbuff_sum(d.ptr, wide);
              sum_negative = qelcuda::dbuff_sum(d.ptr, negative);
              sum_above = qelcuda::dbuff_sum(d.ptr, above);
              qelcuda::dbuff_minmax(d.ptr, wide, &lo, &hi);
              qelcuda::dbuff_setall(d.ptr, wide, 2.0f);
              qelcuda::dbuff_setall(d.ptr, negative, 2.0f, 1, 8);
            }),
            "qelcu::dbuff_sum error: invalid argument\n"
            "qelcu::dbuff_sum error: invalid argument\n"
            "qelcu::dbuff_sum error: invalid argument\n"
            "qelcu::dbuff_minmax error: invalid argument\n"
            "qelcu::dbuff_setall error: invalid argument\n"
            "qelcu::dbuff_setall error: invalid argument\n");
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(sum_negative, 0.0f);
  EXPECT_EQ(sum_above, 0.0f);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  EXPECT_EQ(d.host(), std::vector<float>(8, 1.0f));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Counts of other types that int holds are those counts.
  EXPECT_EQ(captured_stdout([&] {
              qelcuda::dbuff_setall(d.ptr, size_t(4), 2.0f);
              sum = qelcuda::dbuff_sum(d.ptr, 8u);
              qelcuda::dbuff_minmax(d.ptr, 8L, &lo, &hi);
              EXPECT_EQ(qelcuda::dbuff_sum(d.ptr, -1L), 0.0f);
            }),
            "");
  EXPECT_EQ(sum, 12.0f);
  EXPECT_EQ(lo, 1.0f);
  EXPECT_EQ(hi, 2.0f);
}

// A float buffer at an address that is not a multiple of 4: on a GPU the
// kernel ends with the sticky misaligned-address error; the CPU runtime runs
// nothing on it.
TEST_F(Dops, MisalignedBuffersAreTheGpusMisalignedAddress) {
  constexpr int n = 1024;
  float sum = -1, lo = -1, hi = -1;
  int seed = 7;
  struct case_t {
    const char* what;
    std::function<void(float*)> call;
    const char* line;
  };
  const case_t cases[] = {
      {"sum", [&](float* p) { sum = qelcuda::dbuff_sum(p, n); }, "qelcu::dbuff_sum error"},
      {"extremes", [&](float* p) { qelcuda::dbuff_minmax(p, n, &lo, &hi); }, "qelcu::dbuff_minmax error"},
      {"fill", [&](float* p) { qelcuda::dbuff_setall(p, n, 2.0f); }, "qelcu::dbuff_setall error"},
      {"uniform fill", [&](float* p) { qelcuda::dbuff_rand_dpr32(p, n, &seed, 4, 32); }, "qelcu::dbuff_rand_dpr32 error"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, (n + 1) * sizeof(float)), cudaSuccess);
#if QELCUDA_BACKEND_HOST
    const size_t launches = hrt::call_count(hrt::op::launch), mallocs = hrt::call_count(hrt::op::malloc);
#endif
    EXPECT_EQ(captured_stdout([&] { c.call(reinterpret_cast<float*>(d + 1)); }),
              std::string(c.line) + ": misaligned address\n");
#if QELCUDA_BACKEND_HOST
    EXPECT_EQ(hrt::call_count(hrt::op::launch), launches) << "a kernel ran on it";
    EXPECT_EQ(hrt::call_count(hrt::op::malloc), mallocs);
#endif
    EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress) << "not sticky";
    cudaDeviceReset();  // which frees d
  }
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  // A GPU derives the seeds before its kernel fails.
  if (QELCUDA_BACKEND_HOST) {
    EXPECT_EQ(seed, 7);
  }
}

// ---- fill ----------------------------------------------------------------------
TEST_F(Dops, SetAllTouchesExactlyNElements) {
  struct case_t {
    int n, nblocks, nthreads;
  };
  for (int threads : {1, 3, 0}) {
    hrt::set_threads(threads);
    for (const case_t c : {case_t{100, 4, 64}, {1000, 4, 64}, {1, 1, 1}, {5000, qelcuda::qelcu_defnblocks, qelcuda::qelcu_defnthreads}}) {
      device_vec<float> d(c.n + 300, -7.0f);
      EXPECT_EQ(captured_stdout([&] { qelcuda::dbuff_setall(d.ptr, c.n, 2.5f, c.nblocks, c.nthreads); }), "");
      const std::vector<float> h = d.host();
      for (int i = 0; i < c.n + 300; ++i) ASSERT_EQ(h[i], i < c.n ? 2.5f : -7.0f) << "element " << i << " of " << c.n;
    }
  }
  hrt::set_threads(0);
  device_vec<float> d(10, 0.0f);
  qelcuda::dbuff_setall(d.ptr, 10, 4.0f);  // the default shape
  EXPECT_EQ(d.host(), std::vector<float>(10, 4.0f));
  for (const auto& shape : {std::pair<int, int>{1, 0}, {0, 1}, {1, 2000}, {-1, 4}}) {
    EXPECT_EQ(captured_stdout([&] { qelcuda::dbuff_setall(d.ptr, 10, 1.0f, shape.first, shape.second); }),
              "qelcu::dbuff_setall error: invalid configuration argument\n");
  }
  EXPECT_EQ(d.host(), std::vector<float>(10, 4.0f));
}

// Fills larger than the caches take another store path on the host; it must
// cover its share exactly from an unaligned start, with the value's exact bits.
TEST_F(Dops, LargeFillIsExactFromAnUnalignedStart) {
  constexpr int n = 9000001, pad = 16;  // 36 MB, from 12 bytes past a cache line
  device_vec<float> d(n + 2 * pad + 3, -7.0f);
  const float value = -0.0f;
  for (int threads : {1, 0}) {
    hrt::set_threads(threads);
    qelcuda::dbuff_setall(d.ptr + pad + 3, n, value);
    const std::vector<float> h = d.host();
    long wrong = 0;
    for (size_t i = 0; i < h.size(); ++i) {
      const bool inside = i >= pad + 3 && i < size_t(pad + 3 + n);
      wrong += !qelcu_test::same_bits(h[i], inside ? value : -7.0f);
    }
    EXPECT_EQ(wrong, 0) << threads << " threads";
    qelcuda::dbuff_setall(d.ptr, n + 2 * pad + 3, -7.0f);
  }
  hrt::set_threads(0);
}

// ---- random fill -----------------------------------------------------------------
namespace {

using fill_fn = void (*)(float*, int, int*, int, int);

}  // namespace

TEST_F(Dops, RandomFillElementMapping) {
  struct case_t {
    int nblocks, nthreads, n;
  };
  const case_t cases[] = {{1, 1, 5}, {2, 3, 20}, {4, 8, 10}, {3, 5, 47}, {7, 33, 2000}};
  for (const bool normal : {false, true}) {
    const fill_fn fill = normal ? qelcuda::dbuff_rand_dpr32n : qelcuda::dbuff_rand_dpr32;
    for (const case_t& c : cases) {
      for (const int start : {15, -3, 0}) {
        SCOPED_TRACE(testing::Message() << (normal ? "normal " : "uniform ") << c.nblocks << "x" << c.nthreads
                                        << ", n=" << c.n << ", seed " << start);
        const int total = c.nblocks * c.nthreads;
        const std::vector<int> table = seed_table(start, total);
        device_vec<float> d(c.n + 16, -9.0f);
        int seed = start;
        EXPECT_EQ(captured_stdout([&] { fill(d.ptr, c.n, &seed, c.nblocks, c.nthreads); }), "");
        EXPECT_EQ(seed, table.back()) << "the last derived seed is written back";
        std::vector<float> want = expected_fill(table, c.n, normal);
        want.resize(c.n + 16, -9.0f);
        // Normal draws go through the device's logarithm and cosine on a GPU.
        const auto expect_fill = [&](const std::vector<float>& got) {
          if (!normal || QELCUDA_BACKEND_HOST) {
            EXPECT_EQ(bits_of(got), bits_of(want));
            return;
          }
          for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(qelcu_test::within_ulps(got[i], want[i], qelcu_test::normal_draw_ulps<float>())) << i;
        };
        expect_fill(d.host());

        // The kernel run thread by thread on the same table gives the same result.
        device_vec<int> dtable(table);
        device_vec<float> plain(c.n + 16, -9.0f);
        qelcuda::launch(normal ? qelcuda::dbuff_rand_dpr32n_kf : qelcuda::dbuff_rand_dpr32_kf, c.nblocks, c.nthreads,
                        plain.ptr, c.n, dtable.ptr);
        expect_fill(plain.host());
      }
    }
  }
}

TEST_F(Dops, RandomFillContinuesFromTheWrittenBackSeed) {
  const int n = 3000, nb = 4, nt = 16;
  device_vec<float> a(n), b(n), c(n);
  int s1 = 15, s2 = 15;
  qelcuda::dbuff_rand_dpr32(a.ptr, n, &s1, nb, nt);
  qelcuda::dbuff_rand_dpr32(b.ptr, n, &s2, nb, nt);
  EXPECT_EQ(bits_of(a.host()), bits_of(b.host())) << "same seed, same buffer";
  EXPECT_EQ(s1, s2);
  const int written = s1;
  qelcuda::dbuff_rand_dpr32(c.ptr, n, &s1, nb, nt);
  EXPECT_NE(bits_of(c.host()), bits_of(a.host()));
  EXPECT_EQ(bits_of(c.host()), bits_of(expected_fill(seed_table(written, nb * nt), n, false)));

  // A null seed is a seed of 1; the normal draws go through the device's
  // logarithm and cosine on a GPU.
  qelcuda::dbuff_rand_dpr32n(a.ptr, n, nullptr, nb, nt);
  const std::vector<float> normal = a.host(), want = expected_fill(seed_table(1, nb * nt), n, true);
  if (QELCUDA_BACKEND_HOST) {
    EXPECT_EQ(bits_of(normal), bits_of(want));
  } else {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(qelcu_test::within_ulps(normal[i], want[i], qelcu_test::normal_draw_ulps<float>())) << i;
  }
}

TEST_F(Dops, RandomFillDoesNotDependOnCpuThreads) {
  const int n = 1 << 20;
  std::vector<std::vector<float>> got;
  for (int threads : {1, 0}) {
    hrt::set_threads(threads);
    device_vec<float> d(n);
    int seed = 15;
    qelcuda::dbuff_rand_dpr32n(d.ptr, n, &seed, qelcuda::qelcu_defnblocks, qelcuda::qelcu_defnthreads);
    got.push_back(d.host());
  }
  EXPECT_EQ(bits_of(got[0]), bits_of(got[1]));
}

TEST_F(Dops, Dpr64FillDoesNothing) {
  QELCU_NEEDS_HOST_RUNTIME();
  device_vec<float> d(64, 3.0f);
  long seed = 77;
  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(captured_stdout([&] { qelcuda::dbuff_rand_dpr64(d.ptr, 64, &seed, 2, 8); }), "");
  qelcuda::dbuff_rand_dpr64(nullptr, -1, nullptr, -1, 0);
  EXPECT_EQ(seed, 77);
  EXPECT_EQ(d.host(), std::vector<float>(64, 3.0f));
}

TEST_F(Dops, RandomFillFailures) {
  QELCU_NEEDS_HOST_RUNTIME();
  struct case_t {
    const char* what;
    int nblocks, nthreads;
    hrt::op which;  // injected on its first call, when nth > 0
    int nth;
    const char* error;
    bool advances_seed;
  };
  // A shape is refused before any seed is derived; a launch that fails after
  // the tables were built has advanced it.
  const case_t cases[] = {
      {"launch failure", 2, 8, hrt::op::launch, 1, "too many resources requested for launch", true},
      {"device table", 2, 8, hrt::op::malloc, 1, "out of memory", false},
      {"no threads", 0, 8, hrt::op::malloc, 0, "invalid configuration argument", false},
      {"negative blocks", -1, 512, hrt::op::malloc, 0, "invalid configuration argument", false},
      {"negative total", -2, 8, hrt::op::malloc, 0, "invalid configuration argument", false},
      {"too many threads per block", 1, 2048, hrt::op::malloc, 0, "invalid configuration argument", false},
      {"total beyond int", 1 << 21, 1024, hrt::op::malloc, 0, "invalid argument", false},
  };
  for (const fill_fn fill : {qelcuda::dbuff_rand_dpr32, qelcuda::dbuff_rand_dpr32n}) {
    for (const case_t& c : cases) {
      SCOPED_TRACE(c.what);
      device_vec<float> d(32, 5.0f);
      if (c.nth > 0) hrt::inject_fault(c.which, c.nth, c.which == hrt::op::malloc ? cudaErrorMemoryAllocation : cudaErrorLaunchOutOfResources);
      int seed = 15;
      EXPECT_EQ(captured_stdout([&] { fill(d.ptr, 32, &seed, c.nblocks, c.nthreads); }),
                std::string("qelcu::dbuff_rand_dpr32 error: ") + c.error + "\n");
      hrt::clear_faults();
      EXPECT_EQ(seed != 15, c.advances_seed);
      EXPECT_EQ(d.host(), std::vector<float>(32, 5.0f)) << "nothing ran";
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
  }
}

// The host table cannot be had: run in a child whose address space is capped
// below the table's size.
TEST_F(Dops, RandomFillWithoutHostTable) {
  QELCU_NEEDS_HOST_RUNTIME();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hrt::set_threads(1);
        float* d = nullptr;
        cudaMalloc(&d, 64 * sizeof(float));
        const size_t live = hrt::live_allocations();
        rlimit cap{};
        getrlimit(RLIMIT_AS, &cap);
        // 2^26 seeds need 256 MB on the host alone.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        cap.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t(64) << 20);
        setrlimit(RLIMIT_AS, &cap);
        int seed = 15;
        const std::string out = captured_stdout([&] { qelcuda::dbuff_rand_dpr32(d, 64, &seed, 65536, 1024); });
        const bool ok = out == "qelcu::dbuff_rand_dpr32 error: out of memory\n" && seed == 15 &&
                        hrt::live_allocations() == live;
        std::fprintf(stderr, "%s", ok ? "refused cleanly" : out.c_str());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "refused cleanly");
}

// ---- the benchmark routine ---------------------------------------------------------
namespace {

// Runs test_dbuff_rand_dpr32 in a fresh directory; returns what it printed.
std::string run_benchmark_in(const std::filesystem::path& dir) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const std::string out = captured_stdout(qelcuda::test_dbuff_rand_dpr32);
  std::filesystem::current_path(old);
  return out;
}

std::filesystem::path fresh_dir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

TEST_F(Dops, BenchmarkWithoutItsDirectoryAllocatesNothing) {
  QELCU_NEEDS_HOST_RUNTIME();
  const auto dir = fresh_dir("qelcu_nodir");
  hrt::inject_fault(hrt::op::malloc, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(run_benchmark_in(dir),
            "Tests of dbuff_rand_dpr32...\n"
            "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing.\n");
  int* probe = nullptr;
  EXPECT_EQ(cudaMalloc(&probe, 4), cudaErrorMemoryAllocation) << "the routine allocated";
  cudaFree(probe);
  std::filesystem::remove_all(dir);
}

// Zeros left in the host array, or the previous pass's draws, must not be
// stored as if they were this pass's draws.
TEST_F(Dops, BenchmarkWritesNoRecordAfterAFailedAllocationOrCopy) {
  QELCU_NEEDS_HOST_RUNTIME();
  const std::string time = R"( time: [0-9]+\.[0-9]{3} msec\n)";
  const std::string pass = "dbuff_rand_dpr32 exec" + time + "copy \\(5000,5000\\) to host" + time;
  const std::string npass = "dbuff_rand_dpr32n exec" + time + "copy \\(5000,5000\\) to host" + time;
  struct case_t {
    const char* what;
    hrt::op which;
    int nth;
    std::string out;         // after the banner
    uintmax_t records;       // left in the file
  };
  // Each fill copies its seed table up first: the copies back are the 2nd and 4th.
  const case_t cases[] = {
      {"the buffer's allocation", hrt::op::malloc, 1, "qelcu::test_dbuff_rand_dpr32 error: out of memory\n", 0},
      {"the first copy back", hrt::op::memcpy, 2, pass + "qelcu::test_dbuff_rand_dpr32 error: invalid argument\n", 0},
      {"the second copy back", hrt::op::memcpy, 4,
       pass + npass + "qelcu::test_dbuff_rand_dpr32 error: invalid argument\n", 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = fresh_dir("qelcu_bench_fault");
    std::filesystem::create_directories(dir / "test_scripts");
    hrt::inject_fault(c.which, c.nth, c.which == hrt::op::malloc ? cudaErrorMemoryAllocation : cudaErrorInvalidValue);
    const std::string out = run_benchmark_in(dir);
    hrt::clear_faults();
    EXPECT_TRUE(std::regex_match(out, std::regex("Tests of dbuff_rand_dpr32\\.\\.\\.\n" + c.out))) << out;
    EXPECT_EQ(std::filesystem::file_size(dir / "test_scripts" / "test_dbuff_rand_dpr32.bin"), c.records * 100000012u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(Dops, BenchmarkFileIsReproducibleAcrossThreadCounts) {
  const auto dir = fresh_dir("qelcu_bench");
  std::filesystem::create_directories(dir / "test_scripts");
  const auto file = dir / "test_scripts" / "test_dbuff_rand_dpr32.bin";
  const auto first = dir / "first.bin";

  const std::string out = run_benchmark_in(dir);
  const std::string time = R"( time: [0-9]+\.[0-9]{3} msec\n)";
  const std::regex lines("Tests of dbuff_rand_dpr32\\.\\.\\.\n"
                         "dbuff_rand_dpr32 exec" + time + "copy \\(5000,5000\\) to host" + time +
                         "dbuff_rand_dpr32n exec" + time + "copy \\(5000,5000\\) to host" + time);
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
  ASSERT_EQ(std::filesystem::file_size(file), 200000024u);
  std::filesystem::rename(file, first);

  hrt::set_threads(1);
  run_benchmark_in(dir);
  hrt::set_threads(0);
  EXPECT_TRUE(same_file(first, file)) << "one CPU thread and all of them wrote different files";

  // Both records: the count, the extents, and the draws of seed 15 on 256 x 512
  // threads, the second pass continuing from the seed the first wrote back.
  std::ifstream in(first, std::ios::binary);
  const int total = qelcuda::qelcu_defnblocks * qelcuda::qelcu_defnthreads;
  int start = 15;
  for (const bool normal : {false, true}) {
    int head[3];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 5000);
    EXPECT_EQ(head[2], 5000);
    std::vector<float> data(25000000);
    in.read(reinterpret_cast<char*>(data.data()), data.size() * sizeof(float));
    const std::vector<int> table = seed_table(start, total);
    const std::vector<float> want = expected_fill(table, 2 * total + 5, normal);
    for (int i : {0, 1, total - 1, total, 2 * total + 4}) EXPECT_EQ(fbits(data[i]), fbits(want[i])) << "element " << i;
    double sum = 0;
    for (float x : data) sum += x;
    EXPECT_NEAR(sum / data.size(), normal ? 0.0 : 0.5, 1e-3);
    start = table.back();
  }
  std::filesystem::remove_all(dir);
}
