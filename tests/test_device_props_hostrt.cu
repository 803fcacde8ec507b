// What the runtime says about its devices and kernels, held to what it does:
// the properties against the launch checks and the memory figures, the
// attributes against the properties, managed memory in strict mode, pitched
// memory and the 2D copies, symbol addresses as device memory, and the
// occupancy suggestion.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace hrt = qelcuda::hostrt;

namespace {

using DeviceProps = qelcu_test::RuntimeTest;

cudaDeviceProp properties() {
  cudaDeviceProp p;
  std::memset(&p, 0xAB, sizeof p);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  return p;
}

__global__ void count_kf(std::atomic<long>* n) { n->fetch_add(1, std::memory_order_relaxed); }
__global__ void trap_kf() { __trap(); }
// Each kernel whose attribute a test sets is that test's own: the attribute stays.
__global__ void shared_kf(int* out) {
  QELCU_DYNAMIC_SHARED(int, s);
  s[0] = 1;
  *out = s[0];
}
__global__ void shared_attr_kf(int* out) {
  QELCU_DYNAMIC_SHARED(int, s);
  s[0] = 2;
  *out = s[0];
}

}  // namespace

// A launch at each limit the properties give runs, and one past it is refused
// without running; the grid's x limit is too many blocks to run, so its kernel
// traps at once, which only an accepted configuration can reach.
TEST_F(DeviceProps, LaunchesAtEachLimitRunAndOnePastFail) {
  const cudaDeviceProp p = properties();
  const unsigned bx = p.maxThreadsDim[0], by = p.maxThreadsDim[1], bz = p.maxThreadsDim[2];
  const unsigned gy = p.maxGridSize[1], gz = p.maxGridSize[2];
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(bx, 1024u);
  EXPECT_EQ(by, 1024u);
  EXPECT_EQ(bz, 64u);
  EXPECT_EQ(p.maxGridSize[0], 0x7FFFFFFF);
  EXPECT_EQ(gy, 65535u);
  EXPECT_EQ(gz, 65535u);
  EXPECT_EQ(p.warpSize, warpSize);
  struct shape {
    const char* what;
    dim3 grid, block;
    bool runs;
  };
  const shape shapes[] = {
      {"block x", 1, dim3(bx), true},
      {"block y", 1, dim3(1, by), true},
      {"block z", 1, dim3(1, 1, bz), true},
      {"block of maxThreadsPerBlock in two dimensions", 2, dim3(32, 32), true},
      {"grid y", dim3(1, gy), 1, true},
      {"grid z", dim3(1, 1, gz), 1, true},
      {"block x + 1", 1, dim3(bx + 1), false},
      {"block y + 1", 1, dim3(1, by + 1), false},
      {"block z + 1", 1, dim3(1, 1, bz + 1), false},
      {"block past maxThreadsPerBlock", 1, dim3(32, 32, 2), false},
      {"grid x + 1", dim3(unsigned(p.maxGridSize[0]) + 1), 1, false},
      {"grid y + 1", dim3(1, gy + 1), 1, false},
      {"grid z + 1", dim3(1, 1, gz + 1), 1, false},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    std::atomic<long> n{0};
    qelcuda::launch(count_kf, s.grid, s.block, &n);
    const long threads = long(s.grid.x) * s.grid.y * s.grid.z * s.block.x * s.block.y * s.block.z;
    EXPECT_EQ(cudaGetLastError(), s.runs ? cudaSuccess : cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(n.load(), s.runs ? threads : 0);
  }
  qelcuda::launch(trap_kf, dim3(unsigned(p.maxGridSize[0])), 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

// sharedMemPerBlock is what a launch may ask for unraised, and
// sharedMemPerBlockOptin what the attribute may raise it to.
TEST_F(DeviceProps, SharedMemoryLimitsAreTheLaunchChecks) {
  const cudaDeviceProp p = properties();
  EXPECT_EQ(p.sharedMemPerBlock, size_t(48) << 10);
  EXPECT_EQ(p.sharedMemPerBlockOptin, hrt::shared_memory_optin);
  int* out = nullptr;
  ASSERT_EQ(cudaMallocManaged(&out, sizeof(int)), cudaSuccess);
  qelcuda::launch(shared_kf, {1, 1, p.sharedMemPerBlock}, out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  qelcuda::launch(shared_kf, {1, 1, p.sharedMemPerBlock + 1}, out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  const int optin = static_cast<int>(p.sharedMemPerBlockOptin);
  EXPECT_EQ(cudaFuncSetAttribute(shared_attr_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, optin + 1),
            cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFuncSetAttribute(shared_attr_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, optin), cudaSuccess);
  *out = 0;
  qelcuda::launch(shared_attr_kf, {1, 1, p.sharedMemPerBlockOptin}, out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(*out, 2);
  cudaFuncAttributes fa;
  ASSERT_EQ(cudaFuncGetAttributes(&fa, shared_attr_kf), cudaSuccess);
  EXPECT_EQ(fa.maxDynamicSharedSizeBytes, optin);
  ASSERT_EQ(cudaFuncGetAttributes(&fa, shared_kf), cudaSuccess);
  EXPECT_EQ(size_t(fa.maxDynamicSharedSizeBytes), p.sharedMemPerBlock);
  EXPECT_EQ(fa.maxThreadsPerBlock, p.maxThreadsPerBlock);
  EXPECT_EQ(cudaFuncGetAttributes(&fa, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncGetAttributes(nullptr, shared_kf), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Every attribute reads its property; the figures that come from the runtime's
// controls follow them; devices outside the count and unknown attributes are
// refused.
TEST_F(DeviceProps, AttributesAreThePropertiesAndFollowTheControls) {
  ASSERT_TRUE(hrt::set_threads(3));
  const cudaDeviceProp p = properties();
  EXPECT_EQ(std::string(p.name).rfind("qelcuda host backend (", 0), 0u) << p.name;
  EXPECT_EQ(p.multiProcessorCount, 3);
  EXPECT_EQ(p.totalGlobalMem, hrt::device_memory_limit());
  EXPECT_EQ(p.major * 10 + p.minor, 90);
  EXPECT_EQ(p.managedMemory, 1);
  EXPECT_EQ(p.unifiedAddressing, 1);
  const struct {
    cudaDeviceAttr attr;
    long want;
  } table[] = {
      {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0]},
      {cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1]},
      {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
      {cudaDevAttrMaxGridDimZ, p.maxGridSize[2]},
      {cudaDevAttrMaxSharedMemoryPerBlock, long(p.sharedMemPerBlock)},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, long(p.sharedMemPerBlockOptin)},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, long(p.sharedMemPerMultiprocessor)},
      {cudaDevAttrTotalConstantMemory, long(p.totalConstMem)},
      {cudaDevAttrWarpSize, p.warpSize},
      {cudaDevAttrMaxPitch, long(p.memPitch)},
      {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
      {cudaDevAttrClockRate, p.clockRate},
      {cudaDevAttrMultiProcessorCount, 3},
      {cudaDevAttrComputeCapabilityMajor, p.major},
      {cudaDevAttrComputeCapabilityMinor, p.minor},
      {cudaDevAttrL2CacheSize, p.l2CacheSize},
      {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
      {cudaDevAttrConcurrentKernels, p.concurrentKernels},
      {cudaDevAttrManagedMemory, 1},
      {cudaDevAttrUnifiedAddressing, 1},
      {cudaDevAttrCanMapHostMemory, p.canMapHostMemory},
      {cudaDevAttrIntegrated, p.integrated},
      {cudaDevAttrComputeMode, cudaComputeModeDefault},
      {cudaDevAttrPciBusId, p.pciBusID},
      {cudaDevAttrPciDeviceId, p.pciDeviceID},
      {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
      {cudaDevAttrGpuOverlap, p.deviceOverlap},
      {cudaDevAttrMemoryClockRate, p.memoryClockRate},
      {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.attr);
    int v = -12345;
    ASSERT_EQ(cudaDeviceGetAttribute(&v, row.attr, 0), cudaSuccess);
    EXPECT_EQ(v, row.want);
  }
  int v = 7;
  for (const int unknown : {0, 44, 9999, -1}) {
    EXPECT_EQ(cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(unknown), 0), cudaErrorInvalidValue) << unknown;
  }
  EXPECT_EQ(v, 7);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  cudaDeviceProp q;
  for (const int outside : {-1, 1}) {
    EXPECT_EQ(cudaGetDeviceProperties(&q, outside), cudaErrorInvalidDevice) << outside;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, outside), cudaErrorInvalidDevice) << outside;
  }
  EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
  // A second device is a second bus.
  ASSERT_TRUE(hrt::set_device_count(2));
  ASSERT_EQ(cudaGetDeviceProperties(&q, 1), cudaSuccess);
  EXPECT_NE(q.pciBusID, p.pciBusID);
  ASSERT_TRUE(hrt::set_device_count(1));
  cudaGetLastError();
}

// The memory figures are the limit and what the current device holds of it,
// in whole pages; managed and pitched memory count like cudaMalloc's.
TEST_F(DeviceProps, MemoryInfoIsTheLimitLessWhatIsHeld) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  hrt::set_device_memory_limit(size_t(64) << 20);
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(64) << 20);
  EXPECT_EQ(free0, total - hrt::device_memory_used(0));
  EXPECT_EQ(properties().totalGlobalMem, total);
  void *d = nullptr, *m = nullptr, *pitched = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMalloc(&d, 1), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, page + 1), cudaSuccess);
  ASSERT_EQ(cudaMallocPitch(&pitched, &pitch, 100, 3 * page / hrt::pitch_alignment), cudaSuccess);
  size_t free1 = 0;
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free0 - free1, 6 * page);  // 1 + 2 + 3 pages
  // Managed memory past what is free is refused as cudaMalloc's is.
  void* too_big = &free1;
  EXPECT_EQ(cudaMallocManaged(&too_big, free1 + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(too_big, nullptr);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(pitched), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
  hrt::reset_device_memory_limit();
}

namespace {

class Managed : public qelcu_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_strict(true);
  }
  void TearDown() override {
    hrt::set_strict(strict_);
    RuntimeTest::TearDown();
  }
  const bool strict_ = hrt::strict();
};

__global__ void scale_kf(int* p, int n, int by) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] *= by;
}

}  // namespace

// Host code and kernels both touch managed memory in strict mode; it is new
// memory of all bits set there, device memory to the copies and fills and
// host memory to them as well, and checked as device memory is.
TEST_F(Managed, HostCodeAndKernelsShareItInStrictMode) {
  constexpr int n = 1000;
  int* m = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(m[0], -1);
  EXPECT_EQ(m[n - 1], -1);
  EXPECT_EQ(hrt::is_device_pointer(m), true);
  EXPECT_EQ(hrt::check_device_range(m, n * sizeof(int)), cudaSuccess);
  for (int i = 0; i < n; ++i) m[i] = i;
  qelcuda::launch(scale_kf, (n + 255) / 256, 256, m, n, 3);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(m[i], 3 * i) << i;

  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  std::vector<int> host(n, 5), back(n, 0);
  ASSERT_EQ(cudaMemcpy(m, host.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, m, n * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(m, 0, sizeof(int)), cudaSuccess);
  EXPECT_EQ(m[0], 0);
  // Either side, whatever the kind says.
  ASSERT_EQ(cudaMemcpy(back.data(), m, n * sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 5);
  ASSERT_EQ(cudaMemcpy(d, m, n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(m, d + 1, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(m[0], 5);
  // Device memory is not host memory for all that.
  EXPECT_EQ(cudaMemcpy(m, d, sizeof(int), cudaMemcpyHostToHost), cudaErrorInvalidValue);
  // Its bounds are checked as a device allocation's are.
  EXPECT_EQ(cudaMemcpy(back.data(), m + 1, n * sizeof(int), cudaMemcpyDefault), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(m, 0, n * sizeof(int) + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(hrt::is_device_pointer(m), false);
}

TEST_F(Managed, FlagsAndSizesAreCheckedAsOnAGpu) {
  void* p = nullptr;
  for (const unsigned flags : {cudaMemAttachGlobal, cudaMemAttachHost}) {
    ASSERT_EQ(cudaMallocManaged(&p, 10, flags), cudaSuccess) << flags;
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  for (const unsigned flags : {0u, cudaMemAttachSingle, cudaMemAttachGlobal | cudaMemAttachHost, 0x100u}) {
    p = &p;  // left null on failure
    EXPECT_EQ(cudaMallocManaged(&p, 10, flags), cudaErrorInvalidValue) << flags;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(cudaMallocManaged(&p, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocManaged(static_cast<void**>(nullptr), 10), cudaErrorInvalidValue);
}

// What strict mode keeps for managed memory: guards on both sides, where a
// host touch faults as a kernel's would, and the slack's poison, checked at
// cudaFree, where a host store is found too.
TEST_F(Managed, StrictModeGuardsItsEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int* m = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, 1000 * sizeof(int)), cudaSuccess);
  volatile int* h = m;
  const std::string noun = " managed allocation 0x[0-9a-f]+ \\(4000 bytes\\)";
  EXPECT_EXIT(h[1024] = 1, testing::KilledBySignal(SIGSEGV),
              "host code wrote 0x[0-9a-f]+, 96 bytes past the end of" + noun);
  EXPECT_EXIT(h[-1025] = 1, testing::KilledBySignal(SIGSEGV), "host code wrote 0x[0-9a-f]+, 4100 bytes before" + noun);
  EXPECT_EXIT(
      {
        h[1001] = 1;  // in the 256-byte rounding: no fault until the check
        cudaFree(m);
      },
      testing::KilledBySignal(SIGSEGV), "a kernel or host code wrote 0x[0-9a-f]+, 4 bytes past the end of" + noun);
  h[999] = 1;
  EXPECT_EQ(cudaFree(m), cudaSuccess);
}

namespace {

// Adds the row number to each of a pitched matrix's bytes.
__global__ void add_row_kf(unsigned char* p, size_t pitch, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x < width && y < height) p[y * pitch + x] += static_cast<unsigned char>(y);
}

}  // namespace

// The pitch is a multiple of the alignment that holds the width; rows copied
// in with one pitch and out with another are the rows, with nothing between
// them touched, and a fill covers the width of each row only.
TEST_F(DeviceProps, PitchedRowsCopyAndFillByTheirPitch) {
  for (const size_t width : {size_t(1), size_t(511), size_t(512), size_t(513), size_t(1000)}) {
    SCOPED_TRACE(width);
    constexpr size_t height = 5;
    unsigned char* d = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&d, &pitch, width, height), cudaSuccess);
    EXPECT_EQ(pitch % hrt::pitch_alignment, 0u);
    EXPECT_GE(pitch, width);
    EXPECT_LT(pitch, width + hrt::pitch_alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % hrt::pitch_alignment, 0u);
    ASSERT_EQ(cudaMemset(d, 0xEE, pitch * height), cudaSuccess);
    const size_t spitch = width + 3, opitch = width + 7;  // host rows apart by other pitches
    std::vector<unsigned char> in(spitch * height), out(opitch * height, 0x11);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(cudaMemcpy2D(d, pitch, in.data(), spitch, width, height, cudaMemcpyHostToDevice), cudaSuccess);
    qelcuda::launch(add_row_kf, dim3((unsigned(width) + 127) / 128, height), 128, d, pitch, int(width), int(height));
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy2D(out.data(), opitch, d, pitch, width, height, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<unsigned char> whole(pitch * height);
    ASSERT_EQ(cudaMemcpy(whole.data(), d, whole.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < opitch; ++x) {
        const unsigned char want = x < width ? static_cast<unsigned char>(in[y * spitch + x] + y) : 0x11;
        ASSERT_EQ(out[y * opitch + x], want) << y << "," << x;
      }
      for (size_t x = width; x < pitch; ++x) ASSERT_EQ(whole[y * pitch + x], 0xEE) << "between rows " << y;
    }
    ASSERT_EQ(cudaMemset2D(d, pitch, 0x42, width, height), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(whole.data(), d, whole.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], i % pitch < width ? 0x42 : 0xEE) << i;
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
}

// A GPU's refusals of the 2D calls: a width above a pitch, a pitch above the
// maximum, rows that leave the allocation (the last one by a byte) or lie in
// the wrong memory; none copies or fills anything.
TEST_F(DeviceProps, RefusedTwoDimensionalCallsTouchNothing) {
  constexpr size_t width = 100, height = 4;
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, width, height), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0x33, pitch * height), cudaSuccess);
  std::vector<unsigned char> host(pitch * (height + 1), 0x77);
  const size_t max_pitch = properties().memPitch;
  const struct {
    const char* what;
    cudaError_t (*call)(unsigned char* d, size_t pitch, unsigned char* h, size_t max_pitch);
    cudaError_t want;
  } cases[] = {
      {"width above the destination's pitch",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, width - 1, h, pitch, width, height, cudaMemcpyHostToDevice);
       },
       cudaErrorInvalidPitchValue},
      {"width above the source's pitch",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, pitch, h, width - 1, width, height, cudaMemcpyHostToDevice);
       },
       cudaErrorInvalidPitchValue},
      {"pitch above the maximum",
       [](unsigned char* d, size_t, unsigned char* h, size_t max) {
         return cudaMemcpy2D(d, max + 1, h, width, width, 1, cudaMemcpyHostToDevice);
       },
       cudaErrorInvalidPitchValue},
      {"one row too many",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, pitch, h, pitch, width, height + 1, cudaMemcpyHostToDevice);
       },
       cudaErrorInvalidValue},
      {"last row a byte past the end",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d + pitch - width + 1, pitch, h, pitch, width, height, cudaMemcpyHostToDevice);
       },
       cudaErrorInvalidValue},
      {"device rows named as host memory",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, pitch, h, pitch, width, height, cudaMemcpyHostToHost);
       },
       cudaErrorInvalidValue},
      {"host rows named as device memory",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, pitch, h, pitch, width, height, cudaMemcpyDeviceToDevice);
       },
       cudaErrorInvalidValue},
      {"a kind that is none",
       [](unsigned char* d, size_t pitch, unsigned char* h, size_t) {
         return cudaMemcpy2D(d, pitch, h, pitch, width, height, static_cast<cudaMemcpyKind>(7));
       },
       cudaErrorInvalidMemcpyDirection},
      {"fill wider than its pitch",
       [](unsigned char* d, size_t, unsigned char*, size_t) { return cudaMemset2D(d, width - 1, 0, width, height); },
       cudaErrorInvalidPitchValue},
      {"fill one row too many",
       [](unsigned char* d, size_t pitch, unsigned char*, size_t) {
         return cudaMemset2D(d, pitch, 0, width, height + 1);
       },
       cudaErrorInvalidValue},
      {"fill of host rows",
       [](unsigned char*, size_t pitch, unsigned char* h, size_t) { return cudaMemset2D(h, pitch, 0, width, 2); },
       cudaErrorInvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(d, pitch, host.data(), max_pitch), c.want);
    EXPECT_EQ(cudaGetLastError(), c.want);
  }
  std::vector<unsigned char> whole(pitch * height);
  ASSERT_EQ(cudaMemcpy(whole.data(), d, whole.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  for (const unsigned char b : whole) ASSERT_EQ(b, 0x33);
  for (const unsigned char b : host) ASSERT_EQ(b, 0x77);
  // Nothing to copy is no copy, whatever the pointers.
  EXPECT_EQ(cudaMemcpy2D(nullptr, pitch, nullptr, pitch, 0, height, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy2D(nullptr, pitch, nullptr, pitch, width, 0, cudaMemcpyHostToDevice), cudaSuccess);
  size_t p2 = 0;
  void* none = nullptr;
  EXPECT_EQ(cudaMallocPitch(&none, &p2, max_pitch + 1, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocPitch(&none, nullptr, width, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

namespace {

__device__ int symbol_table[8];
__constant__ float symbol_scale[4];

__global__ void sum_table_kf(int* out) {
  int s = 0;
  for (int v : symbol_table) s += v;
  *out = s;
}

}  // namespace

// An address cudaGetSymbolAddress handed out is device memory to the copies,
// the fills and the range check, up to the symbol's size.
TEST_F(DeviceProps, SymbolAddressesAreDeviceMemory) {
  void* table = nullptr;
  void* scale = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&table, symbol_table), cudaSuccess);
  ASSERT_EQ(cudaGetSymbolAddress(&scale, symbol_scale), cudaSuccess);
  const int in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpy(table, in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(static_cast<int*>(table) + 7, 0, sizeof(int)), cudaSuccess);
  int* sum = nullptr;
  ASSERT_EQ(cudaMallocManaged(&sum, sizeof(int)), cudaSuccess);
  qelcuda::launch(sum_table_kf, 1, 1, sum);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(*sum, 28);
  const float f[4] = {0.5f, 1.5f, 2.5f, 3.5f};
  ASSERT_EQ(cudaMemcpy(scale, f, sizeof f, cudaMemcpyHostToDevice), cudaSuccess);
  float back[4] = {};
  ASSERT_EQ(cudaMemcpy(back, scale, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[3], 3.5f);
  // Device to device, either way.
  ASSERT_EQ(cudaMemcpy(sum, table, sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(*sum, 1);
  EXPECT_EQ(hrt::check_device_range(table, sizeof in), cudaSuccess);
  // Past the symbol's end is not device memory.
  EXPECT_EQ(cudaMemcpy(table, in, sizeof in + 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(static_cast<char*>(scale) + 1, 0, sizeof f), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(sum), cudaSuccess);
  EXPECT_EQ(hrt::check_device_range(table, sizeof in + 1), cudaErrorIllegalAddress);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

namespace {

__global__ void cover_kf(std::atomic<long>* n) { n->fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The suggested shape launches, keeps to the block size limit, gives each CPU
// thread several blocks, and fits no block where the shared memory does not.
TEST_F(DeviceProps, OccupancySuggestionsLaunch) {
  ASSERT_TRUE(hrt::set_threads(3));
  int min_grid = -1, block = -1;
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, cover_kf), cudaSuccess);
  EXPECT_GT(block, 0);
  EXPECT_LE(block, properties().maxThreadsPerBlock);
  EXPECT_GE(min_grid, 2 * 3);
  std::atomic<long> n{0};
  qelcuda::launch(cover_kf, min_grid, block, &n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(n.load(), long(min_grid) * block);
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, cover_kf, 0, 100), cudaSuccess);
  EXPECT_GT(block, 0);
  EXPECT_LE(block, 100);
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, cover_kf, properties().sharedMemPerBlock + 1),
            cudaSuccess);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(min_grid, 0);
  EXPECT_EQ(cudaOccupancyMaxPotentialBlockSize(static_cast<int*>(nullptr), &block, cover_kf), cudaErrorInvalidValue);
}
