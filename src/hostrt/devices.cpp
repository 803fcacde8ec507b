// Emulated devices: how many there are and which one each host thread uses.
#include "state.h"

#include <algorithm>
#include <atomic>

namespace qelcuda {
namespace hostrt {
namespace {

std::atomic<int>& device_count() {
  static std::atomic<int> count{internal::settings().devices};
  return count;
}

thread_local int current = 0;

}  // namespace

int internal::current_device() { return current; }

void set_device_count(int n) { device_count().store(std::clamp(n, 1, internal::max_devices)); }

}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::config_status;
using qelcuda::hostrt::internal::fail;

cudaError_t cudaGetDeviceCount(int* count) {
  if (const cudaError_t e = config_status()) return e;
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = qelcuda::hostrt::device_count().load();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (const cudaError_t e = config_status()) return e;
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = qelcuda::hostrt::current;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (const cudaError_t e = config_status()) return e;
  if (device < 0 || device >= qelcuda::hostrt::device_count().load()) return fail(cudaErrorInvalidDevice);
  qelcuda::hostrt::current = device;
  return cudaSuccess;
}

// A GPU's reset destroys the device's context: its allocations go, and with
// them the sticky error that made the context unusable.
cudaError_t cudaDeviceReset() {
  if (const cudaError_t e = config_status()) return e;
  const int device = qelcuda::hostrt::current;
  qelcuda::hostrt::internal::clear_device_errors(device);
  for (void* p : qelcuda::hostrt::internal::device_allocations(device)) cudaFree(p);
  cudaGetLastError();  // one freed concurrently by another thread is not this call's failure
  return cudaSuccess;
}
