// __constant__ and __device__ variables through the symbol calls: copies in
// and out with offsets and every accepted kind, kernels that read and write
// them, and the copies a GPU refuses, which change nothing.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using qelcu_test::RuntimeTest;
using Symbols = RuntimeTest;
namespace hrt = qelcu_test::hrt;

__constant__ float coeffs[16];
__device__ int tally;

__global__ void scale_kf(const float* in, float* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = in[i] * coeffs[i % 16];
}

__global__ void count_kf(int n) {
  if (static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x) < n) atomicAdd(&tally, 1);
}

__global__ void add_through_kf(int* p, int v) { atomicAdd(p, v); }

__global__ void trap_kf() { __trap(); }

std::vector<float> read_coeffs() {
  std::vector<float> h(16, -1.0f);
  EXPECT_EQ(cudaMemcpyFromSymbol(h.data(), coeffs, sizeof(coeffs)), cudaSuccess);
  return h;
}

TEST_F(Symbols, ConstantTableReachesKernelsAndComesBack) {
  QELCU_NEEDS_DEVICE();
  std::vector<float> table(16);
  std::iota(table.begin(), table.end(), 1.0f);
  ASSERT_EQ(cudaMemcpyToSymbol(coeffs, table.data(), sizeof(coeffs)), cudaSuccess);
  // Part of it, at an offset: entries 4..7 become 100..103.
  const float part[4] = {100, 101, 102, 103};
  ASSERT_EQ(cudaMemcpyToSymbol(coeffs, part, sizeof part, 4 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  for (int k = 0; k < 4; ++k) table[4 + k] = part[k];

  const int n = 1000;
  std::vector<float> in(n, 2.0f), out(n);
  float *d_in = nullptr, *d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_in, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, in.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(scale_kf, 8, 128, static_cast<const float*>(d_in), d_out, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 2.0f * table[i % 16]) << "at " << i;

  // Out again: a slice at an offset, and the whole table between device buffers.
  float tail[3];
  ASSERT_EQ(cudaMemcpyFromSymbol(tail, coeffs, sizeof tail, 13 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(tail[0], 14.0f);
  EXPECT_EQ(tail[2], 16.0f);
  ASSERT_EQ(cudaMemcpyFromSymbol(d_out, coeffs, sizeof(coeffs), 0, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(coeffs, d_in, 2 * sizeof(float), 0, cudaMemcpyDeviceToDevice), cudaSuccess);
  std::vector<float> copied(16);
  ASSERT_EQ(cudaMemcpy(copied.data(), d_out, sizeof(coeffs), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(copied, table);
  table[0] = table[1] = 2.0f;
  EXPECT_EQ(read_coeffs(), table);
  // cudaMemcpyDefault tells the sides apart by itself.
  ASSERT_EQ(cudaMemcpyToSymbol(coeffs, d_in, sizeof(float), 15 * sizeof(float), cudaMemcpyDefault), cudaSuccess);
  table[15] = 2.0f;
  EXPECT_EQ(read_coeffs(), table);
  cudaFree(d_in);
  cudaFree(d_out);
}

TEST_F(Symbols, DeviceVariableSizeAddressAndKernelWrites) {
  QELCU_NEEDS_DEVICE();
  size_t size = 0;
  ASSERT_EQ(cudaGetSymbolSize(&size, coeffs), cudaSuccess);
  EXPECT_EQ(size, 16 * sizeof(float));
  ASSERT_EQ(cudaGetSymbolSize(&size, tally), cudaSuccess);
  EXPECT_EQ(size, sizeof(int));

  const int zero = 0;
  ASSERT_EQ(cudaMemcpyToSymbol(tally, &zero, sizeof zero), cudaSuccess);
  qelcuda::launch(count_kf, 40, 256, 10000);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  void* address = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&address, tally), cudaSuccess);
  ASSERT_NE(address, nullptr);
  qelcuda::launch(add_through_kf, 1, 1, static_cast<int*>(address), 5);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  int got = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&got, tally, sizeof got), cudaSuccess);
  EXPECT_EQ(got, 10005);
}

TEST_F(Symbols, RefusedCopiesChangeNothing) {
  QELCU_NEEDS_DEVICE();
  std::vector<float> table(16, 7.0f);
  ASSERT_EQ(cudaMemcpyToSymbol(coeffs, table.data(), sizeof(coeffs)), cudaSuccess);
  const std::vector<float> junk(32, -3.0f);
  std::vector<float> out(32, 9.0f);
  const size_t f = sizeof(float);
  struct refusal {
    const char* what;
    bool to;  // cudaMemcpyToSymbol, else cudaMemcpyFromSymbol
    size_t count, offset;
    int kind;
    cudaError_t expect;
  };
  const refusal cases[] = {
      {"count past the end", true, 17 * f, 0, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"offset and count past the end", true, 4 * f, 13 * f, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"offset past the end", true, 0, 17 * f, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"offset that wraps", true, 4 * f, SIZE_MAX - 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"read past the end", false, 2 * f, 15 * f, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"to: from the device to the host", true, f, 0, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
      {"to: host to host", true, f, 0, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"from: host to device", false, f, 0, cudaMemcpyHostToDevice, cudaErrorInvalidMemcpyDirection},
      {"from: host to host", false, f, 0, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"no such kind", true, f, 0, 7, cudaErrorInvalidMemcpyDirection},
      {"a host source named device memory", true, f, 0, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    cudaMemcpyKind kind;
    std::memcpy(&kind, &c.kind, sizeof kind);
    const cudaError_t e = c.to ? cudaMemcpyToSymbol(coeffs, junk.data(), c.count, c.offset, kind)
                               : cudaMemcpyFromSymbol(out.data(), coeffs, c.count, c.offset, kind);
    EXPECT_EQ(e, c.expect);
    EXPECT_EQ(cudaGetLastError(), c.expect);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(read_coeffs(), table);
  EXPECT_EQ(out, std::vector<float>(32, 9.0f));
  // Up to the end exactly is a copy, and nothing at the end is an empty one.
  EXPECT_EQ(cudaMemcpyToSymbol(coeffs, junk.data(), 4 * f, 12 * f), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbol(coeffs, junk.data(), 0, 16 * f), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbol(coeffs, nullptr, f), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  size_t* no_size = nullptr;
  void** no_address = nullptr;
  EXPECT_EQ(cudaGetSymbolSize(no_size, coeffs), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetSymbolAddress(no_address, coeffs), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Symbols, AFailedDeviceCopiesNothingUntilItsReset) {
  QELCU_NEEDS_DEVICE();
  const int before = 41, after = 42;
  ASSERT_EQ(cudaMemcpyToSymbol(tally, &before, sizeof before), cudaSuccess);
  qelcuda::launch(trap_kf, 1, 1);
  cudaDeviceSynchronize();
  ASSERT_TRUE(qelcu_test::sticky_error_pending());
  const cudaError_t sticky = cudaGetLastError();
  EXPECT_EQ(cudaMemcpyToSymbol(tally, &after, sizeof after), sticky);
  int got = 0;
  EXPECT_EQ(cudaMemcpyFromSymbol(&got, tally, sizeof got), sticky);
  EXPECT_EQ(got, 0);
  size_t size = 0;
  EXPECT_EQ(cudaGetSymbolSize(&size, tally), sticky);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaMemcpyFromSymbol(&got, tally, sizeof got), cudaSuccess);
}

TEST_F(Symbols, ACopyIsAMemcpyForFaultInjection) {
  QELCU_NEEDS_HOST_RUNTIME();
  const int before = 7, after = 8;
  ASSERT_EQ(cudaMemcpyToSymbol(tally, &before, sizeof before), cudaSuccess);
  ASSERT_TRUE(hrt::inject_fault(hrt::op::memcpy, 1, cudaErrorLaunchOutOfResources));
  EXPECT_EQ(cudaMemcpyToSymbol(tally, &after, sizeof after), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  int got = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&got, tally, sizeof got), cudaSuccess);
  EXPECT_EQ(got, before);
}

}  // namespace
