// The CPU runtime's error semantics: which failures are sticky and what
// cudaDeviceReset gives back, the device trap, the random layer's null state
// in kernel code, and faults injected for the same call.
#include "qelcuda/qelcuda.h"
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelcurarray.h"
#include "testutil.h"
#include "runtime_controls.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;
namespace qr = qelcuda::random;

namespace {

class Errors : public qelcu_test::RuntimeTest {
 protected:
  void SetUp() override {
    hrt::set_device_count(2);
    cudaSetDevice(0);
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    cudaSetDevice(0);
    RuntimeTest::TearDown();
    hrt::set_device_count(1);
  }
};

std::atomic<int> kernel_runs{0};

__global__ void count_kf() { kernel_runs.fetch_add(1); }
__global__ void throw_kf() {
  if (threadIdx.x == 3) throw std::runtime_error("kernel fault");
}
__global__ void trap_kf() {
  if (blockIdx.x == 1) __trap();
}

// The launch's error, else the one its synchronisation reports (a deferred
// kernel fails there, as on a GPU).
cudaError_t launch_and_read(void (*kernel)()) {
  qelcuda::launch(kernel, dim3(2), dim3(8));
  const cudaError_t e = cudaGetLastError();
  return e != cudaSuccess ? e : cudaDeviceSynchronize();
}

// Calls that use the current device, with what each did when it failed.
struct device_call {
  const char* what;
  std::function<cudaError_t()> call;
};

std::vector<device_call> device_calls(char* d) {
  static char host[16];
  return {
      {"cudaMalloc",
       [] {
         void* p = nullptr;
         return cudaMalloc(&p, 16);
       }},
      {"cudaFree", [d] { return cudaFree(d); }},
      {"cudaMallocHost",
       [] {
         void* p = nullptr;
         return cudaMallocHost(&p, 16);
       }},
      {"cudaFreeHost", [d] { return cudaFreeHost(d); }},
      {"cudaMemcpy", [d] { return cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost); }},
      {"cudaMemset", [d] { return cudaMemset(d, 0, 16); }},
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
      {"launch",
       [] {
         const int before = kernel_runs.load();
         qelcuda::launch(count_kf, dim3(1), dim3(4));
         EXPECT_EQ(kernel_runs.load(), before) << "a launch ran on a failed device";
         return cudaPeekAtLastError();
       }},
      {"cudaGetLastError", [] { return cudaGetLastError(); }},
      {"cudaPeekAtLastError", [] { return cudaPeekAtLastError(); }},
  };
}

}  // namespace

// Each way a kernel fails leaves the device failed for every host thread until
// cudaDeviceReset, which frees the device's allocations and only those; the
// other device goes on as before, and the device-selection calls keep working.
TEST_F(Errors, KernelFailuresAreStickyUntilReset) {
  const struct {
    const char* what;
    cudaError_t code;
    std::function<cudaError_t()> fail;
  } sources[] = {
      {"a kernel that throws", cudaErrorLaunchFailure, [] { return launch_and_read(throw_kf); }},
      {"a kernel that traps", cudaErrorLaunchFailure, [] { return launch_and_read(trap_kf); }},
      {"an injected launch failure", cudaErrorLaunchFailure,
       [] {
         hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchFailure);
         return launch_and_read(count_kf);
       }},
      {"an injected illegal address on a copy", cudaErrorIllegalAddress,
       [] {
         hrt::inject_fault(hrt::op::memcpy, 1, cudaErrorIllegalAddress);
         int x = 0, y = 0;
         return cudaMemcpy(&x, &y, sizeof x, cudaMemcpyHostToHost);
       }},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.what);
    char* other = nullptr;  // on device 1, which nothing fails
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&other, 16), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    const size_t live = hrt::live_allocations();

    EXPECT_EQ(s.fail(), s.code);
    for (const auto& c : device_calls(d)) EXPECT_EQ(c.call(), s.code) << c.what;
    EXPECT_EQ(hrt::live_allocations(), live) << "a failed cudaFree released memory";
    cudaError_t elsewhere = cudaSuccess;
    std::thread([&] { elsewhere = cudaDeviceSynchronize(); }).join();
    EXPECT_EQ(elsewhere, s.code) << "another host thread on the same device";

    int n = 0, current = -1;
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "device 1 has not failed";
    EXPECT_EQ(cudaMemset(other, 1, 16), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);

    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_FALSE(hrt::is_device_pointer(d)) << "the reset kept an allocation of the device";
    EXPECT_TRUE(hrt::is_device_pointer(other)) << "the reset freed another device's allocation";
    EXPECT_EQ(hrt::live_allocations(), live - 1);
    EXPECT_EQ(launch_and_read(count_kf), cudaSuccess);
    cudaFree(other);
  }
}

// Failures of a call rather than of the device: returned, cleared by one read,
// and the device goes on.
TEST_F(Errors, OtherErrorsAreClearedByOneRead) {
  int host = 0;
  const struct {
    const char* what;
    cudaError_t code;
    std::function<cudaError_t()> fail;
  } cases[] = {
      {"free of a host address", cudaErrorInvalidValue, [&] { return cudaFree(&host); }},
      {"launch shape", cudaErrorInvalidConfiguration,
       [] {
         qelcuda::launch(count_kf, dim3(1), dim3(2048));
         return cudaPeekAtLastError();
       }},
      {"injected out of resources", cudaErrorLaunchOutOfResources,
       [] {
         hrt::inject_fault(hrt::op::launch, 1, cudaErrorLaunchOutOfResources);
         qelcuda::launch(count_kf, dim3(1), dim3(2));
         return cudaPeekAtLastError();
       }},
      {"injected out of memory", cudaErrorMemoryAllocation,
       [] {
         void* p = nullptr;
         hrt::inject_fault(hrt::op::malloc, 1, cudaErrorMemoryAllocation);
         return cudaMalloc(&p, 4);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fail(), c.code) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.code) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    EXPECT_EQ(launch_and_read(count_kf), cudaSuccess) << c.what;
  }
}

// A reset of a device that has not failed frees its allocations just the same.
TEST_F(Errors, ResetFreesTheCurrentDevicesMemory) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 1 << 22), cudaSuccess);
  const size_t live = hrt::live_allocations();
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(hrt::live_allocations(), live - 2);
  EXPECT_EQ(hrt::device_memory_used(0), 0u);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "freed by the reset";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// The recovery a GPU allows: every operation on the ragged array fails, the
// release forgets the device copy (its memory is the device's until the
// reset), the reset frees it, and the record can be mirrored again.
TEST_F(Errors, RaggedArrayAcrossAKernelFailure) {
  qelcuda::curarray<int>* q = qelcuda::curarray_new<int>(3);
  ASSERT_NE(q, nullptr);
  qelcuda::curarray_host_resize(q, 0, 4);
  qelcuda::curarray_host_resize(q, 2, 1);
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  const size_t live = hrt::live_allocations();
  ASSERT_EQ(launch_and_read(throw_kf), cudaErrorLaunchFailure);

  int pushed = 0, pulled = 0;
  const std::string out = qelcu_test::captured_stdout([&] {
    pushed = qelcuda::curarray_push(q);
    pulled = qelcuda::curarray_pull(q);
  });
  EXPECT_EQ(pushed, -3);
  EXPECT_EQ(pulled, -3);
  EXPECT_NE(out.find("unspecified launch failure"), std::string::npos) << out;
  EXPECT_EQ(q->Narr[0], 4) << "a failed pull keeps the host side";
  EXPECT_EQ(qelcuda::curarray_device_delete(q), -3);
  EXPECT_EQ(q->devptr, nullptr);
  EXPECT_EQ(q->devarr[0], nullptr);
  EXPECT_EQ(hrt::live_allocations(), live);

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(hrt::live_allocations(), live - 3);
  EXPECT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_EQ(qelcuda::curarray_push(q), 0);
  qelcuda::curarray_delete(q);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(ErrorsDeathTest, TrapOutsideKernelCodeEndsTheProcess) {
  EXPECT_DEATH(__trap(), "__trap\\(\\) called outside kernel code");
}

// Kernel code has no host global state to fall back on: a draw with a null
// state traps, as on a device, instead of racing on global_rand_cpustate.
__global__ void null_draw_kf(int which, float* out) {
  float v = 0;
  switch (which) {
    case 0: v = static_cast<float>(qr::randui32(nullptr)); break;
    case 1: v = static_cast<float>(qr::randint(0, 10, nullptr)); break;
    case 2: v = qr::randf(nullptr); break;
    case 3: v = static_cast<float>(qr::rand(nullptr)); break;
    case 4: v = qr::randnf(nullptr); break;
    case 5: v = static_cast<float>(qr::randn(nullptr)); break;
    case 6: qr::rand_next(nullptr); break;
    case 7: qr::rand_state_increment(3, nullptr); break;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

TEST_F(Errors, NullRandomStateInKernelCodeTraps) {
  const char* const names[] = {"randui32", "randint", "randf", "rand", "randnf", "randn", "rand_next",
                               "rand_state_increment"};
  qr::rand_seed(9);
  const qr::xs64ss_state seeded = qr::global_rand_cpustate;
  for (int which = 0; which < 8; ++which) {
    SCOPED_TRACE(names[which]);
    std::vector<float> out(64, -1.0f);
    qelcuda::launch(null_draw_kf, dim3(4), dim3(16), which, out.data());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(qr::global_rand_cpustate.s[0], seeded.s[0]) << "a kernel drew from the host global";
    EXPECT_EQ(qr::global_rand_cpustate.s[1], seeded.s[1]);
    EXPECT_EQ(out, std::vector<float>(64, -1.0f)) << "a thread went on past its trap";
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  }
  // Host code still draws from the host global.
  const float u = qr::randf(nullptr);
  EXPECT_NE(qr::global_rand_cpustate.s[0], seeded.s[0]);
  EXPECT_TRUE(u >= 0.0f && u <= 1.0f);
  qr::global_rand_cpustate = qr::xs64ss_state();
}

// Faults aimed at one call apply in turn, in the order injected; none is lost
// or left waiting. Faults that could never fire are refused.
TEST_F(Errors, FaultsForTheSameCall) {
  const struct {
    const char* what;
    std::vector<std::pair<int, cudaError_t>> injected;  // (nth, code) on cudaMalloc
    std::vector<cudaError_t> results;                   // of the next cudaMalloc calls
  } cases[] = {
      {"two for the first call", {{1, cudaErrorMemoryAllocation}, {1, cudaErrorUnknown}},
       {cudaErrorMemoryAllocation, cudaErrorUnknown, cudaSuccess, cudaSuccess}},
      {"three for the second call",
       {{2, cudaErrorUnknown}, {2, cudaErrorMemoryAllocation}, {2, cudaErrorInvalidValue}},
       {cudaSuccess, cudaErrorUnknown, cudaErrorMemoryAllocation, cudaErrorInvalidValue, cudaSuccess}},
      {"one deferred into the next one's call",
       {{1, cudaErrorUnknown}, {1, cudaErrorMemoryAllocation}, {2, cudaErrorInvalidValue}},
       {cudaErrorUnknown, cudaErrorMemoryAllocation, cudaErrorInvalidValue, cudaSuccess}},
      {"later call injected first", {{3, cudaErrorUnknown}, {1, cudaErrorMemoryAllocation}},
       {cudaErrorMemoryAllocation, cudaSuccess, cudaErrorUnknown, cudaSuccess}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [nth, code] : c.injected) EXPECT_TRUE(hrt::inject_fault(hrt::op::malloc, nth, code));
    for (size_t i = 0; i < c.results.size(); ++i) {
      void* p = nullptr;
      EXPECT_EQ(cudaMalloc(&p, 8), c.results[i]) << "call " << i + 1;
      cudaFree(p);
      cudaGetLastError();
    }
    hrt::clear_faults();
  }

  // Refused, and nothing is left pending.
  EXPECT_FALSE(hrt::inject_fault(hrt::op::malloc, 0, cudaErrorUnknown));
  EXPECT_FALSE(hrt::inject_fault(hrt::op::malloc, -1, cudaErrorUnknown));
  EXPECT_FALSE(hrt::inject_fault(hrt::op::malloc, 1, cudaSuccess));
  EXPECT_FALSE(hrt::inject_fault(static_cast<hrt::op>(7), 1, cudaErrorUnknown));
  EXPECT_FALSE(hrt::inject_fault(static_cast<hrt::op>(-1), 1, cudaErrorUnknown));
  EXPECT_FALSE(hrt::inject_fault(hrt::op::malloc, 1, static_cast<cudaError_t>(12345)));
  EXPECT_FALSE(hrt::inject_fault(hrt::op::malloc, 1, static_cast<cudaError_t>(5)));  // between two codes
  EXPECT_EQ(hrt::call_count(static_cast<hrt::op>(7)), 0u);
  for (int i = 0; i < 3; ++i) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
    cudaFree(p);
  }
}
