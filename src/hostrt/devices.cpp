// Emulated devices: how many there are and which one each host thread uses.
#include "state.h"
#include "stream_queue.h"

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

internal::current_device_scope::current_device_scope(int device) : saved_(current) { current = device; }

internal::current_device_scope::~current_device_scope() { current = saved_; }

bool set_device_count(int n) {
  if (n < 1 || n > internal::max_devices) return false;  // what QELCU_DEVICES refuses
  device_count().store(n);
  return true;
}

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
// them the sticky error that made the context unusable. The error is cleared
// after the wait for the device's running work, so that a kernel failing
// meanwhile leaves no error behind the reset.
cudaError_t cudaDeviceReset() {
  if (const cudaError_t e = config_status()) return e;
  const int device = qelcuda::hostrt::current;
  // Deferred work runs first, as before a GPU's context is destroyed.
  qelcuda::hostrt::internal::finish_device_work(device);
  qelcuda::hostrt::internal::free_device_allocations(device);
  qelcuda::hostrt::internal::forget_device_streams(device);
  qelcuda::hostrt::internal::clear_device_errors(device);
  return cudaSuccess;
}
