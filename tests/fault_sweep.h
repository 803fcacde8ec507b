// Fault sweeps: make each runtime call of an operation fail in turn.
#pragma once

#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qelcu_test {

struct call_site {
  qelcuda::hostrt::op which;
  size_t nth;  // 1-based among the scenario's calls of `which`; 0: no fault
  bool none() const { return nth == 0; }
  std::string name() const {
    static const char* const names[] = {"cudaMalloc", "cudaMemcpy", "launch"};
    if (none()) return "no fault";
    return std::string(names[static_cast<int>(which)]) + " #" + std::to_string(nth);
  }
};

// Every cudaMalloc, cudaMemcpy and launch that scenario makes, in op order;
// after, when given, runs once the scenario is done.
inline std::vector<call_site> call_sites(const std::function<void()>& scenario, const std::function<void()>& prepare,
                                         const std::function<void()>& after = nullptr) {
  namespace hrt = qelcuda::hostrt;
  const hrt::op ops[] = {hrt::op::malloc, hrt::op::memcpy, hrt::op::launch};
  size_t counts[3];
  if (prepare) prepare();
  for (int i = 0; i < 3; ++i) counts[i] = hrt::call_count(ops[i]);
  scenario();
  cudaGetLastError();
  if (after) after();
  std::vector<call_site> sites;
  for (int i = 0; i < 3; ++i)
    for (size_t nth = 1; nth <= hrt::call_count(ops[i]) - counts[i]; ++nth) sites.push_back({ops[i], nth});
  return sites;
}

// One run of scenario with `faults` injected, then check() without faults;
// after both the registry must hold exactly what it held before.
inline void run_faulted(const std::function<void()>& scenario, const std::function<void()>& prepare,
                        const std::vector<std::pair<call_site, cudaError_t>>& faults,
                        const std::function<void()>& check) {
  namespace hrt = qelcuda::hostrt;
  hrt::clear_faults();
  const size_t live = hrt::live_allocations();
  if (prepare) prepare();
  for (const auto& [site, code] : faults) hrt::inject_fault(site.which, static_cast<int>(site.nth), code);
  scenario();
  hrt::clear_faults();
  cudaGetLastError();
  check();
  EXPECT_EQ(hrt::live_allocations(), live) << "device memory left behind";
}

// Runs scenario once to find its cudaMalloc, cudaMemcpy and launch calls, then
// once more per call site with that call failing with `code`. After every run
// the runtime's registry must hold exactly what it held before (every temporary
// released); check(site) verifies the documented outcome, and may release
// what the scenario left for it to inspect. Returns the number of call sites
// swept.
// prepare, when given, runs before each run of the scenario without faults.
inline size_t sweep_faults(const std::function<void()>& scenario, const std::function<void(const call_site&)>& check,
                           const std::function<void()>& prepare = nullptr,
                           cudaError_t code = cudaErrorMemoryAllocation) {
  const std::vector<call_site> sites = call_sites(scenario, prepare);
  for (const call_site& site : sites) {
    SCOPED_TRACE(site.name());
    run_faulted(scenario, prepare, {{site, code}}, [&] { check(site); });
  }
  return sites.size();
}

// As sweep_faults, with two failures in one run: every pair of call sites,
// the same one twice included (its second failure then meets the next call of
// that kind). Error paths that make calls of their own (a restoring copy, a
// retry) meet the second fault there. The run without faults that finds the
// call sites is checked too, with both sites none(). Returns the number of
// pairs swept.
inline size_t sweep_fault_pairs(const std::function<void()>& scenario,
                                const std::function<void(const call_site&, const call_site&)>& check,
                                const std::function<void()>& prepare = nullptr,
                                cudaError_t code = cudaErrorMemoryAllocation) {
  const call_site none{qelcuda::hostrt::op::malloc, 0};
  const std::vector<call_site> sites = call_sites(scenario, prepare, [&] { check(none, none); });
  size_t swept = 0;
  for (size_t a = 0; a < sites.size(); ++a) {
    for (size_t b = a; b < sites.size(); ++b) {
      SCOPED_TRACE(sites[a].name() + " and " + sites[b].name());
      run_faulted(scenario, prepare, {{sites[a], code}, {sites[b], code}}, [&] { check(sites[a], sites[b]); });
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
