// The CPU runtime's controls for tests that inject faults, count device
// allocations or change the number of CPU threads. Under the cuda backend the
// same tests compile against stand-ins that do nothing, and skip themselves
// with QELCU_NEEDS_HOST_RUNTIME().
#pragma once

#include "qelcuda/qelcuda.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#if QELCUDA_BACKEND_HOST

namespace qelcu_test {
namespace hrt = qelcuda::hostrt;

// Strict mode on or off for a scope (allocations made meanwhile keep it).
class strict_as {
 public:
  explicit strict_as(bool on) { hrt::set_strict(on); }
  ~strict_as() { hrt::set_strict(was_); }
  strict_as(const strict_as&) = delete;
  strict_as& operator=(const strict_as&) = delete;

 private:
  bool was_ = hrt::strict();
};

// True under the late schedule: stream work waits for a synchronising call.
inline bool late_schedule() { return hrt::schedule().find("late") != std::string::npos; }

// For a scope, the schedule `text` (set_schedule's forms); the one before
// comes back at its end.
class schedule_scope {
 public:
  explicit schedule_scope(const std::string& text) : was_(hrt::schedule()) {
    EXPECT_TRUE(hrt::set_schedule(text.c_str())) << text;
  }
  ~schedule_scope() { hrt::set_schedule(was_.c_str()); }
  schedule_scope(const schedule_scope&) = delete;
  schedule_scope& operator=(const schedule_scope&) = delete;

 private:
  std::string was_;
};

inline std::string without_late(std::string schedule) {
  if (const size_t at = schedule.find(",late"); at != std::string::npos) schedule.erase(at, 5);
  return schedule;
}

// For a scope, stream work runs when issued whatever QELCU_SCHEDULE says: for
// tests of work that other calls watch while it runs.
struct eager_streams : schedule_scope {
  eager_streams() : schedule_scope(without_late(hrt::schedule())) {}
};
}  // namespace qelcu_test
#define QELCU_NEEDS_HOST_RUNTIME() static_cast<void>(0)

#else

namespace qelcu_test {
namespace hrt {
enum class op { malloc, memcpy, launch };
inline bool inject_fault(op, int, cudaError_t) { return false; }
inline void clear_faults() {}
inline size_t live_allocations() { return 0; }
inline size_t pinned_allocations() { return 0; }
inline bool set_threads(int) { return false; }
}  // namespace hrt
inline bool late_schedule() { return false; }
struct eager_streams {
  eager_streams() {}
};
}  // namespace qelcu_test
#define QELCU_NEEDS_HOST_RUNTIME() GTEST_SKIP() << "needs the CPU runtime's controls"

#endif

namespace qelcu_test {

// True when the current device holds a sticky error: it survives the read that
// clears any other. Kernel failures are sticky on a GPU until cudaDeviceReset,
// which also frees every allocation on the device.
inline bool sticky_error_pending() {
  cudaGetLastError();
  return cudaGetLastError() != cudaSuccess;
}

// Each test starts with no pending error or fault and the default CPU threads,
// and must give back every device allocation and pinned block it made. A test that makes a
// kernel fail (or injects a sticky code) resets the device itself.
class RuntimeTest : public testing::Test {
 protected:
  RuntimeTest() { skip_without_device(); }
  void SetUp() override {
    hrt::clear_faults();
    if (sticky_error_pending()) cudaDeviceReset();
    baseline_ = hrt::live_allocations();
    pinned_baseline_ = hrt::pinned_allocations();
  }
  void TearDown() override {
    hrt::clear_faults();
    hrt::set_threads(0);
    if (sticky_error_pending()) {
      ADD_FAILURE() << "the test left a sticky error; reset the device after a kernel failure";
      cudaDeviceReset();
    }
    EXPECT_EQ(hrt::live_allocations(), baseline_) << "device memory leaked";
    EXPECT_EQ(hrt::pinned_allocations(), pinned_baseline_) << "pinned host memory leaked";
  }
  // Device allocations made since the test began.
  size_t live() const { return hrt::live_allocations() - baseline_; }

 private:
  size_t baseline_ = 0;
  size_t pinned_baseline_ = 0;
};

}  // namespace qelcu_test
