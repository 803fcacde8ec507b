// The CPU runtime's launch path: thread counts changed at any moment, launches
// from several host threads and from inside a user's OpenMP region, forked
// children, threads that cannot be created, and grids too large to count.
// This file is itself an OpenMP program (the library's users may be).
#include "qelcuda/qelcuda.h"
#include "device_vec.h"
#include "runtime_controls.h"

#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::device_vec;

namespace {

using Launch = qelcu_test::RuntimeTest;

// Ends the process when the scope is still running after `seconds`: a hang is
// a failure with a message, not a test that never returns.
class watchdog {
 public:
  watchdog(int seconds, const char* what)
      : thread_([this, seconds, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "%s: still running after %d s\n", what, seconds);
            std::_Exit(3);
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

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

TEST_F(Launch, ThreadsThatCannotBeCreatedFailTheLaunchOnly) {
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
