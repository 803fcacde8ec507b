// The CPU runtime's controls for tests that inject faults, count device
// allocations or change the number of CPU threads. Under the cuda backend the
// same tests compile against stand-ins that do nothing, and skip themselves
// with QELCU_NEEDS_HOST_RUNTIME().
#pragma once

#include "qelcuda/qelcuda.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstddef>

#if QELCUDA_BACKEND_HOST

namespace qelcu_test {
namespace hrt = qelcuda::hostrt;
}
#define QELCU_NEEDS_HOST_RUNTIME() static_cast<void>(0)

#else

namespace qelcu_test {
namespace hrt {
enum class op { malloc, memcpy, launch };
inline void inject_fault(op, int, cudaError_t) {}
inline void clear_faults() {}
inline size_t live_allocations() { return 0; }
inline void set_threads(int) {}
}  // namespace hrt
}  // namespace qelcu_test
#define QELCU_NEEDS_HOST_RUNTIME() GTEST_SKIP() << "needs the CPU runtime's controls"

#endif

namespace qelcu_test {

// Each test starts with no pending error or fault and the default CPU threads,
// and must give back every device allocation it made.
class RuntimeTest : public testing::Test {
 protected:
  RuntimeTest() { skip_without_device(); }
  void SetUp() override {
    hrt::clear_faults();
    cudaGetLastError();
    baseline_ = hrt::live_allocations();
  }
  void TearDown() override {
    hrt::clear_faults();
    hrt::set_threads(0);
    cudaGetLastError();
    EXPECT_EQ(hrt::live_allocations(), baseline_) << "device memory leaked";
  }
  // Device allocations made since the test began.
  size_t live() const { return hrt::live_allocations() - baseline_; }

 private:
  size_t baseline_ = 0;
};

}  // namespace qelcu_test
