// The race check (QELCU_RACECHECK): each launch from host code runs twice from
// the same device memory, and a difference between the two final states is
// one line on stderr and a sticky launch failure. Fixtures that differ by
// construction (a host counter the kernel reads) show the mechanism under any
// block runner; the planted bugs need the runner to honour the schedule.
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcuda.h"
#include "device_vec.h"
#include "runtime_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qelcu_test;

namespace {

// The check on for a scope, under a schedule.
class checking {
 public:
  explicit checking(const char* schedule = "forward") : was_schedule_(hrt::schedule()) {
    hrt::set_schedule(schedule);
    hrt::set_racecheck(true);
  }
  ~checking() {
    hrt::set_racecheck(was_);
    hrt::set_schedule(was_schedule_.c_str());
  }
  checking(const checking&) = delete;
  checking& operator=(const checking&) = delete;

 private:
  bool was_ = hrt::racecheck();
  std::string was_schedule_;
};

struct outcome {
  cudaError_t code;
  std::string err;  // stderr meanwhile
};

outcome run(const std::function<void()>& launch) {
  testing::internal::CaptureStderr();
  launch();
  const cudaError_t code = cudaGetLastError();
  return {code, testing::internal::GetCapturedStderr()};
}

std::string address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs of launches so far: thread 0 of block 0 takes a ticket, so the check's
// two runs of one launch write different values.
std::atomic<int> runs{0};

__global__ void stamp_kf(int* out) {
  if (threadIdx.x == 0 && blockIdx.x == 0) {
    const int r = ++runs;
    out[3] = r;
    out[5] = r * 0x100;
  }
}

__global__ void stamp_one_kf(int* at) {
  if (threadIdx.x == 0) *at = ++runs;
}

__global__ void add_one_kf(int* p, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] += 1;
}

// Each test turns the check on where it shows it, whatever QELCU_RACECHECK says.
class Racecheck : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_racecheck(false);
  }
  void TearDown() override {
    hrt::set_racecheck(was_);
    RuntimeTest::TearDown();
  }
  const bool was_ = hrt::racecheck();
};

}  // namespace

// The line's fields under each schedule: the kernel, the allocation, the first
// byte that differs and its word under both runs (the other schedule's first),
// the replay; then the failure is sticky until cudaDeviceReset.
TEST_F(Racecheck, ReportsTheFirstDifferenceOnceAndFailsSticky) {
  struct row {
    const char* requested;
    const char* other;
  };
  for (const row& c : {row{"forward", "reverse"}, row{"reverse", "forward"}, row{"shuffle:7", "forward"}}) {
    SCOPED_TRACE(c.requested);
    {
      device_vec<int> out(16, 0);
      runs = 0;
      outcome r;
      {
        const checking on(c.requested);
        r = run([&] { qelcuda::launch<stamp_kf>(4, 32, out.ptr); });
      }
      EXPECT_EQ(r.code, cudaErrorLaunchFailure);
      EXPECT_EQ(runs.load(), 2);
      EXPECT_EQ(r.err.rfind("qelcuda racecheck: kernel stamp_kf", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(has(r.err, "device allocation " + address(out.ptr) + " (64 bytes) at byte 12, in the 4-byte word at byte 12: 0x00000001 under " +
                                 c.other + ", 0x00000002 under " + c.requested))
          << r.err;
      EXPECT_TRUE(has(r.err, std::string("; replay: QELCU_SCHEDULE=") + c.requested + " QELCU_RACECHECK=1\n")) << r.err;
      int* more = nullptr;
      EXPECT_EQ(cudaMalloc(&more, 4), cudaErrorLaunchFailure);
      qelcuda::launch<add_one_kf>(1, 1, out.ptr, 1);
      EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    }
    cudaDeviceReset();
  }
}

// A run that fails where the other does not is an order dependence too.
__global__ void trap_first_run_kf(int* out) {
  if (threadIdx.x == 0 && ++runs == 1) __trap();
  out[threadIdx.x] = 1;
}

TEST_F(Racecheck, AFailureInOneRunOnlyIsReported) {
  {
    device_vec<int> out(32, 0);
    runs = 0;
    const checking on;
    const outcome r = run([&] { qelcuda::launch<trap_first_run_kf>(1, 32, out.ptr); });
    EXPECT_EQ(r.code, cudaErrorLaunchFailure);
    EXPECT_TRUE(has(r.err, "qelcuda racecheck: kernel trap_first_run_kf failed under reverse but not under forward; "
                           "replay: QELCU_SCHEDULE=forward QELCU_RACECHECK=1"))
        << r.err;
  }
  cudaDeviceReset();
}

// Marks: a marked range is not compared, the rest still is; device memory
// ends as the requested schedule's run left it. Only memory the check saves
// can be marked.
TEST_F(Racecheck, MarkedBytesMayDiffer) {
  {
    device_vec<int> out(16, 0);
    runs = 0;
    qelcuda::racecheck_allow(out.ptr + 3, sizeof(int) * 3);
    const checking on;
    const outcome r = run([&] { qelcuda::launch<stamp_kf>(1, 32, out.ptr); });
    EXPECT_EQ(r.code, cudaSuccess);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out.host()[3], 2) << "the user's run is the last";
    EXPECT_EQ(out.host()[5], 0x200);
  }
  {
    device_vec<int> out(16, 0);
    runs = 0;
    EXPECT_TRUE(hrt::racecheck_allow(out.ptr + 3, sizeof(int)));
    const checking on;
    const outcome r = run([&] { qelcuda::launch<stamp_kf>(1, 32, out.ptr); });
    EXPECT_EQ(r.code, cudaErrorLaunchFailure);
    EXPECT_TRUE(has(r.err, "at byte 21, in the 4-byte word at byte 20: 0x00000100 under reverse, 0x00000200 under forward")) << r.err;
  }
  cudaDeviceReset();
  device_vec<int> out(4, 0);
  int host = 0;
  EXPECT_FALSE(hrt::racecheck_allow(&host, sizeof host));
  EXPECT_FALSE(hrt::racecheck_allow(out.ptr, sizeof(int) * 5)) << "past the allocation's end";
  EXPECT_FALSE(hrt::racecheck_allow(out.ptr, 0));
}

// ---- float atomics ------------------------------------------------------------------
// Every other run adds the same terms in the opposite order, as two schedules
// would, whatever order the threads run in (each thread adds the term of its
// place in the arrivals): the float sums differ, the integer sums cannot.
std::atomic<int> arrivals{0};

template <class T>
__global__ void flipped_sum_kf(const T* terms, T* sum, int n) {
  const int arrival = arrivals.fetch_add(1), place = arrival % n;
  atomicAdd(sum, terms[arrival / n % 2 == 0 ? place : n - 1 - place]);
}

template <class T>
outcome flipped_sum(const std::vector<T>& terms, T* result, bool allow) {
  device_vec<T> x(terms), sum(1, T(0));
  if (allow) qelcuda::racecheck_allow(sum.ptr, sizeof(T));
  arrivals = 0;
  const int n = static_cast<int>(terms.size());
  outcome r;
  {
    const checking on;
    r = run([&] { qelcuda::launch<flipped_sum_kf<T>>(1, n, x.ptr, sum.ptr, n); });
  }
  if (r.code == cudaSuccess) *result = sum.host()[0];
  return r;
}

TEST_F(Racecheck, OrderDependentFloatAtomicsAreNamedAsSuch) {
  float f = -1;
  {
    const outcome r = flipped_sum<float>({1.0f, 1e8f, -1e8f}, &f, false);
    EXPECT_EQ(r.code, cudaErrorLaunchFailure);
    EXPECT_EQ(r.err.rfind("qelcuda racecheck: order-dependent float atomics in kernel flipped_sum_kf<float>", 0), 0u)
        << r.err;
    EXPECT_TRUE(has(r.err, "at byte 2, in the 4-byte word at byte 0: 0x00000000 under reverse, 0x3f800000 under forward")) << r.err;
  }
  cudaDeviceReset();
  double d = -1;
  {
    const outcome r = flipped_sum<double>({1.0, 1e17, -1e17}, &d, false);
    EXPECT_EQ(r.code, cudaErrorLaunchFailure);
    EXPECT_TRUE(has(r.err, "order-dependent float atomics in kernel flipped_sum_kf<double>")) << r.err;
  }
  cudaDeviceReset();
  // Marked, the sum is the requested schedule's; integers agree in any order.
  EXPECT_EQ(flipped_sum<float>({1.0f, 1e8f, -1e8f}, &f, true).code, cudaSuccess);
  EXPECT_EQ(f, 1.0f);
  int i = -1;
  const outcome r = flipped_sum<int>({1, 100000000, -100000000}, &i, false);
  EXPECT_EQ(r.code, cudaSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(i, 1);
}

// ---- what the check saves -------------------------------------------------------------
__device__ int stamped_symbol[8];

// Each kind of memory a kernel writes: restored between the runs (an addition
// happens once), compared (a stamp is reported, naming the memory), and
// touched by the check without a fault in strict mode.
TEST_F(Racecheck, SavesEveryKindOfDeviceMemory) {
  enum class kind { strict_keys, strict_pages, plain, managed, pinned, symbol };
  struct row {
    kind k;
    const char* noun;
  };
  const row rows[] = {{kind::strict_keys, "device allocation "}, {kind::strict_pages, "device allocation "},
                      {kind::plain, "device allocation "},       {kind::managed, "managed allocation "},
                      {kind::pinned, "pinned host memory "},     {kind::symbol, "symbol stamped_symbol at "}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.noun + std::to_string(static_cast<int>(c.k)));
    const bool was_strict = hrt::strict();
    hrt::set_strict(c.k == kind::strict_keys || c.k == kind::strict_pages || c.k == kind::managed);
    hrt::set_strict_protection_keys(c.k != kind::strict_pages);
    int* p = nullptr;
    switch (c.k) {
      case kind::managed: ASSERT_EQ(cudaMallocManaged(&p, sizeof(int) * 8), cudaSuccess); break;
      case kind::pinned: ASSERT_EQ(cudaMallocHost(&p, sizeof(int) * 8), cudaSuccess); break;
      case kind::symbol: {
        const int zeros[8] = {};
        ASSERT_EQ(cudaMemcpyToSymbol(stamped_symbol, zeros, sizeof zeros), cudaSuccess);
        ASSERT_EQ(cudaGetSymbolAddress(reinterpret_cast<void**>(&p), stamped_symbol), cudaSuccess);
        break;
      }
      default: ASSERT_EQ(cudaMalloc(&p, sizeof(int) * 8), cudaSuccess);
    }
    hrt::set_strict(was_strict);
    hrt::set_strict_protection_keys(true);
    const int zeros[8] = {};
    ASSERT_EQ(cudaMemcpy(p, zeros, sizeof zeros, cudaMemcpyDefault), cudaSuccess);
    {
      const checking on;
      const outcome r = run([&] { qelcuda::launch<add_one_kf>(1, 8, p, 8); });
      EXPECT_EQ(r.code, cudaSuccess);
      EXPECT_EQ(r.err, "");
    }
    int got[8];
    ASSERT_EQ(cudaMemcpy(got, p, sizeof got, cudaMemcpyDefault), cudaSuccess);
    for (int v : got) EXPECT_EQ(v, 1) << "both runs started from the same memory";
    runs = 0;
    outcome r;
    {
      const checking on;
      r = run([&] { qelcuda::launch<stamp_one_kf>(1, 1, p + 2); });
    }
    EXPECT_EQ(r.code, cudaErrorLaunchFailure);
    EXPECT_TRUE(has(r.err, std::string(c.noun) + address(p) + " (32 bytes) at byte 8, in the 4-byte word at byte 8: "
                                                                  "0x00000001 under reverse, 0x00000002 under forward"))
        << r.err;
    cudaDeviceReset();  // frees the device memory
    if (c.k == kind::pinned) {
      EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
    }
  }
}

// ---- correct kernels ---------------------------------------------------------------------
constexpr unsigned block_threads = 256;

__global__ void tree_sum_kf(const int* x, int* partial) {
  __shared__ int s[block_threads];
  const unsigned t = threadIdx.x;
  s[t] = x[blockIdx.x * block_threads + t];
  __syncthreads();
  for (unsigned half = block_threads / 2; half > 0; half /= 2) {
    if (t < half) s[t] += s[t + half];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

__global__ void warp_sum_kf(const int* x, int* sums) {
  int v = x[blockIdx.x * blockDim.x + threadIdx.x];
  for (int d = 16; d > 0; d /= 2) v += __shfl_down_sync(0xFFFFFFFFu, v, static_cast<unsigned>(d));
  if (threadIdx.x % warpSize == 0) atomicAdd(&sums[blockIdx.x], v);
}

__global__ void histogram_kf(const int* x, int n, unsigned* bins) {
  __shared__ unsigned h[16];
  if (threadIdx.x < 16) h[threadIdx.x] = 0;
  __syncthreads();
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += gridDim.x * blockDim.x)
    atomicAdd(&h[x[i] & 15], 1u);
  __syncthreads();
  if (threadIdx.x < 16) atomicAdd(&bins[threadIdx.x], h[threadIdx.x]);
}

// Correct kernels, the library's own among them, run checked on every CPU
// thread count: nothing reported, and the results those of an unchecked run.
TEST_F(Racecheck, CorrectKernelsAreClean) {
  constexpr int blocks = 64, n = blocks * static_cast<int>(block_threads);
  std::vector<int> input(n);
  for (int i = 0; i < n; ++i) input[i] = (i * 7919) % 1000 - 500;
  const auto results = [&] {
    device_vec<int> x(input), partial(blocks, 0), sums(blocks, 0);
    device_vec<unsigned> bins(16, 0);
    device_vec<float> f(n, 0.0f);
    qelcuda::launch<tree_sum_kf>(blocks, block_threads, x.ptr, partial.ptr);
    qelcuda::launch<warp_sum_kf>(blocks, block_threads, x.ptr, sums.ptr);
    qelcuda::launch<histogram_kf>(8, 128, x.ptr, n, bins.ptr);
    qelcuda::dbuff_setall(f.ptr, n, 0.5f);
    std::vector<long> all;
    for (int v : partial.host()) all.push_back(v);
    for (int v : sums.host()) all.push_back(v);
    for (unsigned v : bins.host()) all.push_back(v);
    all.push_back(static_cast<long>(qelcuda::dbuff_sum(f.ptr, n)));
    return all;
  };
  const std::vector<long> want = results();
  for (const int threads : {1, 3, 0}) {
    for (const char* schedule : {"forward", "reverse", "shuffle:11"}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + schedule);
      hrt::set_threads(threads);
      std::vector<long> got;
      outcome r;
      {
        const checking on(schedule);
        r = run([&] { got = results(); });
      }
      EXPECT_EQ(r.code, cudaSuccess);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(got, want);
    }
  }
}

// Checked launches from two host threads, while a third copies into memory of
// its own: neither check sees the other's work, nor the copies.
TEST_F(Racecheck, ChecksFromSeveralHostThreadsSeeOnlyTheirOwnLaunch) {
  constexpr int n = 4096, rounds = 30;
  std::atomic<int> failures{0}, launching{2};
  const checking on;
  testing::internal::CaptureStderr();
  // Streams of their own, which follow nothing: the legacy stream would order
  // all three threads' work already.
  const auto own_stream = [] {
    cudaStream_t s = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    return s;
  };
  const auto launcher = [&] {
    device_vec<int> p(n, 0);
    cudaStream_t s = own_stream();
    for (int k = 0; k < rounds; ++k) {
      qelcuda::launch<add_one_kf>({dim3(n / 256), dim3(256), 0, s}, p.ptr, n);
      if (cudaGetLastError() != cudaSuccess) ++failures;
    }
    cudaStreamDestroy(s);
    for (int v : p.host())
      if (v != rounds) ++failures;
    --launching;
  };
  const auto copier = [&] {
    device_vec<int> q(n, 0);
    std::vector<int> h(n);
    cudaStream_t s = own_stream();
    for (int k = 0; launching.load() > 0; ++k) {
      std::fill(h.begin(), h.end(), k);
      if (cudaMemcpyAsync(q.ptr, h.data(), sizeof(int) * n, cudaMemcpyHostToDevice, s) != cudaSuccess ||
          cudaStreamSynchronize(s) != cudaSuccess)
        ++failures;
    }
    cudaStreamDestroy(s);
  };
  std::thread a(launcher), b(launcher), c(copier);
  a.join();
  b.join();
  c.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(err, "");
}

// ---- planted bugs that need the schedule ---------------------------------------------------
// Each is caught once the block runner runs threads in the schedule's order;
// its twin passes under every schedule now.

// A "find any match" whose last writer wins, and its twin, which takes the
// least index whatever the order.
__global__ void last_match_kf(const int* x, int* found) {
  if (x[threadIdx.x] % 3 == 0) *found = static_cast<int>(threadIdx.x);
}

__global__ void least_match_kf(const int* x, int* found) {
  if (x[threadIdx.x] % 3 == 0) atomicMin(found, static_cast<int>(threadIdx.x));
}

// A reduction whose last warp goes on without barriers (correct only where a
// warp's threads run in step), and its twin with __syncwarp between the steps.
template <bool synced>
__global__ void warp_tail_sum_kf(const int* x, int* out) {
  __shared__ int s[block_threads];
  const unsigned t = threadIdx.x;
  s[t] = x[t];
  __syncthreads();
  for (unsigned half = block_threads / 2; half > 32; half /= 2) {
    if (t < half) s[t] += s[t + half];
    __syncthreads();
  }
  for (unsigned half = 32; half > 0; half /= 2) {
    if (t < half) s[t] += s[t + half];
    if (synced) __syncwarp();
  }
  if (t == 0) *out = s[0];
}

__global__ void float_sum_kf(const float* x, float* sum) { atomicAdd(sum, x[threadIdx.x]); }
__global__ void int_sum_kf(const int* x, int* sum) { atomicAdd(sum, x[threadIdx.x]); }

// The bugs' inputs: several matches, and float terms whose sum depends on order.
struct inputs {
  device_vec<int> x{ints()};
  device_vec<float> f{floats()};
  static std::vector<int> ints() {
    std::vector<int> v(block_threads);
    for (unsigned i = 0; i < block_threads; ++i) v[i] = static_cast<int>(i * 5 + 1);
    return v;
  }
  static std::vector<float> floats() {
    std::vector<float> v(block_threads);
    for (unsigned i = 0; i < block_threads; ++i) v[i] = i % 2 == 0 ? 1e7f : 0.3f + static_cast<float>(i);
    return v;
  }
};

struct planted {
  const char* name;
  const char* caught;  // the line begins with it
  void (*bug)(const inputs&, int* out);
  void (*twin)(const inputs&, int* out);
};

// One launch on fresh inputs: the result's word, or -1 when the launch failed.
int launched(void (*launch)(const inputs&, int*), int initial) {
  const inputs in;
  device_vec<int> out(1, initial);
  launch(in, out.ptr);
  return cudaGetLastError() == cudaSuccess ? out.host()[0] : -1;
}

TEST_F(Racecheck, PlantedBugsAreCaughtAndTheirTwinsPass) {
  const planted rows[] = {
      {"write-write race", "qelcuda racecheck: kernel last_match_kf",
       [](const inputs& in, int* out) { qelcuda::launch<last_match_kf>(1, block_threads, in.x.ptr, out); },
       [](const inputs& in, int* out) { qelcuda::launch<least_match_kf>(1, block_threads, in.x.ptr, out); }},
      {"reduction without its last barriers", "qelcuda racecheck: kernel warp_tail_sum_kf<false>",
       [](const inputs& in, int* out) { qelcuda::launch<warp_tail_sum_kf<false>>(1, block_threads, in.x.ptr, out); },
       [](const inputs& in, int* out) { qelcuda::launch<warp_tail_sum_kf<true>>(1, block_threads, in.x.ptr, out); }},
      {"float atomicAdd sum", "qelcuda racecheck: order-dependent float atomics in kernel float_sum_kf",
       [](const inputs& in, int* out) {
         qelcuda::launch<float_sum_kf>(1, block_threads, in.f.ptr, reinterpret_cast<float*>(out));
       },
       [](const inputs& in, int* out) { qelcuda::launch<int_sum_kf>(1, block_threads, in.x.ptr, out); }},
  };
  for (const planted& c : rows) {
    SCOPED_TRACE(c.name);
    const int want = launched(c.twin, 1 << 30);
    for (const char* schedule : {"forward", "reverse", "shuffle:3", "shuffle:12345"}) {
      const checking on(schedule);
      int got = 0;
      const outcome r = run([&] { got = launched(c.twin, 1 << 30); });
      EXPECT_EQ(r.code, cudaSuccess) << schedule;
      EXPECT_EQ(r.err, "") << schedule;
      EXPECT_EQ(got, want) << schedule;
    }
  }
  for (const planted& c : rows) {
    SCOPED_TRACE(c.name);
    {
      const checking on;
      const outcome r = run([&] { launched(c.bug, 0); });
      EXPECT_EQ(r.code, cudaErrorLaunchFailure);
      EXPECT_EQ(r.err.rfind(c.caught, 0), 0u) << r.err;
    }
    cudaDeviceReset();
  }
}
