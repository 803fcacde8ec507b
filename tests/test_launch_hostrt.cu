// The CPU runtime's launch path: thread counts changed at any moment, launches
// from several host threads and from inside a user's OpenMP region, forked
// children, threads that cannot be created, and grids too large to count.
// This file is itself an OpenMP program (the library's users may be).
#include "qelcuda/qelcu_gridstride.h"
#include "qelcuda/qelcuda.h"
#include "device_vec.h"
#include "runtime_controls.h"
#include "watchdog.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::device_vec;
using qelcu_test::watchdog;

namespace {

using Launch = qelcu_test::RuntimeTest;

__global__ void add_one_kf(int* out, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g < n) out[g] += 1;
}

// Launches add_one_kf `rounds` times over n elements and returns how many
// elements do not hold `rounds` afterwards (-1 when a launch failed).
long add_rounds(int n, int rounds) {
  device_vec<int> d(static_cast<size_t>(n));
  for (int r = 0; r < rounds; ++r) {
    qelcuda::launch(add_one_kf, (n + 127) / 128, 128, d.ptr, n);
    if (cudaGetLastError() != cudaSuccess) return -1;
  }
  long wrong = 0;
  for (int v : d.host()) wrong += v != rounds;
  return wrong;
}

}  // namespace

TEST_F(Launch, ThreadCountChangesWhileOthersLaunch) {
  watchdog dog(60, "launches racing set_threads");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int k = 0; !stop.load(); ++k) {
      hrt::set_threads(k % 9);  // 0 (the default) through 8, shrinking and growing
      std::this_thread::yield();
    }
  });
  std::vector<long> wrong(3, 0);
  std::vector<std::thread> launchers;
  for (int t = 0; t < 3; ++t)
    launchers.emplace_back([&wrong, t] { wrong[t] = add_rounds(5000 + 777 * t, 150); });
  for (auto& l : launchers) l.join();
  stop = true;
  changer.join();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(wrong[t], 0) << "host thread " << t;
  EXPECT_EQ(add_rounds(10000, 3), 0);  // and launches still work afterwards
}

__global__ void in_kernel_kf(int* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = hrt::in_kernel() ? 1 : 0;
}

TEST_F(Launch, EveryCpuThreadRunsItsPieceAsDeviceCode) {
  for (int cpu : {1, 4, 0}) {
    hrt::set_threads(cpu);
    device_vec<int> d(64 * 256);
    qelcuda::launch(in_kernel_kf, 64, 256, d.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    long outside = 0;
    for (int v : d.host()) outside += v != 1;
    EXPECT_EQ(outside, 0) << cpu << " CPU threads";
  }
  EXPECT_FALSE(hrt::in_kernel());
}

TEST_F(Launch, WorksFromInsideTheCallersOpenMPRegion) {
  hrt::set_threads(4);
  std::vector<long> wrong(6, -2);
#pragma omp parallel num_threads(6)
  wrong[omp_get_thread_num()] = add_rounds(3000 + 100 * omp_get_thread_num(), 4);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << "OpenMP thread " << t;
  // A team of one is not a parallel region: the launch uses the runtime's own threads.
  long alone = -2;
#pragma omp parallel num_threads(1)
  alone = add_rounds(20000, 2);
  EXPECT_EQ(alone, 0);
}

TEST_F(Launch, ForkedChildLaunches) {
  hrt::set_threads(4);
  ASSERT_EQ(add_rounds(50000, 2), 0);  // the parent's worker threads exist now
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(60);  // a hang ends the child with SIGALRM
    const long wrong = add_rounds(50000, 3);
    std::_Exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(add_rounds(50000, 2), 0);  // the parent is unaffected
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define QELCU_UNDER_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define QELCU_UNDER_SANITIZER 1
#  endif
#endif

#ifndef QELCU_UNDER_SANITIZER
namespace {
// Bytes of address space the process holds now.
size_t address_space_used() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a fresh process whose address space leaves room for a few threads'
// stacks but not for hundreds; returns the exit status the test expects to be 0.
[[noreturn]] void out_of_threads_child() {
  const rlimit lim{address_space_used() + (size_t(384) << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(10);
  int code = 0;
  for (int round = 0; round < 2; ++round) {  // the failure changes nothing for the next call
    hrt::set_threads(1024);
    const int n = 1 << 20;
    device_vec<int> d(n);
    qelcuda::launch(add_one_kf, n / 128, 128, d.ptr, n);
    if (cudaGetLastError() != cudaErrorLaunchOutOfResources) code |= 1;
    // A copy large enough to be split still completes, on fewer threads.
    std::vector<int> h(n, 7), back(n, 0);
    if (cudaMemcpy(d.ptr, h.data(), sizeof(int) * n, cudaMemcpyHostToDevice) != cudaSuccess ||
        cudaMemcpy(back.data(), d.ptr, sizeof(int) * n, cudaMemcpyDeviceToHost) != cudaSuccess || back != h)
      code |= 2;
    hrt::set_threads(3);
    if (add_rounds(n, 2) != 0) code |= 4;
  }
  std::_Exit(code);
}
}  // namespace
#endif

TEST_F(Launch, ThreadsThatCannotBeCreatedFailTheLaunchOnly) {
  const qelcu_test::eager_streams eager;  // the launch itself runs, in the child too
#ifdef QELCU_UNDER_SANITIZER
  GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no threads of this one
  EXPECT_EXIT(out_of_threads_child(), testing::ExitedWithCode(0), "");
#endif
}

TEST_F(Launch, GridsWhoseThreadCountDoesNotFitAreInvalid) {
  device_vec<int> d(16);
  cudaMemset(d.ptr, 0, sizeof(int) * 16);
  struct case_t {
    const char* what;
    dim3 grid, block;
  };
  // Every extent is within its own limit; only the product is too large.
  const case_t cases[] = {
      {"2^64 threads (wraps to zero)", dim3(1u << 30, 1u << 15, 1u << 9), dim3(1024)},
      {"2^64 threads, block of 32 x 32", dim3(1u << 30, 1u << 15, 1u << 9), dim3(32, 32)},
      {"2^63 threads (negative as a signed index)", dim3(1u << 30, 1u << 15, 1u << 8), dim3(1024)},
      {"about 2^73 threads", dim3(0x7FFFFFFFu, 65535, 65535), dim3(1024)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    qelcuda::launch(add_one_kf, c.grid, c.block, d.ptr, 16);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(hrt::run_grid_chunks(c.grid, c.block, [](void*, size_t, size_t) {}, nullptr),
              cudaErrorInvalidConfiguration);
    cudaGetLastError();
  }
  for (int v : d.host()) EXPECT_EQ(v, 0);
}

namespace {
// CPU time this process has used, in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

__global__ void spin_kf(int* out, int rounds) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned v = static_cast<unsigned>(g);
  for (int k = 0; k < rounds; ++k) v = v * 1664525u + 1013904223u;
  out[g] = static_cast<int>(v);
}

// CPU seconds the process uses in the `ms` milliseconds after a launch on a
// team of `threads` (spin_kf's work is enough for that many).
double cpu_after_launch(int threads, int ms) {
  hrt::set_threads(threads);
  device_vec<int> d(64 * 256);
  qelcuda::launch(spin_kf, 64, 256, d.ptr, 2000);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return process_cpu_seconds() - before;
}

// The environment as the process got it, not as any getenv answers.
bool in_environment(const char* name) {
  const size_t len = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return true;
  return false;
}
}  // namespace

// A program that launches now and then must leave the cores free in between,
// under either OpenMP runtime and with no variable set: the runtime's own
// default spins idle workers for 10 ms (GCC's) or 200 ms (LLVM's). Processor
// time counts only what the threads really ran, so a loaded machine can only
// lower the figures.
TEST_F(Launch, IdleWorkersSleepSoonAfterALaunch) {
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"})
    if (in_environment(name)) GTEST_SKIP() << name << " is set: the user's wait policy applies";
  // The runtime changes how the OpenMP runtime waits without changing the
  // environment that child processes inherit.
  EXPECT_EQ(std::getenv("GOMP_SPINCOUNT"), nullptr);
  // Seven workers that spin 10 ms after each launch use 70 ms of CPU time.
  constexpr int rounds = 8;
  double idle = 0;
  for (int r = 0; r < rounds; ++r) idle += cpu_after_launch(8, 30);
  EXPECT_LT(idle / rounds, 0.02) << "seconds of CPU used in the 30 ms after a launch";
#if defined(KMP_VERSION_MAJOR)
  EXPECT_EQ(kmp_get_blocktime(), 1);
#endif
  // And an idle program uses none at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(process_cpu_seconds() - before, 0.01) << "seconds of CPU used while idle";
}

// A policy the user chose stands. The OpenMP runtime reads it at startup, so
// each case is a fresh process with the variable set.
TEST_F(Launch, TheUsersWaitPolicyStands) {
  const qelcu_test::eager_streams eager;  // the launch itself runs, in the child too
  struct case_t {
    const char* name;
    const char* value;
    int blocktime;  // LLVM's runtime tells its block time (ms) ...
  };
#if defined(KMP_VERSION_MAJOR)
  const case_t cases[] = {{"KMP_BLOCKTIME", "50", 50}, {"OMP_WAIT_POLICY", "passive", 0}};
  const auto check = [](const case_t& c) {
    cpu_after_launch(2, 0);
    return kmp_get_blocktime() == c.blocktime;
  };
#else
  // ... GCC's does not: with the active policy its workers keep spinning (200
  // ms, far more than 10 ms of CPU time even on a loaded machine). It spins
  // only briefly whatever the policy when it has more threads than processors.
  const case_t cases[] = {{"OMP_WAIT_POLICY", "active", 0}};
  if (omp_get_num_procs() < 2) GTEST_SKIP() << "needs two processors";
  const auto check = [](const case_t&) { return cpu_after_launch(2, 200) > 0.01; };
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << "=" << c.value);
    // The same steps in the child, which runs this body again up to its case.
    const char* had = std::getenv(c.name);
    const std::string saved = had != nullptr ? had : "";
    setenv(c.name, c.value, 1);
    EXPECT_EXIT(std::_Exit(check(c) ? 0 : 1), testing::ExitedWithCode(0), "");
    if (had != nullptr)
      setenv(c.name, saved.c_str(), 1);
    else
      unsetenv(c.name);
  }
}

#ifndef QELCU_UNDER_SANITIZER
namespace {
// Two host threads launch at once, each asking for 64 CPU threads, where the
// address space holds one such team and a half: one launch may get its team,
// the other must fail with an error code, and the process goes on (the OpenMP
// runtimes end a process whose team they cannot create).
[[noreturn]] void two_teams_child() {
  constexpr int team = 64;
  size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0) std::_Exit(10);
  pthread_attr_destroy(&attr);
  size_t per_thread = stack + size_t(64 << 10);  // the guard and some room
#if defined(KMP_VERSION_MAJOR)
  per_thread += size_t(64) << 20;  // LLVM's workers each take a malloc arena
#endif
  const rlimit lim{address_space_used() + per_thread * (team * 3 / 2 + 2) + (size_t(32) << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(10);
  hrt::set_threads(team);
  std::atomic<int> ready{0};
  cudaError_t launched[2], copied[2];
  const auto launcher = [&](int t) {
    constexpr int n = 64 * 256, bytes = 16 << 20;  // a copy large enough to be split
    int* d = nullptr;
    char* big = nullptr;
    if (cudaMalloc(&d, sizeof(int) * n) != cudaSuccess || cudaMalloc(&big, bytes) != cudaSuccess) std::_Exit(11);
    std::vector<char> h(bytes, static_cast<char>(t + 1)), back(bytes, 0);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    qelcuda::launch(spin_kf, 64, 256, d, 3000);  // enough work for every CPU thread
    launched[t] = cudaGetLastError();
    copied[t] = cudaMemcpy(big, h.data(), bytes, cudaMemcpyHostToDevice);
    if (copied[t] == cudaSuccess) copied[t] = cudaMemcpy(back.data(), big, bytes, cudaMemcpyDeviceToHost);
    if (back != h) copied[t] = cudaErrorUnknown;
    cudaFree(big);
    cudaFree(d);
  };
  std::thread other(launcher, 1);
  launcher(0);
  other.join();
  int code = 0;
  for (int t = 0; t < 2; ++t) {
    if (launched[t] != cudaSuccess && launched[t] != cudaErrorLaunchOutOfResources) code |= 1;
    if (copied[t] != cudaSuccess) code |= 2;  // a copy falls back to its calling thread
  }
  if (launched[0] != cudaSuccess && launched[1] != cudaSuccess) code |= 4;  // one team fits
  std::_Exit(code);
}
}  // namespace
#endif

TEST_F(Launch, HostThreadsThatLaunchAtOnceNearTheLimitGetAnErrorCode) {
  const qelcu_test::eager_streams eager;  // the launch itself runs, in the child too
#ifdef QELCU_UNDER_SANITIZER
  GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The race it shows lost one run in six: each child is a fresh try.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(two_teams_child(), testing::ExitedWithCode(0), "");
  }
#endif
}

// ---- the grid-stride helpers -----------------------------------------------------
namespace {

// Each thread folds its elements, in visiting order, into a float whose bits
// depend on that order (no two steps commute), and stores it per thread.
struct fold_op {
  const float* in;
  float* out;
  long n;
  using state = float;
  QELCU_HD_INLINE float start(const long i0) const { return 1.0f + 0x1p-20f * static_cast<float>(i0 % 977); }
  QELCU_HD_INLINE void first(float& s, const long i) const { s = s * 0.75f + in[i]; }
  QELCU_HD_INLINE void step(float& s, const long i) const { s = s * 1.0009765625f - in[i] * 0.3f; }
  QELCU_HD_INLINE void finish(const float& s, const long i0, const bool visited) const { out[i0] = visited ? s : -s; }
};

__global__ void fold_kf(const float* in, float* out, long n) {
  qelcuda::detail::grid_stride_kernel_body(fold_op{in, out, n});
}

struct affine_body {
  const float* in;
  float* out;
  QELCU_HD_INLINE void operator()(const long i) const { out[i] = in[i] * 1.5f - 0.25f * static_cast<float>(i % 13); }
};

__global__ void affine_stride_kf(const float* in, float* out, long n) {
  const long stride = static_cast<long>(gridDim.x) * blockDim.x;
  for (long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride) affine_body{in, out}(i);
}

std::vector<float> inputs(long n) {
  std::vector<float> v(static_cast<size_t>(n));
  uint32_t s = 0x12345u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) * 0x1p-24f - 0.5f;
  }
  return v;
}

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

}  // namespace

TEST_F(Launch, GridStrideHelpersGiveTheBitsOfThePlainLoop) {
  struct shape {
    unsigned blocks, threads;
    long n;
  };
  // Fewer elements than threads, a partial last row, many rows.
  const shape shapes[] = {{1, 1, 9}, {3, 7, 5}, {4, 64, 1000}, {10, 512, 123457}, {256, 512, 1 << 20}};
  for (const shape& s : shapes) {
    const size_t threads = size_t(s.blocks) * s.threads;
    device_vec<float> in(inputs(s.n));
    device_vec<float> plain(threads), plain_each(static_cast<size_t>(s.n));
    qelcuda::launch(fold_kf, s.blocks, s.threads, in.ptr, plain.ptr, s.n);
    qelcuda::launch(affine_stride_kf, s.blocks, s.threads, in.ptr, plain_each.ptr, s.n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int cpu : {1, 3, 0}) {
      SCOPED_TRACE(testing::Message() << s.blocks << " x " << s.threads << ", n = " << s.n << ", " << cpu
                                      << " CPU threads");
      hrt::set_threads(cpu);
      device_vec<float> rows(threads), each(static_cast<size_t>(s.n));
      qelcuda::grid_stride_launch(s.blocks, s.threads, fold_op{in.ptr, rows.ptr, s.n});
      qelcuda::grid_stride_for(s.blocks, s.threads, s.n, affine_body{in.ptr, each.ptr});
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(bits_of(rows.host()), bits_of(plain.host()));
      EXPECT_EQ(bits_of(each.host()), bits_of(plain_each.host()));
    }
  }
}

TEST_F(Launch, GridStrideHelpersAreCheckedLikeLaunches) {
  device_vec<float> in(std::vector<float>(64, 1.0f)), out(std::vector<float>(64, 0.0f));
  qelcuda::grid_stride_for(0, 64, 64, affine_body{in.ptr, out.ptr});
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  qelcuda::grid_stride_launch(1, 64, fold_op{in.ptr, out.ptr, 64});
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  for (float v : out.host()) EXPECT_EQ(v, 0.0f);  // neither ran
}

// ---- launch<kernel> and small work -------------------------------------------------
namespace {
__global__ void where_kf(unsigned* out, size_t* cpu_thread) {
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned g = b * blockDim.x * blockDim.y * blockDim.z + t;
  out[g] += 1 + (t << 1) + (b << 12);
  cpu_thread[g] = std::hash<std::thread::id>()(std::this_thread::get_id());
}
__global__ void busy_where_kf(int rounds, size_t* cpu_thread) {
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  volatile unsigned v = g;
  for (int k = 0; k < rounds; ++k) v = v * 1664525u + 1013904223u;
  cpu_thread[g] = std::hash<std::thread::id>()(std::this_thread::get_id()) + (v & 0u);
}
}  // namespace

TEST_F(Launch, BothSpellingsCoverEveryThreadOnceWithItsBuiltins) {
  struct shape {
    dim3 grid, block;
  };
  const shape shapes[] = {{dim3(1), dim3(1)}, {dim3(3, 2, 2), dim3(4, 3, 2)}, {dim3(7, 5), dim3(33, 3)},
                          {dim3(300), dim3(256)}, {dim3(2, 1, 3), dim3(1024)}};
  for (const shape& s : shapes) {
    const unsigned per_block = s.block.x * s.block.y * s.block.z, blocks = s.grid.x * s.grid.y * s.grid.z;
    const size_t total = size_t(per_block) * blocks;
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(testing::Message() << (form ? "launch<kernel>" : "launch(kernel)") << ", " << blocks
                                      << " blocks of " << per_block);
      device_vec<unsigned> out(total);
      device_vec<size_t> cpu(total);
      if (form == 0) {
        qelcuda::launch(where_kf, s.grid, s.block, out.ptr, cpu.ptr);
      } else {
        qelcuda::launch<where_kf>(s.grid, s.block, out.ptr, cpu.ptr);
      }
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const std::vector<unsigned> h = out.host();
      size_t wrong = 0;
      for (size_t g = 0; g < total; ++g)
        wrong += h[g] != 1 + ((g % per_block) << 1) + ((g / per_block) << 12);
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST_F(Launch, SmallWorkStaysOnTheCallingThreadAndLargeWorkSpreads) {
  hrt::set_threads(4);
  const size_t me = std::hash<std::thread::id>()(std::this_thread::get_id());
  const auto cpu_threads = [](const std::vector<size_t>& ids) {
    std::vector<size_t> v = ids;
    std::sort(v.begin(), v.end());
    return std::unique(v.begin(), v.end()) - v.begin();
  };
  {
    device_vec<unsigned> out(32);
    device_vec<size_t> cpu(32);
    qelcuda::launch(where_kf, 1, 32, out.ptr, cpu.ptr);
    const std::vector<size_t> ids = cpu.host();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), me), 32);
  }
  {
    // Each emulated thread works for microseconds: far more than one CPU thread's share.
    device_vec<size_t> cpu(64 * 256);
    qelcuda::launch(busy_where_kf, 64, 256, 3000, cpu.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_GT(cpu_threads(cpu.host()), 1);
  }
}
