// Fault sweeps: make each runtime call of an operation fail in turn.
#pragma once

#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
inline size_t sweep_faults(const std::function<void()>& scenario, const std::function<void(const call_site&)>& check,
                           cudaError_t code = cudaErrorMemoryAllocation) {
  namespace hrt = qelcuda::hostrt;
  const hrt::op ops[] = {hrt::op::malloc, hrt::op::memcpy, hrt::op::launch};
  size_t counts[3];
  for (int i = 0; i < 3; ++i) counts[i] = hrt::call_count(ops[i]);
  scenario();
  cudaGetLastError();
  for (int i = 0; i < 3; ++i) counts[i] = hrt::call_count(ops[i]) - counts[i];
  size_t swept = 0;
  for (int i = 0; i < 3; ++i) {
    for (size_t nth = 1; nth <= counts[i]; ++nth) {
      const call_site site{ops[i], nth};
      SCOPED_TRACE(site.name());
      const size_t live = hrt::live_allocations();
      hrt::clear_faults();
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

}  // namespace qelcu_test
