// Emulated devices: how many there are and which one each host thread uses.
#include "state.h"

#include <algorithm>
#include <atomic>

namespace qelcuda {
namespace hostrt {
namespace {

int initial_device_count() {
  size_t n = internal::env_size("QELCU_DEVICES", 1);
  if (n < 1) n = 1;
  if (n > static_cast<size_t>(internal::max_devices)) n = internal::max_devices;
  return static_cast<int>(n);
}

std::atomic<int>& device_count() {
  static std::atomic<int> count{initial_device_count()};
  return count;
}

thread_local int current = 0;

}  // namespace

int internal::current_device() { return current; }

void set_device_count(int n) { device_count().store(std::clamp(n, 1, internal::max_devices)); }

}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::fail;

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = qelcuda::hostrt::device_count().load();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = qelcuda::hostrt::current;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device < 0 || device >= qelcuda::hostrt::device_count().load()) return fail(cudaErrorInvalidDevice);
  qelcuda::hostrt::current = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceReset() { return cudaSuccess; }
