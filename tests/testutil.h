// Small helpers shared by the test suites.
#pragma once

#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>

// Set in builds under ThreadSanitizer, for the few tests it cannot run.
#if defined(__SANITIZE_THREAD__)
#define QELCU_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QELCU_TEST_THREAD_SANITIZER 1
#endif
#endif

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace qelcu_test {

template <class To, class From>
QELCU_HD_INLINE To bits(const From& v) {
  static_assert(sizeof(To) == sizeof(From), "size mismatch");
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

QELCU_HD_INLINE uint64_t dbits(double v) { return bits<uint64_t>(v); }
QELCU_HD_INLINE uint32_t fbits(float v) { return bits<uint32_t>(v); }

// The same bits (signs of zero included), or both NaN of any payload.
inline bool same_bits(double a, double b) { return (a != a && b != b) || dbits(a) == dbits(b); }
inline bool same_bits(float a, float b) { return (a != a && b != b) || fbits(a) == fbits(b); }

// What fn printed to standard output (printf included).
inline std::string captured_stdout(const std::function<void()>& fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Empty when a device is usable, otherwise why not. The CPU runtime always
// has its devices: a failure there is a fault to report, never a reason to skip.
inline const std::string& device_missing() {
  static const std::string reason = [] {
#if QELCUDA_BACKEND_CUDA
    int n = 0;
    const cudaError_t e = cudaGetDeviceCount(&n);
    cudaGetLastError();
    if (e != cudaSuccess) return std::string("no CUDA device: ") + cudaGetErrorString(e);
    if (n < 1) return std::string("no CUDA device: ") + cudaGetErrorString(cudaErrorNoDevice);
#endif
    return std::string();
  }();
  return reason;
}

}  // namespace qelcu_test

// Skips the current test when there is no device.
#define QELCU_NEEDS_DEVICE()                   \
  if (qelcu_test::device_missing().empty()) { \
  } else                                       \
    GTEST_SKIP() << qelcu_test::device_missing()

namespace qelcu_test {

// The same, for a fixture's constructor: a skip there spares SetUp and
// TearDown too, which then may assume a device.
inline void skip_without_device() { QELCU_NEEDS_DEVICE(); }

}  // namespace qelcu_test
