// Evaluates a host-and-device functor over a table of inputs inside a kernel
// and brings the results back: the same tables then check the host evaluation
// against the device one (on a GPU), or run the kernel path on the CPU runtime.
#pragma once

#include "qelcuda/qelcuda.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace qelcu_test {

template <class F, class In, class Out>
__global__ void device_eval_kf(F f, const In* in, Out* out, int n) {
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) out[i] = f(in[i]);
}

// f(in[i]) for every i, computed in device code. Out and In must be trivially copyable.
template <class Out, class In, class F>
std::vector<Out> eval_on_device(const F& f, const std::vector<In>& in) {
  const int n = static_cast<int>(in.size());
  std::vector<Out> out(in.size());
  In* d_in = nullptr;
  Out* d_out = nullptr;
  EXPECT_EQ(cudaMalloc(&d_in, in.size() * sizeof(In) + 1), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&d_out, out.size() * sizeof(Out) + 1), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d_in, in.data(), in.size() * sizeof(In), cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(device_eval_kf<F, In, Out>, 4, 64, f, static_cast<const In*>(d_in), d_out, n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(out.data(), d_out, out.size() * sizeof(Out), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d_in);
  cudaFree(d_out);
  return out;
}

// f(in[i]) for every i, computed on the host.
template <class Out, class In, class F>
std::vector<Out> eval_on_host(const F& f, const std::vector<In>& in) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& x : in) out.push_back(f(x));
  return out;
}

}  // namespace qelcu_test
