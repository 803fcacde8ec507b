// A device copy of a host vector for the buffer-operation suites.
#pragma once

#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace qelcu_test {

// Released at scope exit.
template <class T>
struct device_vec {
  T* ptr = nullptr;
  size_t n;
  explicit device_vec(const std::vector<T>& h) : n(h.size()) {
    EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
    cudaMemcpy(ptr, h.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
  explicit device_vec(size_t count, T fill = T()) : device_vec(std::vector<T>(count, fill)) {}
  ~device_vec() { cudaFree(ptr); }
  device_vec(const device_vec&) = delete;
  device_vec& operator=(const device_vec&) = delete;
  std::vector<T> host() const {
    std::vector<T> h(n);
    cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
    return h;
  }
};

}  // namespace qelcu_test
