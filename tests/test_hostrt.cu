// The CPU runtime's contract: errors, device memory, faults, launches, devices.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;

namespace {

// The shared fixture (no pending error or fault, nothing leaked), and every
// test also leaves the memory limit and the current device as it found them.
class HostRuntime : public qelcu_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_device_memory_limit(SIZE_MAX);
  }
  void TearDown() override {
    hrt::set_device_memory_limit(SIZE_MAX);
    cudaSetDevice(0);
    RuntimeTest::TearDown();
  }
};

// Expects call() to return code, leave it pending, and cudaGetLastError to clear it.
template <class F>
void expect_error(cudaError_t code, F&& call) {
  EXPECT_EQ(call(), code);
  EXPECT_EQ(cudaPeekAtLastError(), code);
  EXPECT_EQ(cudaGetLastError(), code);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace

TEST_F(HostRuntime, ErrorPathsChangeNothing) {
  char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 7, 64), cudaSuccess);
  char host[128];
  std::memset(host, 1, sizeof host);
  char* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  const size_t live = hrt::live_allocations(), live_pinned = hrt::pinned_allocations();

  struct case_t {
    const char* what;
    cudaError_t code;
    std::function<cudaError_t()> call;
  };
  const case_t cases[] = {
      {"free of a host address", cudaErrorInvalidValue, [&] { return cudaFree(host); }},
      {"free of an interior address", cudaErrorInvalidValue, [&] { return cudaFree(d + 1); }},
      {"copy past the allocation", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(d, host, 65, cudaMemcpyHostToDevice); }},
      {"copy from inside past the end", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(host, d + 60, 8, cudaMemcpyDeviceToHost); }},
      {"host-to-device with a device source", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(d, d, 8, cudaMemcpyHostToDevice); }},
      {"device-to-host into device memory", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(d, d, 8, cudaMemcpyDeviceToHost); }},
      {"device-to-host from host memory", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(host, host + 64, 8, cudaMemcpyDeviceToHost); }},
      {"copy from null", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(d, nullptr, 8, cudaMemcpyHostToDevice); }},
      // 5 and 7: the ends of the values the kind's type can hold that name no direction.
      {"bad direction 5", cudaErrorInvalidMemcpyDirection,
       [&] { return cudaMemcpy(d, host, 8, static_cast<cudaMemcpyKind>(5)); }},
      {"bad direction 7", cudaErrorInvalidMemcpyDirection,
       [&] { return cudaMemcpy(d, host, 8, static_cast<cudaMemcpyKind>(7)); }},
      {"memset past the end", cudaErrorInvalidValue, [&] { return cudaMemset(d, 0, 65); }},
      {"memset of host memory", cudaErrorInvalidValue, [&] { return cudaMemset(host, 0, 8); }},
      {"malloc into null", cudaErrorInvalidValue, [&] { return cudaMalloc(static_cast<void**>(nullptr), 8); }},
      {"invalid device", cudaErrorInvalidDevice, [&] { return cudaSetDevice(99); }},
      {"negative device", cudaErrorInvalidDevice, [&] { return cudaSetDevice(-1); }},
      {"pinned free of a device address", cudaErrorInvalidValue, [&] { return cudaFreeHost(d); }},
      {"pinned free of a host address", cudaErrorInvalidValue, [&] { return cudaFreeHost(host); }},
      {"pinned free of an interior address", cudaErrorInvalidValue, [&] { return cudaFreeHost(pinned + 1); }},
      {"device free of pinned memory", cudaErrorInvalidValue, [&] { return cudaFree(pinned); }},
      {"memset of pinned memory", cudaErrorInvalidValue, [&] { return cudaMemset(pinned, 0, 8); }},
      {"device-to-host from pinned memory", cudaErrorInvalidValue,
       [&] { return cudaMemcpy(host, pinned, 8, cudaMemcpyDeviceToHost); }},
      {"pinned alloc into null", cudaErrorInvalidValue, [&] { return cudaMallocHost(static_cast<void**>(nullptr), 8); }},
      {"pinned alloc with an unknown flag", cudaErrorInvalidValue,
       [&] {
         void* p = host;
         const cudaError_t e = cudaHostAlloc(&p, 64, cudaHostAllocMapped | 8u);
         EXPECT_EQ(p, nullptr);
         return e;
       }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.code, c.call);
    EXPECT_EQ(hrt::live_allocations(), live);
    EXPECT_EQ(hrt::pinned_allocations(), live_pinned);
  }
  ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
  expect_error(cudaErrorInvalidValue, [&] { return cudaFreeHost(pinned); });
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  char back[64];
  ASSERT_EQ(cudaMemcpy(back, d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  for (char c : back) EXPECT_EQ(c, 7);
  for (char c : host) EXPECT_EQ(c, 1);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  // Freeing twice is an error and does not disturb the registry.
  expect_error(cudaErrorInvalidValue, [&] { return cudaFree(d); });
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST_F(HostRuntime, CopiesRoundTripInEveryDirection) {
  std::vector<int> src(5000), dst(5000, 0);
  for (int i = 0; i < 5000; ++i) src[i] = i * 3 - 7;
  int *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, src.size() * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, src.size() * sizeof(int)), cudaSuccess);
  EXPECT_TRUE(hrt::is_device_pointer(a + 4999));
  EXPECT_FALSE(hrt::is_device_pointer(src.data()));
  ASSERT_EQ(cudaMemcpy(a, src.data(), 20000, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(b, a, 20000, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dst.data(), b, 20000, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(dst, src);
  // A copy of part of an allocation from an interior address.
  ASSERT_EQ(cudaMemcpy(dst.data(), a + 100, 40, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(dst[0], src[100]);
  EXPECT_EQ(cudaMemcpy(dst.data(), a, 0, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(a);
  cudaFree(b);
}

TEST_F(HostRuntime, LargeCopiesAreExact) {
  const size_t n = (size_t(20) << 20) + 13;  // crosses the parallel-copy threshold, odd size
  std::vector<unsigned char> src(n), dst(n, 0);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 31 + (i >> 12));
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, src.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dst.data(), d, n, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(src == dst);
  cudaFree(d);
}

TEST_F(HostRuntime, MemoryLimitFailsAllocationsAndLeavesNull) {
  // The limit counts whole pages: what an allocation holds, not what it asked for.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  hrt::set_device_memory_limit(3 * page);
  hrt::reset_device_memory_peak();
  void* a = reinterpret_cast<void*>(0x1);
  expect_error(cudaErrorMemoryAllocation, [&] { return cudaMalloc(&a, 3 * page + 1); });
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(cudaMalloc(&a, page + 1), cudaSuccess);
  EXPECT_EQ(hrt::device_memory_used(0), 2 * page);
  void* b = reinterpret_cast<void*>(0x1);
  expect_error(cudaErrorMemoryAllocation, [&] { return cudaMalloc(&b, page + 1); });
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(cudaMalloc(&b, 1), cudaSuccess);
  EXPECT_EQ(hrt::device_memory_peak(0), 3 * page);
  cudaFree(a);
  cudaFree(b);
  EXPECT_EQ(hrt::device_memory_used(0), 0u);
  hrt::reset_device_memory_peak();
  EXPECT_EQ(hrt::device_memory_peak(0), 0u);
  void* huge = nullptr;
  hrt::set_device_memory_limit(SIZE_MAX);
  expect_error(cudaErrorMemoryAllocation, [&] { return cudaMalloc(&huge, SIZE_MAX - 10); });
  EXPECT_EQ(huge, nullptr);
}

__global__ void mark_kf(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

TEST_F(HostRuntime, InjectedFaultsFireOnTheNthCallOnly) {
  int* d = nullptr;
  hrt::inject_fault(hrt::op::malloc, 2, cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(int)), cudaSuccess);
  int* e = reinterpret_cast<int*>(0x1);
  expect_error(cudaErrorMemoryAllocation, [&] { return cudaMalloc(&e, 4); });
  EXPECT_EQ(e, nullptr);
  ASSERT_EQ(cudaMalloc(&e, 4), cudaSuccess);
  cudaFree(e);

  std::vector<int> h(16, 5);
  hrt::inject_fault(hrt::op::memcpy, 1, cudaErrorInvalidValue);
  expect_error(cudaErrorInvalidValue, [&] { return cudaMemcpy(d, h.data(), 64, cudaMemcpyHostToDevice); });
  ASSERT_EQ(cudaMemcpy(d, h.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);

  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  qelcuda::launch(mark_kf, 4, 4, d);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  qelcuda::launch(mark_kf, 4, 4, d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(h.data(), d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : h) EXPECT_EQ(v, 6);  // the failed launch ran nothing
  cudaFree(d);
}

struct visit_record {
  int* count;
  unsigned* bx;
  unsigned* tx;
};

__global__ void visit_kf(visit_record r, unsigned nb, unsigned nt) {
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  if (blockDim.x != nt || gridDim.x != nb || blockDim.y != 1 || gridDim.z != 1) return;
  r.count[g] += 1;
  r.bx[g] = blockIdx.x;
  r.tx[g] = threadIdx.x;
}

TEST_F(HostRuntime, LaunchVisitsEveryThreadOnceWithItsBuiltins) {
  struct shape { unsigned blocks, threads; };
  for (const shape s : {shape{1, 1}, shape{3, 7}, shape{256, 512}, shape{2, 1024}}) {
    for (int cpu : {1, 0}) {
      SCOPED_TRACE(testing::Message() << s.blocks << "x" << s.threads << " cpu threads " << cpu);
      hrt::set_threads(cpu);
      const size_t total = size_t(s.blocks) * s.threads;
      visit_record r{};
      ASSERT_EQ(cudaMalloc(&r.count, total * sizeof(int)), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&r.bx, total * sizeof(unsigned)), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&r.tx, total * sizeof(unsigned)), cudaSuccess);
      cudaMemset(r.count, 0, total * sizeof(int));
      qelcuda::launch(visit_kf, s.blocks, s.threads, r, s.blocks, s.threads);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      std::vector<int> count(total);
      std::vector<unsigned> bx(total), tx(total);
      cudaMemcpy(count.data(), r.count, total * sizeof(int), cudaMemcpyDeviceToHost);
      cudaMemcpy(bx.data(), r.bx, total * sizeof(unsigned), cudaMemcpyDeviceToHost);
      cudaMemcpy(tx.data(), r.tx, total * sizeof(unsigned), cudaMemcpyDeviceToHost);
      size_t wrong = 0;
      for (size_t g = 0; g < total; ++g)
        wrong += count[g] != 1 || bx[g] != g / s.threads || tx[g] != g % s.threads;
      EXPECT_EQ(wrong, 0u);
      cudaFree(r.count);
      cudaFree(r.bx);
      cudaFree(r.tx);
    }
  }
}

__global__ void coords_kf(int* out) {
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  out[b * blockDim.x * blockDim.y * blockDim.z + t] += 1;
}

TEST_F(HostRuntime, ThreeDimensionalShapesAreCoveredOnce) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  const size_t total = 12 * 24;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, total * sizeof(int)), cudaSuccess);
  cudaMemset(d, 0, total * sizeof(int));
  qelcuda::launch(coords_kf, grid, block, d);
  std::vector<int> h(total);
  cudaMemcpy(h.data(), d, total * sizeof(int), cudaMemcpyDeviceToHost);
  for (size_t i = 0; i < total; ++i) EXPECT_EQ(h[i], 1) << i;
  cudaFree(d);
}

TEST_F(HostRuntime, BadConfigurationsRunNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2048 * sizeof(int)), cudaSuccess);
  cudaMemset(d, 0, 2048 * sizeof(int));
  struct bad { const char* what; dim3 grid, block; };
  const bad cases[] = {
      {"zero blocks", dim3(0), dim3(4)},
      {"zero threads", dim3(4), dim3(0)},
      {"negative blocks", dim3(static_cast<unsigned>(-3)), dim3(4)},
      {"too many threads", dim3(1), dim3(1025)},
      {"threads product over 1024", dim3(1), dim3(64, 32)},
      {"block z over 64", dim3(1), dim3(1, 1, 65)},
      {"grid y over 65535", dim3(1, 65536), dim3(1)},
      {"grid x at 2^31", dim3(0x80000000u), dim3(1)},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    qelcuda::launch(mark_kf, c.grid, c.block, d);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  std::vector<int> h(2048);
  cudaMemcpy(h.data(), d, 2048 * sizeof(int), cudaMemcpyDeviceToHost);
  for (int v : h) EXPECT_EQ(v, 0);
  cudaFree(d);
}

__global__ void throw_kf(int at) {
  if (static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x) == at) throw std::runtime_error("kernel fault");
}

TEST_F(HostRuntime, AThrowingKernelIsALaunchFailure) {
  for (int cpu : {1, 0}) {
    hrt::set_threads(cpu);
    qelcuda::launch(throw_kf, 8, 64, 300);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "a kernel failure is sticky";
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    qelcuda::launch(throw_kf, 8, 64, -1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

__global__ void heap_kf(int* out) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  int* p = static_cast<int*>(malloc(4 * sizeof(int)));
  for (int i = 0; i < 4; ++i) p[i] = g + i;
  out[g] = p[0] + p[3];
  free(p);
}

TEST_F(HostRuntime, DeviceHeapWorksInsideKernels) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 256 * sizeof(int)), cudaSuccess);
  qelcuda::launch(heap_kf, 4, 64, d);
  std::vector<int> h(256);
  cudaMemcpy(h.data(), d, 256 * sizeof(int), cudaMemcpyDeviceToHost);
  for (int g = 0; g < 256; ++g) EXPECT_EQ(h[g], 2 * g + 3);
  cudaFree(d);
}

TEST_F(HostRuntime, CurrentDeviceIsPerHostThread) {
  hrt::set_device_count(3);
  int n = 0;
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  int other = -1, mine = -1;
  std::thread t([&] {
    cudaGetDevice(&other);
    cudaSetDevice(1);
  });
  t.join();
  cudaGetDevice(&mine);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(mine, 2);
  // Allocations count against the device that was current.
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
  EXPECT_EQ(hrt::device_memory_used(2), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(hrt::device_memory_used(0), 0u);
  cudaFree(p);
  cudaSetDevice(0);
  hrt::set_device_count(1);
}

// The controls take what the variables take, and refuse the rest without a change.
TEST_F(HostRuntime, ControlsRefuseWhatTheVariablesRefuse) {
  ASSERT_TRUE(hrt::set_threads(3));
  for (int n : {-5, -1, 1025, INT_MAX}) {
    EXPECT_FALSE(hrt::set_threads(n)) << n;
    EXPECT_EQ(hrt::threads(), 3) << n;
  }
  for (int n : {1, 1024, 0}) EXPECT_TRUE(hrt::set_threads(n)) << n;
  int count = 0;
  for (int n : {0, -1, 65, 100000}) {
    EXPECT_FALSE(hrt::set_device_count(n)) << n;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1) << n;
  }
  EXPECT_TRUE(hrt::set_device_count(64));
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 64);
  EXPECT_TRUE(hrt::set_device_count(1));
}

TEST_F(HostRuntime, PendingErrorIsPerHostThread) {
  cudaSetDevice(77);
  cudaError_t seen = cudaErrorUnknown;
  std::thread t([&] { seen = cudaGetLastError(); });
  t.join();
  EXPECT_EQ(seen, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(HostRuntimeStrings, AreShortRuntimeTexts) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

namespace {
void count_chunk(void* ctx, size_t first, size_t end) {
  auto* counts = static_cast<std::vector<std::atomic<int>>*>(ctx);
  for (size_t g = first; g < end; ++g) (*counts)[g].fetch_add(1);
}
}  // namespace

TEST_F(HostRuntime, ChunkedLaunchCoversEveryThreadOnceAndIsChecked) {
  for (int cpu : {1, 0}) {
    hrt::set_threads(cpu);
    std::vector<std::atomic<int>> counts(10 * 512);
    ASSERT_EQ(hrt::run_grid_chunks(10, 512, count_chunk, &counts), cudaSuccess);
    size_t wrong = 0;
    for (auto& c : counts) wrong += c.load() != 1;
    EXPECT_EQ(wrong, 0u);
  }
  std::vector<std::atomic<int>> counts(64);
  expect_error(cudaErrorInvalidConfiguration, [&] { return hrt::run_grid_chunks(0, 64, count_chunk, &counts); });
  hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
  expect_error(cudaErrorLaunchOutOfResources, [&] { return hrt::run_grid_chunks(1, 64, count_chunk, &counts); });
  for (auto& c : counts) EXPECT_EQ(c.load(), 0);
}

// Strict mode keeps host code out of device memory, except through the runtime.
class StrictMode : public HostRuntime {
 protected:
  void SetUp() override {
    HostRuntime::SetUp();
    was_ = hrt::strict();
    hrt::set_strict(true);
  }
  void TearDown() override {
    hrt::set_strict(was_);
    HostRuntime::TearDown();
  }
  bool was_ = false;
};

__global__ void double_kf(int* p, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g < n) p[g] *= 2;
}

TEST_F(StrictMode, KernelsAndCopiesStillReachDeviceMemory) {
  std::vector<int> h(1000);
  for (int i = 0; i < 1000; ++i) h[i] = i;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1000 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, h.data(), 4000, cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(double_kf, 4, 256, d, 1000);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(h.data(), d, 4000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(h[0], 0);
  EXPECT_EQ(h[999], 1998);
  cudaFree(d);
}

__global__ void add_index_kf(int* p, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g < n) p[g] += g;
}

// Pinned memory is host memory to host code (strict mode too), to kernels and
// to every copy, and is counted apart from device memory.
TEST_F(StrictMode, PinnedMemoryIsHostMemory) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int n = 3000;
  const unsigned flag_sets[] = {cudaHostAllocDefault, cudaHostAllocPortable, cudaHostAllocMapped,
                                cudaHostAllocWriteCombined,
                                cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined};
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  const size_t device_used = hrt::device_memory_used(0), live = hrt::live_allocations();
  const size_t pinned_used = hrt::pinned_memory_used();
  for (int form = -1; form < 5; ++form) {
    SCOPED_TRACE(testing::Message() << (form < 0 ? "cudaMallocHost" : "cudaHostAlloc, flags ")
                                    << (form < 0 ? 0 : flag_sets[form]));
    int *a = nullptr, *b = nullptr;
    if (form < 0) {
      ASSERT_EQ(cudaMallocHost(&a, n * sizeof(int)), cudaSuccess);
    } else {
      ASSERT_EQ(cudaHostAlloc(&a, n * sizeof(int), flag_sets[form]), cudaSuccess);
    }
    ASSERT_EQ(cudaMallocHost(&b, n * sizeof(int)), cudaSuccess);
    EXPECT_FALSE(hrt::is_device_pointer(a));
    EXPECT_EQ(hrt::pinned_memory_used(), pinned_used + 2 * ((n * sizeof(int) + page - 1) / page * page));
    EXPECT_EQ(hrt::device_memory_used(0), device_used);
    EXPECT_EQ(hrt::live_allocations(), live);
    for (int i = 0; i < n; ++i) a[i] = 3 * i;
    ASSERT_EQ(cudaMemcpy(d, a, n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    qelcuda::launch(add_index_kf, (n + 255) / 256, 256, d, n);
    qelcuda::launch(add_index_kf, (n + 255) / 256, 256, a, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b, d, n * sizeof(int), cudaMemcpyDefault), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(b[i], 4 * i);
    ASSERT_EQ(cudaMemcpy(b, a, n * sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(b[i], 4 * i);
    EXPECT_EQ(cudaFreeHost(a), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(b), cudaSuccess);
  }
  EXPECT_EQ(hrt::pinned_memory_used(), pinned_used);
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMallocHost(&none, 0), cudaSuccess);
  EXPECT_EQ(none, nullptr);
  cudaFree(d);
}

TEST_F(StrictMode, HostDereferenceOfDevicePointerDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  EXPECT_EXIT({ volatile int v = *static_cast<volatile int*>(d); (void)v; }, testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT({ *static_cast<volatile int*>(d) = 1; }, testing::KilledBySignal(SIGSEGV), "");
  cudaFree(d);
}

// Outside strict mode freed small mappings are reused: reuse must look like a
// fresh allocation, and a freed address must stay freed until handed out again.
// The sizes differ within the same 25 pages, so each reuse must clear its own
// extent, not the previous one's.
TEST_F(HostRuntime, ReusedDeviceMemoryReadsAsFreshAndStaysFreed) {
  const bool was = hrt::strict();
  hrt::set_strict(false);
  const size_t sizes[] = {100300, 99000, 100300};
  for (int round = 0; round < 3; ++round) {
    const size_t bytes = sizes[round];
    std::vector<unsigned char> h(bytes, 0xAB);
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(h.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::count(h.begin(), h.end(), 0), static_cast<long>(bytes)) << "round " << round;
    std::fill(h.begin(), h.end(), 0xAB);
    ASSERT_EQ(cudaMemcpy(d, h.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_FALSE(hrt::is_device_pointer(d));
    expect_error(cudaErrorInvalidValue, [&] { return cudaFree(d); });
    expect_error(cudaErrorInvalidValue, [&] { return cudaMemcpy(h.data(), d, 1, cudaMemcpyDeviceToHost); });
  }
  hrt::set_strict(was);
}

__global__ void read_kf(const int* p, int* out) { *out = *p; }

// In strict mode nothing freed is kept: a kernel that reads freed memory faults.
TEST_F(StrictMode, KernelReadingFreedMemoryDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int *d = nullptr, *out = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EXIT(
      {
        qelcuda::launch(read_kf, 1, 1, static_cast<const int*>(d), out);
        cudaDeviceSynchronize();
      },
      testing::KilledBySignal(SIGSEGV), "");
  cudaFree(out);
}

#include "fault_sweep.h"

// The sweep itself: a scenario with one call of each kind, whose outcome shows
// which call failed.
TEST_F(HostRuntime, FaultSweepVisitsEveryCallSite) {
  int result = 0;
  std::string seen;
  const auto scenario = [&] {
    result = 0;
    int* d = nullptr;
    if (cudaMalloc(&d, sizeof(int)) != cudaSuccess) return;
    const int one = 1;
    if (cudaMemcpy(d, &one, sizeof one, cudaMemcpyHostToDevice) == cudaSuccess) {
      qelcuda::launch(mark_kf, 1, 1, d);
      if (cudaGetLastError() == cudaSuccess) cudaMemcpy(&result, d, sizeof result, cudaMemcpyDeviceToHost);
    }
    cudaFree(d);
  };
  const size_t sites = qelcu_test::sweep_faults(scenario, [&](const qelcu_test::call_site& s) {
    seen += s.name() + ";";
    EXPECT_EQ(result, 0);
  });
  EXPECT_EQ(sites, 4u);
  EXPECT_EQ(seen, "cudaMalloc #1;cudaMemcpy #1;cudaMemcpy #2;launch #1;");
  scenario();
  EXPECT_EQ(result, 2);
}
