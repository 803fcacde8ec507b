// Internal state shared by the CPU runtime's sources.
#pragma once

#include "qelcuda/hostrt/runtime.h"

namespace qelcuda {
namespace hostrt {
namespace internal {

// Emulated devices the runtime can offer at most.
constexpr int max_devices = 64;

// The calling host thread's current device.
int current_device();

// Records code as this host thread's pending error and returns it.
cudaError_t fail(cudaError_t code);

// True when a pending injected fault for `which` fires on this call; its code
// is then stored in *code.
bool take_fault(op which, cudaError_t* code);

// Parses a non-negative integer setting from the environment; returns fallback
// when unset or malformed. Suffixes K, M, G multiply by powers of 1024.
size_t env_size(const char* name, size_t fallback);

// Opens device memory to host code for the duration of a kernel or a copy; in
// strict mode device pages are inaccessible otherwise. Nests across threads.
void device_access_begin();
void device_access_end();

struct device_access {
  device_access() { device_access_begin(); }
  ~device_access() { device_access_end(); }
  device_access(const device_access&) = delete;
  device_access& operator=(const device_access&) = delete;
};

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
