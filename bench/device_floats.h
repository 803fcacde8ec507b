// A device buffer of floats for the benchmarks, filled by the library.
#pragma once

#include "qelcuda/qelcuarray_dops.h"

namespace qelcu_bench {

struct device_floats {
  float* p = nullptr;
  explicit device_floats(long n, float value) {
    cudaMalloc(&p, sizeof(float) * static_cast<size_t>(n));
    qelcuda::dbuff_setall(p, static_cast<int>(n), value, 256, 512);
  }
  ~device_floats() { cudaFree(p); }
  device_floats(const device_floats&) = delete;
  device_floats& operator=(const device_floats&) = delete;
};

}  // namespace qelcu_bench
