// The CPU runtime's lifetime rules under concurrency: what cudaFree,
// cudaFreeHost and cudaDeviceReset wait for, copies racing a free, calls from kernel code, and
// the device that kernel code runs on.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"
#include "watchdog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::eager_streams;
using qelcu_test::watchdog;
using namespace std::chrono_literals;

namespace {

// Device 1 of two, so that a reset takes nothing of anyone else's.
class Lifetime : public qelcu_test::RuntimeTest {
 protected:
  void SetUp() override {
    hrt::set_device_count(2);
    cudaSetDevice(1);
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    cudaSetDevice(1);
    RuntimeTest::TearDown();
    hrt::set_strict(strict_);
    cudaSetDevice(0);
    hrt::set_device_count(1);
  }
  const bool strict_ = hrt::strict();
};

// The kernels of the threads below run beside the main thread's work only on
// a stream of their own: on the legacy stream its copies and fills would wait
// for them, as on a GPU.
struct side_stream {
  cudaStream_t stream = nullptr;
  side_stream() { EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess); }
  ~side_stream() { cudaStreamDestroy(stream); }
  qelcuda::launch_shape one_thread() const { return {1, 1, 0, stream}; }
};

struct handshake {
  std::atomic<bool> started{false};
  // The other thread's call has returned, which it must not while the kernel
  // runs (after a release, it has allocated and cleared memory since).
  std::atomic<bool> returned{false};
};

// Kernel code: says it has started, then waits for the other thread's call to
// return, which takes the 200 ms this waits at most when the call waits for
// the kernel.
void start_and_wait(handshake* h) {
  h->started = true;
  const auto until = std::chrono::steady_clock::now() + 200ms;
  while (!h->returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// Writes d only after that: into memory freed and handed out again, unless
// the release waited.
__global__ void late_writer_kf(float* d, int n, handshake* h) {
  start_and_wait(h);
  for (int i = 0; i < n; ++i) d[i] = 1.0f + static_cast<float>(i);
}

// Device or pinned memory, and a call that releases it.
struct memory_kind {
  const char* what;
  bool pinned;
  std::function<cudaError_t(float*)> release;
};

float* allocate(bool pinned, size_t n) {
  float* p = nullptr;
  EXPECT_EQ(pinned ? cudaMallocHost(&p, n * sizeof(float)) : cudaMalloc(&p, n * sizeof(float)), cudaSuccess);
  return p;
}

void clear(bool pinned, float* p, size_t n) {
  if (pinned) {
    std::fill(p, p + n, 0.0f);
  } else {
    EXPECT_EQ(cudaMemset(p, 0, n * sizeof(float)), cudaSuccess);
  }
}

}  // namespace

// Another host thread's kernel still uses the memory being released: the
// release waits for it, so the kernel finishes without a fault and no later
// allocation at that address sees its writes.
TEST_F(Lifetime, ReleaseWaitsForAnotherThreadsKernel) {
  const eager_streams running;  // watched while it runs on other host threads
  const memory_kind kinds[] = {
      {"cudaFree", false, [](float* d) { return cudaFree(d); }},
      {"cudaDeviceReset", false, [](float*) { return cudaDeviceReset(); }},
      {"cudaFreeHost", true, [](float* p) { return cudaFreeHost(p); }},
  };
  constexpr size_t n = 4096;
  for (const bool strict : {false, true}) {
    for (const auto& k : kinds) {
      if (strict && k.pinned) continue;  // host memory either way
      SCOPED_TRACE(testing::Message() << k.what << (strict ? ", strict" : ", plain"));
      hrt::set_strict(strict);
      float* d = allocate(k.pinned, n);
      handshake h;
      cudaError_t launched = cudaErrorUnknown;
      std::thread launcher([&] {
        cudaSetDevice(1);
        const side_stream side;
        qelcuda::launch(late_writer_kf, side.one_thread(), d, static_cast<int>(n), &h);
        launched = cudaGetLastError();
      });
      while (!h.started) std::this_thread::yield();
      EXPECT_EQ(k.release(d), cudaSuccess);
      float* e = allocate(k.pinned, n);
      clear(k.pinned, e, n);
      h.returned = true;
      launcher.join();
      EXPECT_EQ(launched, cudaSuccess);
      std::vector<float> back(n, -1.0f);
      ASSERT_EQ(cudaMemcpy(back.data(), e, n * sizeof(float), cudaMemcpyDefault), cudaSuccess);
      EXPECT_EQ(std::count(back.begin(), back.end(), 0.0f), static_cast<long>(n))
          << "a released kernel wrote a later allocation";
      EXPECT_EQ(k.pinned ? cudaFreeHost(e) : cudaFree(e), cudaSuccess);
    }
  }
}

namespace {
__global__ void finishing_kf(handshake* h, std::atomic<bool>* finished) {
  start_and_wait(h);
  *finished = true;
}
}  // namespace

// cudaDeviceSynchronize returns once the kernels running on the device when
// it was called have ended, whichever host thread launched them.
TEST_F(Lifetime, DeviceSynchronizeWaitsForAnotherThreadsKernel) {
  const eager_streams running;  // watched while it runs on other host threads
  handshake h;
  std::atomic<bool> finished{false};
  std::thread launcher([&] {
    cudaSetDevice(1);
    qelcuda::launch(finishing_kf, 1, 1, &h, &finished);
  });
  while (!h.started) std::this_thread::yield();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(finished) << "returned while the kernel ran";
  h.returned = true;
  launcher.join();
}

// A copy or fill whose device range is freed by another host thread while it
// runs: the free waits for it, or the call fails cleanly because the free came
// first; never a fault.
TEST_F(Lifetime, CopiesRacingAFreeOfTheirRange) {
  const eager_streams running;  // watched while it runs on other host threads
  constexpr size_t bytes = size_t(32) << 20;  // long enough for the free to land inside
  std::vector<unsigned char> host(bytes);
  const struct {
    const char* what;
    std::function<cudaError_t(unsigned char*)> use;
    bool reads;
  } uses[] = {
      {"cudaMemcpy from it", [&](unsigned char* d) { return cudaMemcpy(host.data(), d, bytes, cudaMemcpyDeviceToHost); },
       true},
      {"cudaMemcpy into it", [&](unsigned char* d) { return cudaMemcpy(d, host.data(), bytes, cudaMemcpyHostToDevice); },
       false},
      {"cudaMemset", [&](unsigned char* d) { return cudaMemset(d, 9, bytes); }, false},
  };
  for (const auto& u : uses) {
    SCOPED_TRACE(u.what);
    for (int round = 0; round < 4; ++round) {
      unsigned char* d = nullptr;
      ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
      ASSERT_EQ(cudaMemset(d, 0x5A, bytes), cudaSuccess);
      std::fill(host.begin(), host.end(), 0);
      std::atomic<bool> going{false};
      cudaError_t used = cudaErrorUnknown;
      std::thread user([&] {
        cudaSetDevice(1);
        going = true;
        used = u.use(d);
        cudaGetLastError();
      });
      while (!going) std::this_thread::yield();
      std::this_thread::sleep_for(200us);
      EXPECT_EQ(cudaFree(d), cudaSuccess);
      user.join();
      EXPECT_TRUE(used == cudaSuccess || used == cudaErrorInvalidValue) << cudaGetErrorName(used);
      if (used == cudaSuccess && u.reads) {
        EXPECT_EQ(std::count(host.begin(), host.end(), 0x5A), static_cast<long>(bytes));
      }
    }
  }
}

namespace {
// Runs until told to stop (or for ten seconds).
__global__ void waiting_kf(std::atomic<bool>* started, std::atomic<bool>* stop) {
  *started = true;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!*stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}
}  // namespace

// While a release waits for a running kernel, every copy or fill that touches
// any part of the memory it frees is refused, and so is a second release;
// other memory is not.
TEST_F(Lifetime, MemoryBeingFreedIsRefused) {
  watchdog dog(60, "copies while a release waits");
  const eager_streams running;  // watched while it runs on other host threads
  constexpr size_t n = 4096;
  std::vector<unsigned char> host(2 * n, 1);
  unsigned char* other = nullptr;
  ASSERT_EQ(cudaMalloc(&other, 2 * n), cudaSuccess);
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "cudaFreeHost" : "cudaFree");
    unsigned char* p = nullptr;
    ASSERT_EQ(pinned ? cudaMallocHost(&p, n) : cudaMalloc(&p, n), cudaSuccess);
    std::atomic<bool> started{false}, stop{false};
    std::thread kernel([&] {
      cudaSetDevice(1);
      const side_stream side;
      qelcuda::launch(waiting_kf, side.one_thread(), &started, &stop);
    });
    while (!started) std::this_thread::yield();
    cudaError_t released = cudaErrorUnknown;
    std::thread releaser([&] {
      cudaSetDevice(1);
      released = pinned ? cudaFreeHost(p) : cudaFree(p);
    });
    // The copy goes through until the release has marked the memory.
    const auto whole = [&] {
      return pinned ? cudaMemcpy(other, p, n, cudaMemcpyHostToDevice) : cudaMemcpy(host.data(), p, n, cudaMemcpyDeviceToHost);
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (whole() == cudaSuccess && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(whole(), cudaErrorInvalidValue);
    const std::function<cudaError_t()> refused_pinned[] = {
        [&] { return cudaMemcpy(other, p + n - 8, 8, cudaMemcpyHostToDevice); },
        [&] { return cudaMemcpy(other, p - 64, 128, cudaMemcpyHostToDevice); },  // begins before it
        [&] { return cudaMemcpy(p + 16, other, 16, cudaMemcpyDeviceToHost); },
        [&] { return cudaMemcpy(host.data(), p, 16, cudaMemcpyHostToHost); },
        [&] { return cudaMemcpy(other, p + 100, 16, cudaMemcpyDefault); },
        [&] { return cudaFreeHost(p); },
    };
    const std::function<cudaError_t()> refused_device[] = {
        [&] { return cudaMemcpy(host.data(), p + n - 8, 8, cudaMemcpyDeviceToHost); },
        [&] { return cudaMemcpy(p + 16, host.data(), 16, cudaMemcpyHostToDevice); },
        [&] { return cudaMemcpy(other, p, 16, cudaMemcpyDeviceToDevice); },
        [&] { return cudaMemcpy(p, other, 16, cudaMemcpyDefault); },
        [&] { return cudaMemset(p + 1, 0, 16); },
        [&] { return cudaFree(p); },
    };
    int k = 0;
    for (const auto& call : pinned ? refused_pinned : refused_device) EXPECT_EQ(call(), cudaErrorInvalidValue) << "call " << k++;
    EXPECT_EQ(cudaMemcpy(other, host.data(), 2 * n, cudaMemcpyHostToDevice), cudaSuccess);
    cudaGetLastError();
    stop = true;
    kernel.join();
    releaser.join();
    EXPECT_EQ(released, cudaSuccess);
  }
  cudaFree(other);
}

namespace {

// A free from kernel code: it must not wait for the launch it is part of,
// nor for a launch that kernel code started.
__global__ void nested_free_kf(void* p, cudaError_t* result) { *result = cudaFree(p); }

__global__ void freeing_kf(void* p, void* q, cudaError_t* results, int* nested) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    results[0] = cudaFree(p);
    qelcuda::launch(nested_free_kf, 1, 1, q, results + 1);
    results[2] = cudaGetLastError();
  }
  nested[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

}  // namespace

TEST_F(Lifetime, KernelCodeFreeingDoesNotWaitForItsOwnLaunch) {
  watchdog dog(60, "a free from kernel code");
  for (int cpu : {1, 4}) {
    SCOPED_TRACE(testing::Message() << cpu << " CPU threads");
    hrt::set_threads(cpu);
    void *p = nullptr, *q = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&q, 100), cudaSuccess);
    cudaError_t results[3] = {cudaErrorUnknown, cudaErrorUnknown, cudaErrorUnknown};
    std::vector<int> ran(64 * 128, 0);
    qelcuda::launch(freeing_kf, 64, 128, p, q, results, ran.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (cudaError_t e : results) EXPECT_EQ(e, cudaSuccess) << cudaGetErrorName(e);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 64 * 128);
    EXPECT_FALSE(hrt::is_device_pointer(p));
    EXPECT_FALSE(hrt::is_device_pointer(q));
  }
}

namespace {
// Meets the other host thread's kernel, then frees while both run.
__global__ void meet_and_free_kf(std::atomic<int>* met, void* p, cudaError_t* result) {
  met->fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (*met < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  *result = cudaFree(p);
}
}  // namespace

// Two kernels freeing at once: were each to wait for the other's launch,
// neither would end.
TEST_F(Lifetime, KernelsFreeingAtOnceDoNotWaitForEachOther) {
  watchdog dog(60, "two kernels freeing at once");
  const eager_streams running;  // watched while it runs on other host threads
  std::atomic<int> met{0};
  void* p[2] = {nullptr, nullptr};
  cudaError_t results[2] = {cudaErrorUnknown, cudaErrorUnknown};
  for (void*& q : p) ASSERT_EQ(cudaMalloc(&q, 64), cudaSuccess);
  std::vector<std::thread> launchers;
  for (int t = 0; t < 2; ++t) {
    launchers.emplace_back([&, t] {
      cudaSetDevice(1);
      const side_stream side;
      qelcuda::launch(meet_and_free_kf, side.one_thread(), &met, p[t], results + t);
    });
  }
  for (auto& l : launchers) l.join();
  EXPECT_EQ(results[0], cudaSuccess);
  EXPECT_EQ(results[1], cudaSuccess);
}

namespace {
__global__ void busy_kf(unsigned* p) {
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  for (unsigned k = 0; k < 200; ++k) p[g] = p[g] * 3 + k;
}
}  // namespace

// While other host threads keep the device busy without a gap, a free still
// returns: it waits for the work that began before it, not for the device to
// fall idle.
TEST_F(Lifetime, AFreeIsNotStarvedByLaterWork) {
  watchdog dog(60, "a free while other threads keep launching");
  const eager_streams running;  // watched while it runs on other host threads
  std::atomic<bool> stop{false};
  std::vector<std::thread> launchers;
  for (int t = 0; t < 3; ++t) {
    launchers.emplace_back([&] {
      cudaSetDevice(1);
      unsigned* w = nullptr;
      if (cudaMalloc(&w, 256 * 64 * sizeof(unsigned)) != cudaSuccess) return;
      while (!stop) qelcuda::launch(busy_kf, 64, 256, w);
      cudaFree(w);
    });
  }
  std::this_thread::sleep_for(20ms);
  for (int k = 0; k < 20; ++k) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 4096), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  stop = true;
  for (auto& l : launchers) l.join();
}

namespace {
__global__ void device_of_kf(int* out) {
  int d = -1;
  cudaGetDevice(&d);
  out[blockIdx.x * blockDim.x + threadIdx.x] = d;
}
__global__ void trapping_kf() { __trap(); }
// Busy enough to be spread over CPU threads; the last block's child most
// likely runs on one the launching thread is not.
__global__ void parent_kf(cudaError_t* child) {
  volatile unsigned v = threadIdx.x;
  for (int k = 0; k < 2000; ++k) v = v * 1664525u + 1013904223u;
  if (blockIdx.x == gridDim.x - 1 && threadIdx.x == 0) {
    qelcuda::launch(trapping_kf, 1, 1);
    *child = cudaGetLastError();
  }
}
void parent_piece(void*, size_t, size_t) { qelcuda::launch(trapping_kf, 1, 1); }
}  // namespace

// Kernel code runs on the device it was launched on, whichever CPU thread
// runs its piece, and a child launch's failure is the parent's, on that device.
TEST_F(Lifetime, KernelCodeRunsOnItsLaunchsDevice) {
  constexpr size_t n = size_t(1) << 20;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  for (const int device : {1, 0, 1}) {
    SCOPED_TRACE(testing::Message() << "device " << device);
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    qelcuda::launch(device_of_kf, static_cast<unsigned>(n / 1024), 1024, d);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<int> back(n, -1);
    ASSERT_EQ(cudaMemcpy(back.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::count(back.begin(), back.end(), device), static_cast<long>(n));
  }
  cudaSetDevice(1);
  EXPECT_EQ(hrt::run_grid_chunks(1, 1, parent_piece, nullptr), cudaErrorLaunchFailure)
      << "the parent launch returned success";
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  cudaError_t child = cudaSuccess;
  qelcuda::launch(parent_kf, 64, 256, &child);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "the parent launch succeeded";
  EXPECT_EQ(child, cudaErrorLaunchFailure);
  EXPECT_TRUE(qelcu_test::sticky_error_pending());
  cudaSetDevice(0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the child's failure landed on another device";
  cudaSetDevice(1);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}
