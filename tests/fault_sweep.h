// Fault sweeps: make each runtime call of an operation fail in turn.
#pragma once

#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qelcu_test {

struct call_site {
  qelcuda::hostrt::op which;
  size_t nth;  // 1-based among the scenario's calls of `which`
  std::string name() const {
    static const char* const names[] = {"cudaMalloc", "cudaMemcpy", "launch"};
    return std::string(names[static_cast<int>(which)]) + " #" + std::to_string(nth);
  }
};

// Runs scenario once to find its cudaMalloc, cudaMemcpy and launch calls, then
// once more per call site with that call failing with `code`. After every run
// the runtime's registry must hold exactly what it held before (every temporary
// released); check(site) verifies the documented outcome. Returns the number of
// call sites swept.
// prepare, when given, runs before each run of the scenario without faults.
inline size_t sweep_faults(const std::function<void()>& scenario, const std::function<void(const call_site&)>& check,
                           const std::function<void()>& prepare = nullptr,
                           cudaError_t code = cudaErrorMemoryAllocation) {
  namespace hrt = qelcuda::hostrt;
  const hrt::op ops[] = {hrt::op::malloc, hrt::op::memcpy, hrt::op::launch};
  size_t counts[3];
  if (prepare) prepare();
  for (int i = 0; i < 3; ++i) counts[i] = hrt::call_count(ops[i]);
  scenario();
  cudaGetLastError();
  for (int i = 0; i < 3; ++i) counts[i] = hrt::call_count(ops[i]) - counts[i];
  size_t swept = 0;
  for (int i = 0; i < 3; ++i) {
    for (size_t nth = 1; nth <= counts[i]; ++nth) {
      const call_site site{ops[i], nth};
      SCOPED_TRACE(site.name());
      hrt::clear_faults();
      const size_t live = hrt::live_allocations();
      if (prepare) prepare();
      hrt::inject_fault(ops[i], static_cast<int>(nth), code);
      scenario();
      hrt::clear_faults();
      cudaGetLastError();
      EXPECT_EQ(hrt::live_allocations(), live) << "device memory left behind";
      check(site);
      ++swept;
    }
  }
  return swept;
}

// Runs scenario under device-memory limits from none at all up to just below
// what it needs at its peak, so that each of its allocations in turn is the
// first to fail. The registry must come back as it was; check(limit) verifies
// the outcome. Returns the number of limits tried.
inline size_t sweep_memory_limits(const std::function<void()>& scenario, const std::function<void(size_t)>& check,
                                  const std::function<void()>& prepare = nullptr) {
  namespace hrt = qelcuda::hostrt;
  int device = 0;
  cudaGetDevice(&device);
  if (prepare) prepare();
  const size_t base = hrt::device_memory_used(device);
  hrt::reset_device_memory_peak();
  scenario();
  cudaGetLastError();
  const size_t need = hrt::device_memory_peak(device) - base;
  if (need == 0) return 0;
  std::vector<size_t> limits = {0, 1, need / 8, need / 4, need / 2, need - need / 4, need - 1};
  size_t tried = 0;
  for (size_t extra : limits) {
    const size_t limit = base + extra;
    SCOPED_TRACE("device memory limit " + std::to_string(extra) + " of " + std::to_string(need) + " bytes");
    const size_t live = hrt::live_allocations();
    if (prepare) prepare();
    hrt::set_device_memory_limit(limit);
    scenario();
    hrt::set_device_memory_limit(SIZE_MAX);
    cudaGetLastError();
    EXPECT_EQ(hrt::live_allocations(), live) << "device memory left behind";
    check(limit);
    ++tried;
  }
  return tried;
}

}  // namespace qelcu_test
